/*
 * Takes accepted sockets off the HTTP library's hands and lets a worker touch one only when a
 * whole request has arrived. process_and_close_socket() puts a connection in inbox_, gate() polls
 * it and collects its bytes, examine() measures the request, dispatch() queues it, and work() has
 * the library answer it from memory. A connection that stays open returns through hand_to_gate()
 * to inbox_. The queues, the counters and closing_ are shared under mu_; writes to wake_fd_ rouse
 * the gate from its poll, work_ready_ rouses the workers.
 */
#include "tools/lumetra/lumetra_http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace lumetra {

namespace {

using Clock = std::chrono::steady_clock;

// Set by work() as its thread starts, so a handler, which process_request() runs on that same
// thread, can ask which pool it is in.
thread_local bool t_stream_worker = false;

// How long one write may wait for the browser to take bytes.
constexpr auto kWriteWait = std::chrono::seconds(5);
// After a refusal, what the client still sends is read and dropped for at
// most this long (and this much), so that the refusal reaches it before the
// connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 1024 * 1024;

bool same_text_ignoring_case(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The casts matter: tolower() is undefined for negative values, which a plain char above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Rounds down and never goes below 0, because a negative timeout would make poll() wait without
// end. With 0, poll() looks once and returns.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// With `local` the socket's own address is given, else the other end's. If the system call fails,
// `ip` and `port` keep what the caller had in them.
void peer_of(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int r = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// The server's tasks run where they are queued: each is only the handing of
// a new connection to the gate.
class InlineQueue : public httplib::TaskQueue {
 public:
  // Runs on the thread that accepts connections, so the task must not block:
  // process_and_close_socket() only queues the socket or refuses it without waiting.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// Has one owner at a time (inbox_, the gate's held list, a queue or a worker), passed on by
// unique_ptr, so its fields need no lock. Destroying it does not close `fd`; whoever gives a
// connection up closes it and lowers connections_.
struct GatedServer::Conn {
  int fd = -1;
  std::string in;            // what arrived and is not yet handled
  size_t request_bytes = 0;  // the whole request at the front of `in`, once it is there
  bool started = false;      // a byte of the next request has arrived
  // Its meaning follows the state: the end of the idle time, of the time for the request to
  // arrive, or of draining. The gate acts on it only while it holds the connection.
  Clock::time_point deadline;
  // Refused: what it still sends is dropped until the deadline.
  bool draining = false;
  size_t drained = 0;
};

namespace {

using Conn = GatedServer::Conn;

// One request of a connection as the HTTP server reads it: the bytes the
// gate collected, and nothing beyond them; replies go to the socket, each
// write waiting at most kWriteWait (and, outside streams, all of them
// together at most until `deadline`).
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, bool stream, std::optional<Clock::time_point> deadline)
      : c_(c), stream_(stream), deadline_(deadline) {}

  bool is_readable() const override { return pos_ < c_.request_bytes; }

  bool is_writable() const override { return wait_writable(); }

  // Returns 0 at the end of this request even if `in` holds more, so bytes of a following request
  // are never read as part of this one.
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, c_.request_bytes - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!wait_writable()) return -1;
      const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The socket was writable a moment ago but took nothing; waiting again starts a new
      // kWriteWait, still cut short by deadline_.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        failed_ = true;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { peer_of(c_.fd, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { peer_of(c_.fd, true, ip, port); }
  socket_t socket() const override { return c_.fd; }

  bool failed() const { return failed_; }

 private:
  // Once a wait or send has failed, failed_ stays set: later writes give up at once and work()
  // closes the connection. It is mutable because the const is_writable() also ends up here.
  bool wait_writable() const {
    if (failed_) return false;
    // Fixed before the loop, so that interrupted polls do not lengthen the wait.
    Clock::time_point until = Clock::now() + kWriteWait;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    for (;;) {
      // A browser that left a stream has closed its side: nothing more is
      // written to it.
      pollfd p{c_.fd, static_cast<short>(POLLOUT | (stream_ ? POLLRDHUP : 0)), 0};
      const int r = ::poll(&p, 1, remaining_ms(until));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) {
        failed_ = true;
        return false;
      }
      return true;
    }
  }

  Conn& c_;
  const bool stream_;
  const std::optional<Clock::time_point> deadline_;
  size_t pos_ = 0;
  mutable bool failed_ = false;
};

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A refusal from the gate: written at once, as far as the socket takes it.
void send_refusal(int fd, int status, const std::string& message) {
  // Messages can quote header bytes from the client. With `replace`, bytes that are not UTF-8 are
  // substituted; the default handler would throw.
  const std::string body =
      nlohmann::json({{"ok", false}, {"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

GatedServer::GatedServer(const GateLimits& limits) : limits_(limits) {
  new_task_queue = [] { return new InlineQueue; };
  // Must come before the threads start, since gate() polls this descriptor from its first pass.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gate_ = std::thread([this] { gate(); });
  for (int i = 0; i < limits_.request_workers; ++i) workers_.emplace_back([this] { work(false); });
  for (int i = 0; i < limits_.stream_workers; ++i) workers_.emplace_back([this] { work(true); });
}

GatedServer::~GatedServer() {
  // The threads use this object's members, so they must have ended before any member is destroyed
  // or wake_fd_ is closed.
  close_all();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool GatedServer::on_stream_worker() { return t_stream_worker; }

void GatedServer::close_all() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // A call after a finished one returns here, as the destructor's does when close_all() was
    // called before.
    if (closing_ && !gate_.joinable()) return;
    closing_ = true;
  }
  work_ready_.notify_all();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The gate ends first, so nothing can be dispatched any more while the workers are joined.
  if (gate_.joinable()) gate_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> hold(mu_);
  // A worker may have seen an empty queue and left just before the gate's last pass dispatched a
  // request; such connections are closed here.
  for (auto* q : {&requests_, &streams_}) {
    for (auto& c : *q) ::close(c->fd);
    q->clear();
  }
  for (auto& c : inbox_) ::close(c->fd);
  inbox_.clear();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  const int flags = fcntl(sock, F_GETFL);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Checked and counted under one lock. connections_ covers a connection from here until it is
    // closed, also while it is queued or with a worker.
    if (!closing_ && connections_ < limits_.max_connections) {
      ++connections_;
      auto c = std::make_unique<Conn>();
      c->fd = sock;
      // A new connection has the idle time to send its first byte. With the defaults, a byte after
      // 4 s moves the deadline from 5 s to 14 s.
      c->deadline = Clock::now() + limits_.idle;
      inbox_.push_back(std::move(c));
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      return true;
    }
  }
  send_refusal(sock, 503,
               "the bridge holds " + std::to_string(limits_.max_connections) + " connections already; try again later");
  ::close(sock);
  return true;
}

void GatedServer::hand_to_gate(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> hold(mu_);
  // The gate may have emptied inbox_ for the last time, so the connection is closed here.
  // Otherwise it is still counted and connections_ stays as it is.
  if (closing_) {
    ::close(c->fd);
    --connections_;
    return;
  }
  inbox_.push_back(std::move(c));
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void GatedServer::dispatch(std::unique_ptr<Conn> c, bool stream) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // The stream worker is reserved when the request is queued, not when it is picked up, so
    // streams_ never holds more than the pool can take. With 32 busy, the 33rd stream goes to
    // requests_.
    if (stream && busy_stream_workers_ < limits_.stream_workers) {
      ++busy_stream_workers_;
      streams_.push_back(std::move(c));
    } else {
      requests_.push_back(std::move(c));
    }
  }
  // Both pools wait on this one condition: notify_one() could wake a worker of the wrong pool,
  // which would go back to sleep and leave the request lying.
  work_ready_.notify_all();
}

// On true, `c` has been moved from and is null. A refusal returns false and leaves `c` with the
// gate, marked as draining. dispatch() locks mu_, so the caller must not hold it.
bool GatedServer::examine(std::unique_ptr<Conn>& c) {
  const auto refuse = [&](int status, const std::string& message) {
    send_refusal(c->fd, status, message);
    c->draining = true;
    c->drained = 0;
    c->in.clear();
    c->deadline = Clock::now() + kDrainTime;
    return false;  // held on while it drains
  };
  const size_t head_end = c->in.find("\r\n\r\n");
  const std::string head_limit = std::to_string(limits_.max_head / 1024) + " KiB";
  if (head_end == std::string::npos) {
    // Without this check a head that never ends would grow until the deadline. The check below
    // catches an end that arrives beyond the limit.
    if (c->in.size() > limits_.max_head) return refuse(431, "the request's head is larger than " + head_limit);
    return false;
  }
  if (head_end + 4 > limits_.max_head) return refuse(431, "the request's head is larger than " + head_limit);

  // The request line and the headers that say how long the body is.
  const size_t line_end = c->in.find("\r\n");
  const std::string line = c->in.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // In "GET / HTTP/1.1" the spaces are at 3 and 5, which gives the method "GET" and the target
  // "/".
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return refuse(400, "the request line is not \"METHOD TARGET HTTP/1.1\"");
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<uint64_t> length;
  // The last header's line end starts at head_end, so head_end + 2 is the blank line. With no
  // headers line_end equals head_end and the loop does not run.
  for (size_t at = line_end + 2; at < head_end + 2;) {
    const size_t end = c->in.find("\r\n", at);
    const std::string header = c->in.substr(at, end - at);
    at = end + 2;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = trimmed(header.substr(0, colon));
    const std::string value = trimmed(header.substr(colon + 1));
    if (same_text_ignoring_case(name, "Transfer-Encoding")) {
      return refuse(411, "the bridge takes a request body only with a Content-Length (of at most " +
                             std::to_string(limits_.max_body / 1024) + " KiB), not as \"Transfer-Encoding: " +
                             value.substr(0, 64) + "\"");
    }
    if (same_text_ignoring_case(name, "Content-Length")) {
      // At most 18 digits always fit 64 bits, so stoull() below cannot throw.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        return refuse(400, "the Content-Length \"" + value.substr(0, 64) + "\" is not a number of bytes");
      }
      const uint64_t n = std::stoull(value);
      // A repeated equal length is accepted; with two different ones the end of the body would be
      // ambiguous.
      if (length && *length != n) return refuse(400, "the request gives two different Content-Lengths");
      length = n;
    }
  }
  if (length && *length > limits_.max_body) {
    return refuse(413, "the request is larger than " + std::to_string(limits_.max_body / 1024) + " KiB");
  }
  // The length is at most max_body by now, so the sum stays small. With head_end 100 and a
  // Content-Length of 20, need is 124; no Content-Length means no body.
  const size_t need = head_end + 4 + static_cast<size_t>(length.value_or(0));
  if (c->in.size() < need) return false;
  c->request_bytes = need;
  // The query does not count: "/api/stream?x=1" is compared as "/api/stream".
  const std::string path = target.substr(0, target.find('?'));
  dispatch(std::move(c), method == "GET" && path == limits_.stream_path);
  return true;
}

// Only this thread touches `held`. Each pass takes in the inbox, polls, reads once from each ready
// socket and then applies the deadlines.
void GatedServer::gate() {
  std::vector<std::unique_ptr<Conn>> held;
  std::vector<pollfd> fds;
  char buf[16384];
  const auto drop = [&](std::unique_ptr<Conn>& c) {
    ::close(c->fd);
    c.reset();
    std::lock_guard<std::mutex> hold(mu_);
    --connections_;
  };
  for (;;) {
    std::vector<std::unique_ptr<Conn>> fresh;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (closing_) break;
      // Swapped out so that examine() runs without mu_, which dispatch() locks again.
      fresh.swap(inbox_);
    }
    // Returned connections may hold the next request already.
    for (auto& c : fresh) {
      if (c->in.empty() || !examine(c)) held.push_back(std::move(c));
    }

    // Entry 0 is the wake descriptor and entry i + 1 belongs to held[i]; `held` must therefore
    // keep its order and size until the loop below is done.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const auto& c : held) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    const int r = ::poll(fds.data(), fds.size(), remaining_ms(next));
    if (r < 0 && errno != EINTR) break;
    // Reading sets the counter back to 0, so several wakes count as one; the next pass takes the
    // whole inbox anyway. A wake that comes before the poll is kept in the counter and ends the
    // poll at once.
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < held.size(); ++i) {
      std::unique_ptr<Conn>& c = held[i];
      if (r > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // One read of at most 16 KiB per pass, so a busy client does not hold up the others;
        // poll() reports what is left next time.
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
          drop(c);
          continue;
        }
        if (c->draining) {
          c->drained += static_cast<size_t>(n);
          if (c->drained > kDrainBytes) drop(c);
          continue;
        }
        // Only the first byte sets this deadline. Later bytes do not extend it, so sending slowly
        // gains no time.
        if (!c->started) {
          c->started = true;
          c->deadline = now + limits_.request_deadline;
        }
        c->in.append(buf, static_cast<size_t>(n));
        if (examine(c)) continue;  // sent on
      }
      if (c && now >= c->deadline) {
        // Idle connections are closed without a reply, as no request is waiting for one; draining
        // ones have had their refusal.
        if (c->started && !c->draining) {
          send_refusal(c->fd, 408,
                       "the request did not arrive within " +
                           std::to_string(limits_.request_deadline.count() / 1000) + " s of its first byte");
        }
        drop(c);
      }
    }
    // Drops and dispatches left null entries, removed only now that the indexes into `fds` are no
    // longer needed.
    held.erase(std::remove(held.begin(), held.end(), nullptr), held.end());
  }
  for (auto& c : held) drop(c);
}

void GatedServer::work(bool stream) {
  t_stream_worker = stream;
  auto& queue = stream ? streams_ : requests_;
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_ready_.wait(lock, [&] { return closing_ || !queue.empty(); });
      // Leaves only when the queue is empty, so requests already queued are still answered during
      // closing.
      if (queue.empty()) return;  // closing
      c = std::move(queue.front());
      queue.pop_front();
    }
    std::optional<Clock::time_point> deadline;
    // A stream lasts as long as its browser stays, so only its single writes are limited.
    if (!stream) deadline = Clock::now() + limits_.write_deadline;
    ConnStream s(*c, stream, deadline);
    bool closed = false;
    const bool ok = process_request(s, false, closed, nullptr);
    // Bytes after the handled request stay: of 150 received with a request of 124, 26 begin the
    // next one, which then counts as started and gets the request deadline.
    c->in.erase(0, c->request_bytes);
    c->request_bytes = 0;
    c->started = !c->in.empty();
    c->deadline = Clock::now() + (c->started ? limits_.request_deadline : limits_.idle);
    if (stream) {
      // Gives back the place dispatch() reserved, whatever the outcome of the request.
      std::lock_guard<std::mutex> hold(mu_);
      --busy_stream_workers_;
    }
    // A stream ends its connection; other requests keep it for the next one.
    if (ok && !closed && !stream && !s.failed()) {
      hand_to_gate(std::move(c));
    } else {
      ::close(c->fd);
      std::lock_guard<std::mutex> hold(mu_);
      --connections_;
    }
  }
}

}  // namespace lumetra
