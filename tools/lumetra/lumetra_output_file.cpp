/*
 * Writes a run to a file piece by piece so that a failed piece can be taken back. The constructor
 * opens the file, start() empties it and must come before the first write(), and close() reports
 * late errors; discard() is for giving up before start().
 */
#include "tools/lumetra/lumetra_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/lumetra/lumetra_format.h"

namespace lumetra {

OutputFile::OutputFile(const std::string& path, bool overwrite, const char* what) : path_(path), what_(what) {
  // O_EXCL first, so that it is known whether the file is our own.
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EINTR);
  // Decides whether discard() may delete the file.
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) {
    if (!overwrite) throw UsageError(path + " already exists; add --force to overwrite it");
    do {
      // Opened without O_TRUNC, so the old contents last until start().
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) throw Error("cannot create " + path + ": " + std::strerror(errno));
}

// Ignores errors of the close; call close() first to learn of them.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::start() {
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

void OutputFile::write(const uint8_t* data, size_t n) {
  if (fd_ < 0) throw Error("cannot write " + path_ + ": the " + what_ + " is closed");
  const uint64_t before = bytes_;
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved now, because the calls below may overwrite errno.
      const int err = w < 0 ? errno : EIO;
      // A full disk or a file size limit may have taken part of the piece:
      // it goes again, so that the file ends with the last whole one.
      if (bytes_ != before) {
        // Both steps are needed: after the cut alone, the next write would start past the end and
        // leave a gap.
        if (::ftruncate(fd_, static_cast<off_t>(before)) != 0 ||
            ::lseek(fd_, static_cast<off_t>(before), SEEK_SET) < 0) {
          throw Error("cannot write " + path_ + ": " + std::strerror(err) + ", and cannot remove the " +
                      std::to_string(bytes_ - before) + " bytes of the last piece it took: " + std::strerror(errno));
        }
        bytes_ = before;
      }
      throw Error("cannot write " + path_ + ": " + std::strerror(err));
    }
    data += w;
    n -= static_cast<size_t>(w);
    bytes_ += static_cast<uint64_t>(w);
  }
}

void OutputFile::close() {
  if (fd_ < 0) return;
  // Marked closed before the call, so that no failure leads to a second close of the same
  // descriptor.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (created_) ::unlink(path_.c_str());
}

}  // namespace lumetra
