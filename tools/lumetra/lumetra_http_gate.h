// The bridge's HTTP connections: who may hold a worker thread, and for how
// long.
//
// GatedServer is the HTTP server of `lumetra serve` with its own handling
// of connections. One gate thread holds every connection while its request
// arrives: it reads what each socket has without blocking, and only a whole
// request (its head of at most `max_head` bytes and a body of at most
// `max_body` bytes, announced by Content-Length) goes on to a worker. So a
// client that sends slowly, or not at all, holds no worker: the whole
// request must arrive within `request_deadline` of its first byte, and an
// idle connection is closed after `idle`. A chunked body, or one longer than
// `max_body`, is refused from its head, before a byte of it is read.
//
// The workers are two pools: `request_workers` for the page's files, the
// state and the commands, and `stream_workers` for the streams of updates,
// which each hold their worker for as long as the browser stays. A stream
// request finds a free stream worker, or goes to the request workers, where
// on_stream_worker() is false and the handler refuses it at once: the
// streams can never take the workers of the page and its commands.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumetra {

struct GateLimits {
  std::chrono::milliseconds request_deadline{10000};  // from a request's first byte to its last
  std::chrono::milliseconds idle{5000};               // a kept-alive connection with no request
  std::chrono::milliseconds write_deadline{10000};    // a whole reply other than a stream
  size_t max_head = 16 * 1024;
  size_t max_body = 64 * 1024;
  size_t max_connections = 256;  // held at once; more are closed when they connect
  int request_workers = 8;
  int stream_workers = 32;
  std::string stream_path = "/api/stream";  // GET requests of this path are streams
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(const GateLimits& limits);
  ~GatedServer() override;

  // True on a stream worker: the handler of a stream may keep it.
  static bool on_stream_worker();

  // Ends the gate and the workers; called once listen_after_bind() has
  // returned and every stream has been told to end.
  void close_all();

  struct Conn;

 private:
  bool process_and_close_socket(socket_t sock) override;

  void gate();
  void work(bool stream);
  void hand_to_gate(std::unique_ptr<Conn> c);
  // Looks at what arrived of `c`'s request: true when `c` has been sent on
  // (to a worker, or refused and closed); false while it waits for more.
  bool examine(std::unique_ptr<Conn>& c);
  void dispatch(std::unique_ptr<Conn> c, bool stream);

  const GateLimits limits_;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::vector<std::unique_ptr<Conn>> inbox_;  // new and returned connections, for the gate
  std::deque<std::unique_ptr<Conn>> requests_;
  std::deque<std::unique_ptr<Conn>> streams_;
  int busy_stream_workers_ = 0;
  size_t connections_ = 0;
  bool closing_ = false;

  std::thread gate_;
  std::vector<std::thread> workers_;
};

}  // namespace lumetra
