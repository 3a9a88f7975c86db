// A file that lumetra writes a run into (a recording, a packet capture).
//
// It is created without replacing an existing file unless asked to, and an
// existing file is emptied only when the run starts, so a run that never
// comes leaves it as it was. Each piece goes to the file with one write, and
// a piece the file does not take whole (the disk fills up, a file size limit
// is reached) is cut off again, so a message or packet is in the file whole
// or not at all. Failures are lumetra::Error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumetra {

class OutputFile {
 public:
  // Creates `path`, or with `overwrite` opens the existing file, leaving its
  // contents alone until start(). An existing file is an error with exit
  // status 2 unless `overwrite`; a file that cannot be created is an error
  // with status 1. `what` names the file in errors ("recording", "capture").
  OutputFile(const std::string& path, bool overwrite, const char* what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Empties the file.
  void start();
  // Appends `n` bytes with one write (repeated only for what it did not
  // take); when they cannot all be written, the file is cut back to where
  // it ended before and the error tells why (ENOSPC: "No space left on
  // device").
  void write(const uint8_t* data, size_t n);
  // Closes the file; an error when its last bytes could not be stored.
  void close();
  // Gives up before anything was written: removes the file if it was
  // created here, else leaves the existing file as it was before start().
  void discard();

  uint64_t bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  const char* what_;
  int fd_ = -1;
  bool created_ = false;
  uint64_t bytes_ = 0;
};

}  // namespace lumetra
