/*
 * Plays a fixed list of encoded messages to a single front end from a background thread. The
 * constructor binds and listens before it starts that thread, so a client can connect to port() at
 * once. The thread owns the accepted connection and counts the acknowledgements; finish() joins it
 * before reading the count, so no lock is needed. The free functions at the end each fill one
 * record and encode it as a script entry.
 */
#include "tests/support/fake_event_port.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/pc/frontend/GuiMsg.h"

namespace {

// How long the fake waits for the front end to connect and to acknowledge.
constexpr int kWaitMs = 30000;

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kWaitMs) == 1;
}

FakeEventPort::Message encoded(uint16_t type, uint16_t mote, int64_t time, const void* record) {
  FakeEventPort::Message out;
  if (encode_gui_message(type, mote, time, record, out) != GUI_OK) throw std::runtime_error("cannot encode a message");
  return out;
}

}  // namespace

FakeEventPort::FakeEventPort(std::vector<Message> messages) : messages_(std::move(messages)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is left at 0, so bind() takes a port of the kernel's choice and getsockname() writes
  // it back into addr.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("cannot listen for the fake event port: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  server_ = std::thread([this] { serve(); });
}

FakeEventPort::~FakeEventPort() { finish(); }

// May be called again, as the destructor does after a test's own call: the thread is then no
// longer joinable and the listener is already -1. The waits in serve() are bounded, so the join
// returns even if no front end ever connects.
size_t FakeEventPort::finish() {
  if (server_.joinable()) server_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  return acknowledged_;
}

void FakeEventPort::serve() {
  if (!wait_readable(listener_)) return;
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  for (const Message& m : messages_) {
    // MSG_NOSIGNAL turns a front end that has gone away into a failed send; SIGPIPE would end the
    // whole test process.
    if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) break;
    uint8_t ack = 0;
    if (!wait_readable(fd) || recv(fd, &ack, 1, 0) != 1) break;
    ++acknowledged_;
  }
  close(fd);
}

FakeEventPort::Message fake_start_up(int motes, int64_t time) {
  VarnelInitEvent init{};
  init.numMotes = motes;
  init.radioModel = 1;
  init.rate = 1000;
  return encoded(AM_VARNELINITEVENT, 0, time, &init);
}

FakeEventPort::Message fake_run_info(int64_t time) {
  VarnelRunInfoEvent info{};
  std::strcpy(info.text, R"({"schema":1,"simulator":"varnel","seed":3,"motes":3})");
  return encoded(AM_VARNELRUNINFOEVENT, 65535, time, &info);
}

FakeEventPort::Message fake_debug(uint16_t mote, int64_t time, const char* text) {
  DebugMsgEvent d{};
  // The record starts zeroed and its last byte is never written, so a longer text is cut and stays
  // terminated.
  std::strncpy(d.debugMessage, text, sizeof d.debugMessage - 1);
  return encoded(AM_DEBUGMSGEVENT, mote, time, &d);
}

FakeEventPort::Message fake_end(int64_t time, uint32_t reason) {
  VarnelEndEvent end{reason};
  return encoded(AM_VARNELENDEVENT, 65535, time, &end);
}
