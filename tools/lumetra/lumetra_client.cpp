/*
 * Talks to a simulator over loopback TCP, on one connection for commands and queries and another
 * for events. A Connection owns the socket and is moved into a CommandClient or an EventStream,
 * and both read through read_exact, which turns partial reads, timeouts and signals into a
 * ReadStatus. A command goes out as one encoded message and is answered by a single byte; a query
 * then reads a header and payload and sends a byte back. That order must hold, because the stream
 * has no other marker between acknowledgements and messages. CommandClient failures become
 * exceptions, while EventStream returns a status and keeps the error text.
 */
#include "tools/lumetra/lumetra_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/Broadcast/BcastM.h"

namespace lumetra {

namespace {

constexpr int kConnectTimeoutMs = 10000;
// A flooded command after the flood header: its type byte and 4 argument bytes.
constexpr uint8_t kFloodCommandLength = 5;

// Monotonic, so a change of the wall clock cannot stretch or cut short a deadline computed from
// it.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Output longer than 511 characters is cut, since snprintf stops at the buffer and still
// terminates it.
std::string text(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

const char* type_name(uint16_t type) {
  switch (type) {
    case AM_VARIABLERESOLVERESPONSE: return "the variable-resolve reply";
    case AM_VARIABLEREQUESTRESPONSE: return "the variable-request reply";
    case AM_MOTECOUNTRESPONSE: return "the mote-count reply";
    default: return "the reply";
  }
}

// Waits for `fd` to become writable after a non-blocking connect; the
// connection's error, 0 on success.
int finish_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, kConnectTimeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended, in success or failure; SO_ERROR holds which
  // one.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

// Zero passes the upper bound of 65535, so it is refused separately. `port` is left unchanged on
// failure.
bool parse_port(std::string_view s, int& port) {
  uint64_t v = 0;
  if (!parse_uint(s, 65535, v) || v == 0) return false;
  port = static_cast<int>(v);
  return true;
}

// The fallback applies only when the variable is absent. One that is set but empty still goes
// through parse_port.
int port_from_environment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  int port = 0;
  if (!parse_port(value, port)) {
    throw UsageError(text("%s must be a port number from 1 to 65535, not \"%.64s\"", name, value));
  }
  return port;
}

// The number fields are laid out byte by byte, low byte first, so the result does not depend on
// the host's byte order. For example, argument 0x01020304 fills d[3] to d[6] with 04 03 02 01.
KES_Msg make_flood_record(int16_t seqno, uint8_t command_type, uint32_t argument) {
  KES_Msg m{};
  m.addr = KES_BCAST_ADDR;
  m.type = AM_QUORLCMDMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = BcastM::BCAST_HEADER_LENGTH + kFloodCommandLength;
  auto* d = reinterpret_cast<uint8_t*>(m.data);
  // Made unsigned before the shift so that negative numbers split into plain bytes: -2 becomes
  // 0xFFFE, stored as FE then FF.
  const auto s = static_cast<uint16_t>(seqno);
  d[0] = static_cast<uint8_t>(s);
  d[1] = static_cast<uint8_t>(s >> 8);
  d[2] = command_type;
  for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(argument >> (8 * i));
  return m;
}

// ---------------------------------------------------------------------------
// Connection.

Connection Connection::to_simulator(int port, const char* role) {
  // Non-blocking so that connect returns at once and finish_connect can put a time limit on the
  // wait.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(text("cannot create a socket: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS is the normal result of a non-blocking connect, not a failure; the real outcome
    // comes from finish_connect.
    err = errno == EINPROGRESS ? finish_connect(fd) : errno;
  }
  if (err != 0) {
    close(fd);
    if (err == ECONNREFUSED) {
      throw Error(text("no simulator is listening on 127.0.0.1:%d (the %s port): is varnel running?", port, role));
    }
    throw Error(text("cannot connect to the simulator's %s port 127.0.0.1:%d: %s", role, port, std::strerror(err)));
  }
  // Back to blocking mode: write_all does not poll, so on a non-blocking socket a full send buffer
  // would look like a lost connection.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    throw Error(text("cannot set up the connection: %s", std::strerror(errno)));
  }
  return Connection(fd, text("127.0.0.1:%d", port));
}

// Takes ownership of `fd`; the caller must not close it afterwards.
Connection::Connection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), peer_(std::move(other.peer_)) {
  // Marks the source as empty so that its destructor does not close the descriptor now owned here.
  other.fd_ = -1;
}

bool Connection::write_all(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE; otherwise SIGPIPE would by default end
    // the process. send may take only part of the data, hence the loop.
    const ssize_t w = send(fd_, data + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

ReadStatus read_exact(int fd, uint8_t* buf, size_t n, int timeout_ms, const sigset_t* wait_mask, size_t& got) {
  got = 0;
  // One deadline covers all `n` bytes, so a peer that trickles data cannot extend the wait with
  // each byte.
  const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int left = -1;
    if (timeout_ms >= 0) {
      const int64_t l = deadline - now_ms();
      if (l <= 0) return ReadStatus::TimedOut;
      left = static_cast<int>(l);
    }
    int r;
    if (wait_mask != nullptr) {
      // Splits milliseconds for ppoll: 2500 becomes 2 s and 500000000 ns. With no time limit
      // `left` is -1 and a null pointer is passed instead of this value.
      timespec ts{left / 1000, static_cast<long>(left % 1000) * 1000000};
      r = ppoll(&p, 1, left < 0 ? nullptr : &ts, wait_mask);
    } else {
      r = poll(&p, 1, left);
    }
    if (r < 0) {
      if (errno != EINTR) return ReadStatus::Failed;
      // Only a caller that gave a mask wants to hear about signals. Without one the loop waits
      // again, for the time still left.
      if (wait_mask != nullptr) return ReadStatus::Interrupted;
      continue;
    }
    if (r == 0) continue;  // the deadline is checked above
    const ssize_t got_now = read(fd, buf + got, n - got);
    if (got_now < 0 && errno == EINTR) continue;
    if (got_now < 0) return ReadStatus::Failed;
    // At least one byte was asked for, so a result of zero can only mean end of stream.
    if (got_now == 0) return ReadStatus::Closed;
    got += static_cast<size_t>(got_now);
  }
  return ReadStatus::Ok;
}

// ---------------------------------------------------------------------------
// Command connection.

CommandClient::CommandClient(Connection connection, int timeout_ms)
    : conn_(std::move(connection)), timeout_ms_(timeout_ms) {}

// For a Failed status errno must still be the one from the failed call, so nothing that may change
// it can run in between.
void CommandClient::fail(ReadStatus status, const char* what) {
  // A simulator that has all four command slots taken closes a new
  // connection before answering anything.
  if (!answered_ && (status == ReadStatus::Closed ||
                     (status == ReadStatus::Failed && (errno == ECONNRESET || errno == EPIPE)))) {
    throw Error(text("cannot use the command port %s: the simulator serves 4 command connections already",
                     conn_.peer().c_str()));
  }
  switch (status) {
    case ReadStatus::Closed:
      throw Error(text("the simulator at %s closed the command connection while lumetra waited for %s "
                       "(did the simulation end?)",
                       conn_.peer().c_str(), what));
    case ReadStatus::TimedOut:
      throw Error(text("no answer from the simulator at %s within %d s (lumetra waited for %s)", conn_.peer().c_str(),
                       timeout_ms_ / 1000, what));
    // In practice this is Failed: read_bytes passes no signal mask, so Interrupted does not reach
    // here.
    default:
      throw Error(text("lost the command connection to the simulator at %s: %s", conn_.peer().c_str(),
                       std::strerror(errno)));
  }
}

// Each call gets the full timeout anew, so a reply's header and payload are timed separately.
void CommandClient::read_bytes(uint8_t* buf, size_t n, const char* what) {
  size_t got = 0;
  const ReadStatus st = read_exact(conn_.fd(), buf, n, timeout_ms_, nullptr, got);
  if (st != ReadStatus::Ok) fail(st, what);
}

void CommandClient::send_message(uint16_t type, uint16_t mote, const void* record) {
  uint8_t msg[GUI_MSG_MAX_LENGTH];
  const int len = encode_gui_message(type, mote, 0, record, msg, sizeof msg);
  if (len < 0) throw Error(text("cannot encode a message of type %u", type));
  if (!conn_.write_all(msg, static_cast<size_t>(len))) {
    // A refused connection may be noticed while sending rather than reading; fail then reports the
    // taken slots and does not return.
    if (!answered_ && (errno == EPIPE || errno == ECONNRESET)) fail(ReadStatus::Failed, "the acknowledgement");
    throw Error(text("lost the command connection to the simulator at %s: %s", conn_.peer().c_str(),
                     std::strerror(errno)));
  }
}

void CommandClient::read_ack() {
  uint8_t ack = 0;
  read_bytes(&ack, 1, "the acknowledgement");
  // From here on a closed connection is reported as a loss, no longer as a lack of free slots.
  answered_ = true;
}

std::vector<uint8_t> CommandClient::read_reply(uint16_t type) {
  uint8_t header[GUI_MSG_HEADER_LENGTH];
  read_bytes(header, sizeof header, type_name(type));
  const GuiMsg h = decode_gui_header(header);
  const int expected = gui_payload_size(type);
  // Checked before the buffer is allocated, so the announced length is used only when it equals
  // the size known for this type.
  if (h.msgType != type || h.payLoadLen != expected) {
    throw Error(text("unexpected answer from the simulator: message type %u with %u payload bytes instead of a %s",
                     h.msgType, h.payLoadLen, type_name(type)));
  }
  std::vector<uint8_t> payload(h.payLoadLen);
  read_bytes(payload.data(), payload.size(), type_name(type));
  const uint8_t ack = 0;
  if (!conn_.write_all(&ack, 1)) {
    throw Error(text("lost the command connection to the simulator at %s: %s", conn_.peer().c_str(),
                     std::strerror(errno)));
  }
  time_ = h.time;
  return payload;
}

// The acknowledgement must be consumed before read_reply runs, or its byte would be taken as the
// start of the reply header.
void CommandClient::command(uint16_t type, uint16_t mote, const void* record) {
  send_message(type, mote, record);
  read_ack();
}

uint16_t CommandClient::mote_count() {
  const MoteCountCommand cmd{0};
  command(AM_MOTECOUNTCOMMAND, 0, &cmd);
  const std::vector<uint8_t> p = read_reply(AM_MOTECOUNTRESPONSE);
  MoteCountResponse r{};
  if (gui_decode_payload(p.data(), p.size(), r) != GUI_OK) throw Error("malformed mote-count reply");
  // Also refreshes the count that check_mote uses, so calling this again updates the cache.
  mote_count_ = r.totalMotes;
  return r.totalMotes;
}

void CommandClient::check_mote(uint64_t mote, const char* what) {
  // Negative means not asked yet; zero is a real answer and is not queried again.
  if (mote_count_ < 0) mote_count();
  // Compared at 64 bits, so a huge number is not shortened into a valid one. With 5 motes, 4
  // passes and 5 is refused with the range 0 to 4.
  if (mote < static_cast<uint64_t>(mote_count_)) return;
  if (mote_count_ == 0) throw Error(text("%s %llu is out of range: the simulation has no motes", what,
                                         static_cast<unsigned long long>(mote)));
  throw Error(text("%s %llu is out of range: the simulation has %d mote%s (0 to %d)", what,
                   static_cast<unsigned long long>(mote), mote_count_, mote_count_ == 1 ? "" : "s",
                   mote_count_ - 1));
}

VariableResolveResponse CommandClient::resolve(uint16_t mote, std::string_view name) {
  VariableResolveCommand cmd{};
  // `>=` keeps room for at least one of the zero bytes set by the initialiser, so the copied name
  // stays terminated.
  if (name.size() >= sizeof cmd.name) throw UsageError("a variable name has at most 255 characters");
  std::memcpy(cmd.name, name.data(), name.size());
  command(AM_VARIABLERESOLVECOMMAND, mote, &cmd);
  const std::vector<uint8_t> p = read_reply(AM_VARIABLERESOLVERESPONSE);
  VariableResolveResponse r{};
  if (gui_decode_payload(p.data(), p.size(), r) != GUI_OK) throw Error("malformed variable-resolve reply");
  return r;
}

VariableRequestResponse CommandClient::request(uint16_t mote, uint32_t addr, unsigned length) {
  if (length < 1 || length > 256) throw Error(text("cannot request %u bytes at once", length));
  VariableRequestCommand cmd{};
  cmd.addr = addr;
  // The length field has 8 bits, so 256 is sent as 0; a true zero was refused above and cannot be
  // confused with it.
  cmd.length = static_cast<uint8_t>(length == 256 ? 0 : length);
  command(AM_VARIABLEREQUESTCOMMAND, mote, &cmd);
  const std::vector<uint8_t> p = read_reply(AM_VARIABLEREQUESTRESPONSE);
  VariableRequestResponse r{};
  if (gui_decode_payload(p.data(), p.size(), r) != GUI_OK) {
    throw Error("malformed variable-request reply (more than 256 valid bytes)");
  }
  return r;
}

// ---------------------------------------------------------------------------
// Event connection.

EventStream::EventStream(Connection connection) : conn_(std::move(connection)) {}

// `msg` holds a complete message only when Message is returned; other results may leave it partly
// overwritten.
EventStatus EventStream::next(EventMessage& msg, const sigset_t* wait_mask) {
  uint8_t header[GUI_MSG_HEADER_LENGTH];
  size_t got = 0;
  ReadStatus st = read_exact(conn_.fd(), header, sizeof header, -1, wait_mask, got);
  // A signal ends the watch; a message it cut short is not needed any more.
  if (st == ReadStatus::Interrupted) return EventStatus::Interrupted;
  // The simulator ends its run by closing (or, with an acknowledgement still
  // unread, resetting) the connection between two messages.
  if (got == 0 && (st == ReadStatus::Closed || (st == ReadStatus::Failed && errno == ECONNRESET))) {
    return EventStatus::End;
  }
  if (st == ReadStatus::Ok) {
    msg.header = decode_gui_header(header);
    msg.payload.resize(msg.header.payLoadLen);
    // Restarts `got` from zero, but the End test is already past, so a close right after the
    // header counts as Lost. An empty payload returns Ok without waiting.
    st = read_exact(conn_.fd(), msg.payload.data(), msg.payload.size(), -1, wait_mask, got);
    if (st == ReadStatus::Interrupted) return EventStatus::Interrupted;
    if (st == ReadStatus::Ok) return EventStatus::Message;
  }
  error_ = st == ReadStatus::Closed ? "the simulator closed the event connection in the middle of a message"
                                    : text("lost the event connection: %s", std::strerror(errno));
  return EventStatus::Lost;
}

// To be called once after each Message, before the next call of next().
bool EventStream::ack() {
  const uint8_t b = 0;
  return conn_.write_all(&b, 1);
}

}  // namespace lumetra
