// The front-end connections: two listening sockets on 127.0.0.1 (commands,
// events), the thread that accepts event connections and greets each with the
// start-up event, the thread that accepts command connections and reads their
// commands, and the publisher that sends every event to every event client.
//
// Threads: the main thread publishes (sendVarnelEvent) and is paced by each
// client's acknowledgement byte; the accept thread only adds event clients,
// greeting several at once and dropping one that does not acknowledge its
// start-up event in time; the command thread owns the command clients.
// `eventClientsLock` guards the event client table; the publisher holds it
// only to copy the table and to free a failed slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/pc/frontend/GuiMsg.h"

constexpr int MAX_CLIENT_CONNECTIONS = 4;

// Limits on front-end clients, so that one that stalls holds up neither the
// thread that serves it nor the other clients. Event publishing has none: a
// front end that is slow to acknowledge events paces the simulation.
//
// A new event client that has not acknowledged its start-up event within
// this long is dropped.
constexpr int INIT_ACK_TIMEOUT_MS = 5000;
// A command must arrive whole within this long of its first byte; its answer
// (acknowledgement byte, reply, the client's acknowledgement of the reply)
// must be taken within this long again. Otherwise the connection is closed.
constexpr int COMMAND_TIMEOUT_MS = 10000;
// A command connection must send its first byte within this long of being
// accepted, or it is closed: otherwise four connections that never speak
// would lock every front end out. Once it has spoken it may stay quiet
// between commands as long as it likes.
constexpr int COMMAND_IDLE_TIMEOUT_MS = 10000;
// A connection beyond the four that a port serves is closed in order
// (end of stream, never a reset), so that its front end can tell why: on the
// command port the simulator stops sending at once and reads and drops what
// the client sends for at most this long before closing; an event client
// simply gets no start-up event.
constexpr int REFUSED_DRAIN_MS = 1000;
// The end-of-run event waits at most this long in all for the event
// clients' acknowledgements; the simulator ends then whether or not they
// have answered.
constexpr int END_ACK_TIMEOUT_MS = 5000;
// After a failed accept a listening socket is left alone this long, and the
// failure is reported at most once per ACCEPT_REPORT_INTERVAL_MS.
constexpr int ACCEPT_BACKOFF_MS = 100;
constexpr int ACCEPT_REPORT_INTERVAL_MS = 5000;

using FrontEndClock = std::chrono::steady_clock;
// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int ms_until(FrontEndClock::time_point deadline);

extern int GUI_enabled;
// Per command slot: 1 while a batch is open on that connection. Command
// thread only.
extern uint8_t batchState[MAX_CLIENT_CONNECTIONS];
extern std::atomic<uint16_t> eventMask;

// Ports from VARNEL_COMMAND_PORT / VARNEL_EVENT_PORT (defaults 10584, 10585).
// Returns false, having printed why, when a variable holds no valid port.
bool read_server_ports();
// For tests: listen on these ports (0: any free port).
void set_server_ports(int command_port, int event_port);
int bound_command_port();
int bound_event_port();

// Reads one whole command from a command client: 0 while the connection is
// usable, negative when it has ended (the descriptor is then closed). The
// command room above gives the front end its reader when the sockets open.
using CommandReader = int (*)(int clifd, int clidx);

// Opens both server sockets and starts the front-end threads; every command
// a command client sends is handed to `read_command` on the command thread.
void initializeSockets(CommandReader read_command);
void waitForGuiConnection();

int createServerSocket(int port);
void sendInitEvent(int clifd);

// Publishes one event to every connected event client whose mask lets it
// through, waiting for each client's acknowledgement. Main thread only: a
// call from a front-end thread asserts in debug builds and publishes nothing
// otherwise.
void sendVarnelEvent(int moteID, int type, int64_t ftime, const void* data);
// Sends the end-of-run event (VARNEL_END_TIME_LIMIT or VARNEL_END_INTERRUPTED,
// at the current simulation time, past the event mask) to every event
// client, including one still being greeted, and waits for their
// acknowledgements, at most END_ACK_TIMEOUT_MS in all; no event connection is
// accepted afterwards. Main thread, once per run: later calls do nothing. An
// interrupt meanwhile does not cut it short.
void publish_end_of_run(uint32_t reason);
// Whether publishing an event of this type would reach anyone (or, with
// -gui, wait for someone); callers skip building an event nobody wants.
bool varnel_event_wanted(int type);
// One blocking send, then one acknowledgement byte; -1 (and the descriptor
// closed) when either fails.
int writeVarnelEvent(const uint8_t* data, int datalen, int clifd);

enum class ClientIo { ok, failed, timed_out };
// Sends the `len` bytes and reads one acknowledgement byte, taking at most
// `timeout_ms` in all (negative: no limit). A peer that has closed counts as
// acknowledging; the next exchange fails. The descriptor stays open.
ClientIo send_and_await_ack(const uint8_t* data, size_t len, int fd, int timeout_ms);
// Sends all `len` bytes, waiting at most `timeout_ms` in all for the peer to
// take them (negative: no limit). The descriptor stays open.
ClientIo send_within(const uint8_t* data, size_t len, int fd, int timeout_ms);

// Waits until `fd` is readable; false after `timeout_ms` (negative: no
// limit) or on a poll error. On the main thread an interrupt ends the process.
bool wait_readable(int fd, int timeout_ms);

