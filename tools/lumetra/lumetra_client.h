// Lumetra's side of the simulator's control protocol: the command connection
// (commands, their acknowledgement bytes, the three queries with their
// replies) and the event connection (every message read whole and answered
// with an acknowledgement byte).
//
// Nothing the simulator sends is trusted: every header is checked before a
// payload is read, payloads are read into buffers of their announced size and
// decoded with the checked decoders of the protocol codec, and a reply of the
// wrong type or length is an error, never a reason to read further than the
// bytes received. Failures are reported as lumetra::Error with a one-line
// message. The classes are not thread-safe; each is used by one thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tools/lumetra/lumetra_format.h"

namespace lumetra {

constexpr int kDefaultCommandPort = VARNEL_COMMAND_PORT_DEFAULT;
constexpr int kDefaultEventPort = VARNEL_EVENT_PORT_DEFAULT;
// How long a command waits for its acknowledgement or reply.
constexpr int kReplyTimeoutMs = 10000;

// A port number, 1 to 65535.
bool parse_port(std::string_view text, int& port);
// The port in the environment variable `name` (VARNEL_COMMAND_PORT,
// VARNEL_EVENT_PORT), or `fallback` when it is unset; a variable that holds
// no port number is a usage error.
int port_from_environment(const char* name, int fallback);

// One TCP connection to the simulator on 127.0.0.1; closes on destruction.
class Connection {
 public:
  // Connects to `port`; `role` ("command", "event") names the port in errors.
  static Connection to_simulator(int port, const char* role);
  // Takes an already connected descriptor (tests use one end of a socket pair).
  Connection(int fd, std::string peer);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  // Writes all `n` bytes; false (errno set) when the connection failed.
  bool write_all(const uint8_t* data, size_t n);

 private:
  int fd_;
  std::string peer_;
};

enum class ReadStatus { Ok, Closed, Failed, TimedOut, Interrupted };

// Reads exactly `n` bytes from `fd`. `timeout_ms` < 0 waits without limit.
// With `wait_mask`, the waits run with that signal mask (ppoll), so a signal
// blocked outside them interrupts only the wait: Interrupted. `got` tells how
// many bytes arrived; Closed means the peer closed the connection first.
ReadStatus read_exact(int fd, uint8_t* buf, size_t n, int timeout_ms, const sigset_t* wait_mask, size_t& got);

// The command connection.
class CommandClient {
 public:
  explicit CommandClient(Connection connection, int timeout_ms = kReplyTimeoutMs);

  // Sends a command (its record at `record`, or null for the types without
  // payload) for `mote` to take effect now, and waits for the acknowledgement.
  void command(uint16_t type, uint16_t mote, const void* record);

  // The node-count query. The simulation time of the reply is kept (time()).
  uint16_t mote_count();
  // Error unless `mote` is below the node count (asked once, then cached).
  // `what` describes the number in the message ("mote", "receiving mote").
  void check_mote(uint64_t mote, const char* what = "mote");
  // The variable queries.
  VariableResolveResponse resolve(uint16_t mote, std::string_view name);
  // Reads `length` bytes (1 to 256) at `addr`; the reply's `length` may be
  // smaller when the simulator could not read them all.
  VariableRequestResponse request(uint16_t mote, uint32_t addr, unsigned length);

  // Simulation time carried by the last reply; -1 before any.
  int64_t time() const { return time_; }

 private:
  void send_message(uint16_t type, uint16_t mote, const void* record);
  void read_bytes(uint8_t* buf, size_t n, const char* what);
  void read_ack();
  // Reads the reply of `type` (checked), acknowledges it and returns its payload.
  std::vector<uint8_t> read_reply(uint16_t type);
  [[noreturn]] void fail(ReadStatus status, const char* what);

  Connection conn_;
  int timeout_ms_;
  int64_t time_ = -1;
  int mote_count_ = -1;
  bool answered_ = false;  // an acknowledgement has come
};

// The packet that floods an application command through the network when it
// is injected into a mote: a broadcast record of type 18 whose data is the
// flood header (the sequence number) and the command (its type, then its
// argument: the new rate, or the mote to focus on).
KES_Msg make_flood_record(int16_t seqno, uint8_t command_type, uint32_t argument);

struct EventMessage {
  GuiMsg header{};
  std::vector<uint8_t> payload;  // exactly header.payLoadLen bytes
};

enum class EventStatus {
  Message,      // a whole message was read
  End,          // the simulator closed the connection between messages
  Interrupted,  // a signal arrived while waiting
  Lost,         // the connection failed or ended inside a message
};

// The event connection. The first message is the start-up event.
class EventStream {
 public:
  explicit EventStream(Connection connection);
  // Waits for the next message (no time limit). `wait_mask`: see read_exact.
  EventStatus next(EventMessage& msg, const sigset_t* wait_mask);
  // Acknowledges the message just read. False when the simulator has gone;
  // the next call of next() then reports the end.
  bool ack();
  // Why the last next() reported Lost.
  const std::string& error() const { return error_; }
  const std::string& peer() const { return conn_.peer(); }
  // The connection's descriptor (to shut it down from another thread).
  int fd() const { return conn_.fd(); }

 private:
  Connection conn_;
  std::string error_;
};

// Why an event connection ends before its start-up event: all four event
// slots of the simulator are taken.
inline constexpr const char* kEventSlotsTaken =
    "closed the event connection before its start-up event: the simulator serves 4 event connections already";

}  // namespace lumetra
