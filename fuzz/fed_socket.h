// A connection that delivers a fixed input and then ends, for the targets
// that drive code reading from a socket.
//
// One end of a socket pair (fd()) is handed to the code under test. The
// input is written into the other end, whose writing side is then shut, so
// the reader sees the end of the connection as soon as the bytes run out
// instead of waiting for more. What the code under test sends back
// (acknowledgement bytes, replies) is read and dropped by a thread of its
// own: the socket's buffer holds only a few hundred small sends, and a
// sender that is never read from would block.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz/fuzz_check.h"

class FedSocket {
 public:
  FedSocket(const uint8_t* data, size_t size) {
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    fd_ = sv[0];
    far_ = sv[1];
    size_t written = 0;
    while (written < size) {
      const ssize_t n = write(far_, data + written, size - written);
      FUZZ_CHECK(n > 0);
      written += static_cast<size_t>(n);
    }
    FUZZ_CHECK(shutdown(far_, SHUT_WR) == 0);
    drain_ = std::thread([far = far_] {
      char buf[4096];
      while (read(far, buf, sizeof buf) > 0) {
      }
    });
  }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  // The end the code under test reads from and writes to. It must be closed
  // (by that code or its owner) before finish().
  int fd() const { return fd_; }

  // Waits until the code under test has closed its end. A reader that keeps
  // its descriptor open shows as a hang of the target.
  void finish() {
    if (drain_.joinable()) drain_.join();
    if (far_ >= 0) close(far_);
    far_ = -1;
  }
  ~FedSocket() { finish(); }

 private:
  int fd_ = -1;
  int far_ = -1;
  std::thread drain_;
};
