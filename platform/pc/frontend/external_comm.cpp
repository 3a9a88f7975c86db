#include "platform/pc/frontend/external_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/frontend/debug_lines.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/frontend/run_info.h"

int GUI_enabled = 0;
uint8_t batchState[MAX_CLIENT_CONNECTIONS];
std::atomic<uint16_t> eventMask{65535};

namespace {

constexpr int kStartFailure = 255;
// How often a blocked wait looks at the interrupt flag.
constexpr int kWaitSliceMs = 100;

int commandPort = VARNEL_COMMAND_PORT_DEFAULT;
int eventPort = VARNEL_EVENT_PORT_DEFAULT;
std::atomic<int> boundCommandPort{0};
std::atomic<int> boundEventPort{0};

int commandServerSocket = -1;
CommandReader commandReader = nullptr;  // set by initializeSockets, read by the command thread
int eventServerSocket = -1;
int commandClients[MAX_CLIENT_CONNECTIONS];  // command thread only
int eventClients[MAX_CLIENT_CONNECTIONS];    // under eventClientsLock
std::mutex eventClientsLock;
std::condition_variable eventClientsCond;
std::atomic<int> eventClientCount{0};
std::atomic<int> socketsInitialized{0};
// Set by the end of the run: the accept thread takes no new event client.
std::atomic<bool> runEnded{false};
// Event clients accepted and not yet in the table (under eventClientsLock
// when it falls, with eventClientsCond told).
std::atomic<int> greetingsInProgress{0};
// The event client whose acknowledgement the publisher is waiting for (main
// thread): an interrupt can end the run in the middle of that wait.
int ackPendingFd = -1;
// The main thread is in the middle of publishing an event (its buffer in use).
bool publishingEvent = false;

// The publisher's message buffer: events are built on the main thread only.
uint8_t eventBuffer[GUI_MSG_HEADER_LENGTH + 512];

bool parse_port(const char* name, int& port) {
  const char* value = std::getenv(name);
  if (value == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || v < 1 || v > 65535) {
    std::fprintf(stderr, "SIM: %s must be a port number from 1 to 65535, not \"%s\"\n", name, value);
    return false;
  }
  port = static_cast<int>(v);
  return true;
}

// Sleeps `seconds`, ending the process meanwhile if interrupted (main thread).
void interruptible_sleep(int seconds) {
  for (int waited = 0; waited < seconds * 1000; waited += kWaitSliceMs) {
    if (!kes_on_helper_thread && sigint_received()) exit_on_sigint();
    usleep(kWaitSliceMs * 1000);
  }
}

void check_interrupt() {
  if (!kes_on_helper_thread && sigint_received()) exit_on_sigint();
}

}  // namespace

int ms_until(FrontEndClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - FrontEndClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool wait_readable(int fd, int timeout_ms) {
  int waited = 0;
  for (;;) {
    check_interrupt();
    pollfd p{fd, POLLIN, 0};
    const int slice = timeout_ms < 0 ? kWaitSliceMs : std::min(kWaitSliceMs, timeout_ms - waited);
    const int r = poll(&p, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    waited += slice;
    if (timeout_ms >= 0 && waited >= timeout_ms) return false;
  }
}

namespace {

// Failed accepts, on either accepting thread. Out of descriptors, a pending
// connection cannot be taken off the listening socket, which stays readable:
// the spare descriptor makes room to accept that connection and close it at
// once, so that its client learns it cannot be served.
std::mutex acceptFailureLock;
int spareDescriptor = -1;  // under acceptFailureLock
bool acceptFailureReported = false;
FrontEndClock::time_point lastAcceptReport;
int unreportedAcceptFailures = 0;

void open_spare_descriptor() {
  if (spareDescriptor < 0) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void shed_pending_connection(int servfd) {
  std::lock_guard<std::mutex> g(acceptFailureLock);
  if (spareDescriptor < 0) return;
  close(spareDescriptor);
  spareDescriptor = -1;
  const int fd = accept4(servfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  open_spare_descriptor();
}

// Reports a failed accept, at most once per ACCEPT_REPORT_INTERVAL_MS, with
// the number of failures left unreported since the last report.
void report_accept_failure(int err) {
  int unreported = 0;
  {
    std::lock_guard<std::mutex> g(acceptFailureLock);
    const auto now = FrontEndClock::now();
    if (acceptFailureReported && now - lastAcceptReport < std::chrono::milliseconds(ACCEPT_REPORT_INTERVAL_MS)) {
      ++unreportedAcceptFailures;
      return;
    }
    acceptFailureReported = true;
    lastAcceptReport = now;
    unreported = unreportedAcceptFailures;
    unreportedAcceptFailures = 0;
  }
  dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not accept a connection: %s\n", std::strerror(err));
  if (unreported > 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: %d more connections could not be accepted since the last report\n",
              unreported);
  }
}

// The new client's descriptor, or -1; after -1 the caller leaves the
// listening socket alone for ACCEPT_BACKOFF_MS.
int acceptConnection(int servfd) {
  const int fd = accept4(servfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(acceptFailureLock);
    open_spare_descriptor();  // if an earlier shortage used it up
    return fd;
  }
  const int err = errno;
  switch (err) {
    case EINTR:
    case EAGAIN:
      return -1;  // nothing to accept after all
    // A client that gives up before it is accepted, or a lack of descriptors
    // or memory, ends that connection, not the simulation.
    case EMFILE:
    case ENFILE:
      shed_pending_connection(servfd);
      report_accept_failure(err);
      return -1;
    case ECONNABORTED:
    case EPROTO:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      report_accept_failure(err);
      return -1;
    default:
      std::exit(kStartFailure);
  }
}

// First free slot, or -1 when all are taken.
int free_slot(const int* clients) {
  for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
    if (clients[i] == -1) return i;
  }
  return -1;
}

int addClient(int* clientSockets, int clifd) {
  const int slot = free_slot(clientSockets);
  if (slot < 0) {
    close(clifd);
    return -1;
  }
  clientSockets[slot] = clifd;
  return slot;
}

int build_event(uint8_t* out, size_t size, int moteID, int type, int64_t ftime, const void* data) {
  const auto t = static_cast<uint16_t>(type);
  if (t == AM_INTERRUPTEVENT) dbg(DBG_TEMP, "SIM: Sending InterruptEvent, payload is %i\n", 4);
  return encode_gui_message(t, static_cast<uint16_t>(moteID), ftime, data, out, size);
}

constexpr size_t kInitEventLength = GUI_MSG_HEADER_LENGTH + sizeof(VarnelInitEvent);

int encode_init_event(uint8_t (&msg)[kInitEventLength]) {
  VarnelInitEvent init{};
  init.numMotes = kes_state.num_nodes;
  init.radioModel = kes_state.radioModel;
  init.rate = get_sim_rate();
  return encode_gui_message(AM_VARNELINITEVENT, 0, kes_shared_time.load(), &init, msg, sizeof msg);
}

constexpr size_t kRunInfoEventLength = GUI_MSG_HEADER_LENGTH + sizeof(VarnelRunInfoEvent);

int send_init_event(int clifd) {
  uint8_t msg[kInitEventLength];
  const int len = encode_init_event(msg);
  if (len < 0) {
    close(clifd);
    return -1;
  }
  return writeVarnelEvent(msg, len, clifd);
}

// A helper thread announces itself before the main thread goes on, so the
// announcements stand at the same place in every run's output.
std::mutex startLock;
std::condition_variable startCond;
bool threadStarted = false;

void announce_started(const char* line) {
  dbg_clear(DBG_SIM, "%s", line);
  std::lock_guard<std::mutex> g(startLock);
  threadStarted = true;
  startCond.notify_all();
}

// A new event client that has been sent its start-up event and then its
// run-info event, each once the one before is acknowledged. It joins the
// table with its acknowledgement of the run-info event: the two are thus its
// first messages, and a client that never answers holds up nobody but
// itself, until it is dropped at `deadline`.
struct Greeting {
  int fd = -1;
  bool run_info_sent = false;
  FrontEndClock::time_point deadline;
};

void drop_greeting(Greeting& gr) {
  close(gr.fd);
  gr.fd = -1;
  std::lock_guard<std::mutex> g(eventClientsLock);
  greetingsInProgress.fetch_sub(1);
  eventClientsCond.notify_all();
}

// Takes a new event client, counting those being greeted against the four
// allowed; a fifth is closed at once, without a word.
void greet(Greeting (&greetings)[MAX_CLIENT_CONNECTIONS], int fd) {
  int connected = 0;
  {
    std::lock_guard<std::mutex> g(eventClientsLock);
    for (const int c : eventClients) connected += c != -1;
  }
  Greeting* free_greeting = nullptr;
  for (Greeting& gr : greetings) {
    if (gr.fd >= 0) {
      ++connected;
    } else if (free_greeting == nullptr) {
      free_greeting = &gr;
    }
  }
  uint8_t msg[kInitEventLength];
  const int len = connected < MAX_CLIENT_CONNECTIONS ? encode_init_event(msg) : -1;
  // A start-up event always fits into a new connection's send buffer.
  if (len < 0 || free_greeting == nullptr ||
      send_within(msg, static_cast<size_t>(len), fd, INIT_ACK_TIMEOUT_MS) != ClientIo::ok) {
    close(fd);
    return;
  }
  greetingsInProgress.fetch_add(1);
  free_greeting->fd = fd;
  free_greeting->run_info_sent = false;
  free_greeting->deadline = FrontEndClock::now() + std::chrono::milliseconds(INIT_ACK_TIMEOUT_MS);
}

// The greeted client's descriptor is readable: its acknowledgement (or its
// end, which counts as one, as on every event connection) of the start-up
// event brings the run-info event, that of the run-info event lets it join
// the table. Only this thread adds clients, and the greetings count against
// the free slots, so one is free.
void finish_greeting(Greeting& gr) {
  uint8_t ack = 0;
  const ssize_t n = read(gr.fd, &ack, 1);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) {
    drop_greeting(gr);
    return;
  }
  if (!gr.run_info_sent) {
    uint8_t msg[kRunInfoEventLength];
    const int len =
        encode_gui_message(AM_VARNELRUNINFOEVENT, 0, kes_shared_time.load(), &run_info_event(), msg, sizeof msg);
    if (len < 0 || send_within(msg, static_cast<size_t>(len), gr.fd, INIT_ACK_TIMEOUT_MS) != ClientIo::ok) {
      drop_greeting(gr);
      return;
    }
    gr.run_info_sent = true;
    gr.deadline = FrontEndClock::now() + std::chrono::milliseconds(INIT_ACK_TIMEOUT_MS);
    return;
  }
  std::lock_guard<std::mutex> g(eventClientsLock);
  if (addClient(eventClients, gr.fd) >= 0) eventClientCount.fetch_add(1);
  gr.fd = -1;
  greetingsInProgress.fetch_sub(1);
  eventClientsCond.notify_all();
}

void eventAcceptThreadFunc() {
  announce_started("SIM: eventAcceptThread running.\n");
  Greeting greetings[MAX_CLIENT_CONNECTIONS];
  FrontEndClock::time_point accept_after{};  // after a failed accept
  for (;;) {
    // Once the run has ended nobody new is greeted: the end-of-run event
    // would not reach them.
    const bool accepting = FrontEndClock::now() >= accept_after && !runEnded.load();
    pollfd fds[MAX_CLIENT_CONNECTIONS + 1];
    fds[0] = {accepting ? eventServerSocket : -1, POLLIN, 0};  // -1 entries are ignored
    FrontEndClock::time_point wake = accepting ? FrontEndClock::time_point::max() : accept_after;
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
      fds[i + 1] = {greetings[i].fd, POLLIN, 0};
      if (greetings[i].fd >= 0) wake = std::min(wake, greetings[i].deadline);
    }
    const int timeout_ms = wake == FrontEndClock::time_point::max() ? -1 : ms_until(wake);
    if (poll(fds, MAX_CLIENT_CONNECTIONS + 1, timeout_ms) < 0) {
      if (errno != EINTR) usleep(ACCEPT_BACKOFF_MS * 1000);
      continue;
    }
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
      Greeting& gr = greetings[i];
      if (gr.fd < 0) continue;
      if (fds[i + 1].revents != 0) {
        finish_greeting(gr);
      } else if (FrontEndClock::now() >= gr.deadline) {
        dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Event client fd %d did not acknowledge its %s event within %d seconds; dropped\n",
                  gr.fd, gr.run_info_sent ? "run-info" : "start-up", INIT_ACK_TIMEOUT_MS / 1000);
        drop_greeting(gr);
      }
    }
    if ((fds[0].revents & POLLIN) && !runEnded.load()) {
      const int fd = acceptConnection(eventServerSocket);
      if (fd >= 0) {
        greet(greetings, fd);
      } else {
        accept_after = FrontEndClock::now() + std::chrono::milliseconds(ACCEPT_BACKOFF_MS);
      }
    }
  }
}

// Command thread state beside commandClients: per slot, whether the client
// has sent anything yet and until when it may stay silent before it has.
bool commandHeard[MAX_CLIENT_CONNECTIONS];
FrontEndClock::time_point commandSilentUntil[MAX_CLIENT_CONNECTIONS];

// Connections refused because all four slots are taken: they have been told
// so by the end of the stream and are drained until they close or their
// time is up, so that closing them sends no reset.
struct Refused {
  int fd = -1;
  FrontEndClock::time_point until;
};
Refused refusedCommands[MAX_CLIENT_CONNECTIONS];

void free_command_slot(int slot) {
  commandClients[slot] = -1;
  batchState[slot] = 0;
}

void take_command_client(int fd) {
  const int slot = free_slot(commandClients);
  if (slot >= 0) {
    commandClients[slot] = fd;
    commandHeard[slot] = false;
    commandSilentUntil[slot] = FrontEndClock::now() + std::chrono::milliseconds(COMMAND_IDLE_TIMEOUT_MS);
    return;
  }
  dbg_clear(DBG_SIM, "SIM: Command connection fd %d refused: %d command clients are connected already\n", fd,
            MAX_CLIENT_CONNECTIONS);
  (void)shutdown(fd, SHUT_WR);
  for (Refused& r : refusedCommands) {
    if (r.fd < 0) {
      r.fd = fd;
      r.until = FrontEndClock::now() + std::chrono::milliseconds(REFUSED_DRAIN_MS);
      return;
    }
  }
  close(fd);  // more refused at once than can be drained
}

// Reads and drops what a refused client sends; closes it at its end, on an
// error or when its time is up.
void drain_refused(Refused& r, bool readable) {
  if (readable) {
    uint8_t buf[512];
    const ssize_t n = recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
      if (FrontEndClock::now() < r.until) return;
    }
  } else if (FrontEndClock::now() < r.until) {
    return;
  }
  close(r.fd);
  r.fd = -1;
}

void commandReadThreadFunc() {
  announce_started("SIM: commandReadThread running.\n");
  // After a failed accept the listening socket is left out of the wait for
  // a while; the connected clients are served meanwhile.
  FrontEndClock::time_point accept_after{};
  constexpr int kPollCount = 1 + 2 * MAX_CLIENT_CONNECTIONS;
  for (;;) {
    const auto now = FrontEndClock::now();
    const bool accepting = now >= accept_after;
    pollfd fds[kPollCount];
    fds[0] = {accepting ? commandServerSocket : -1, POLLIN, 0};
    FrontEndClock::time_point wake = accepting ? FrontEndClock::time_point::max() : accept_after;
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
      fds[1 + i] = {commandClients[i], POLLIN | POLLPRI, 0};  // -1 entries are ignored
      if (commandClients[i] >= 0 && !commandHeard[i]) wake = std::min(wake, commandSilentUntil[i]);
      fds[1 + MAX_CLIENT_CONNECTIONS + i] = {refusedCommands[i].fd, POLLIN, 0};
      if (refusedCommands[i].fd >= 0) wake = std::min(wake, refusedCommands[i].until);
    }
    const int timeout_ms = wake == FrontEndClock::time_point::max() ? -1 : ms_until(wake);
    if (poll(fds, kPollCount, timeout_ms) < 0) {
      if (errno != EINTR) {
        dbg_clear(DBG_SIM, "SIM: commandReadThreadFunc: error in select(): %s\n", std::strerror(errno));
        usleep(ACCEPT_BACKOFF_MS * 1000);
      }
      continue;
    }
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
      const int fd = commandClients[i];
      if (fd < 0) continue;
      const short ev = fds[1 + i].revents;
      if (ev & (POLLIN | POLLHUP)) {
        commandHeard[i] = true;
        if (commandReader(fd, i) < 0) {
          free_command_slot(i);
          continue;
        }
      }
      if (ev & (POLLPRI | POLLERR | POLLNVAL)) {
        close(fd);
        free_command_slot(i);
      } else if (ev == 0 && !commandHeard[i] && FrontEndClock::now() >= commandSilentUntil[i]) {
        dbg_clear(DBG_SIM, "SIM: Command client fd %d sent nothing within %d seconds of connecting; closed\n", fd,
                  COMMAND_IDLE_TIMEOUT_MS / 1000);
        close(fd);
        free_command_slot(i);
      }
    }
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
      if (refusedCommands[i].fd >= 0) drain_refused(refusedCommands[i], fds[1 + MAX_CLIENT_CONNECTIONS + i].revents != 0);
    }
    if (fds[0].revents & POLLIN) {
      const int fd = acceptConnection(commandServerSocket);
      if (fd >= 0) {
        take_command_client(fd);
      } else {
        accept_after = FrontEndClock::now() + std::chrono::milliseconds(ACCEPT_BACKOFF_MS);
      }
    }
  }
}

// Starts a helper thread with the interrupt signal blocked, so that it is
// always delivered to the main thread.
void start_thread(void (*body)()) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::unique_lock<std::mutex> g(startLock);
  threadStarted = false;
  std::thread([body] {
    kes_on_helper_thread = true;
    body();
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  startCond.wait(g, [] { return threadStarted; });
}

bool debug_wanted() { return varnel_event_wanted(AM_DEBUGMSGEVENT); }

void debug_publish(int mote, int64_t time, const char* text) {
  DebugMsgEvent msg{};
  std::strncpy(msg.debugMessage, text, sizeof msg.debugMessage - 1);
  sendVarnelEvent(mote, AM_DEBUGMSGEVENT, time, &msg);
}

// Debug events go out a line at a time (main thread only, as publishing).
DebugLines debugLines(debug_publish);

void debug_send(const char* text) { debugLines.add(kes_state.current_node, kes_state.kes_time, text, false); }
void debug_send_continued(const char* text) {
  debugLines.add(kes_state.current_node, kes_state.kes_time, text, true);
}

const dbg_frontend_t debug_frontend = {debug_wanted, debug_send, debug_send_continued};

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

bool read_server_ports() {
  return parse_port("VARNEL_COMMAND_PORT", commandPort) && parse_port("VARNEL_EVENT_PORT", eventPort);
}

void set_server_ports(int command_port, int event_port) {
  commandPort = command_port;
  eventPort = event_port;
}

int bound_command_port() { return boundCommandPort.load(); }
int bound_event_port() { return boundEventPort.load(); }

int createServerSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not create server socket: %s\n", std::strerror(errno));
    std::exit(kStartFailure);
  }
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not bind server socket to port %d: %s\n", port,
              std::strerror(errno));
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Perhaps another copy of VARNEL is already running?\n");
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Will retry in 10 seconds.\n");
    std::fflush(stdout);
    interruptible_sleep(10);
  }
  if (listen(fd, 1) < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Could not listen on server socket: %s\n", std::strerror(errno));
    std::exit(kStartFailure);
  }
  dbg_clear(DBG_SIM, "SIM: Created server socket listening on port %d.\n", port);
  return fd;
}

void initializeSockets(CommandReader read_command) {
  dbg_clear(DBG_SIM, "SIM: Initializing sockets\n");
  kes_state.paused = false;
  for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
    commandClients[i] = -1;
    eventClients[i] = -1;
    batchState[i] = 0;
  }
  eventClientCount = 0;
  eventMask = 65535;
  commandServerSocket = createServerSocket(commandPort);
  boundCommandPort = bound_port(commandServerSocket);
  eventServerSocket = createServerSocket(eventPort);
  boundEventPort = bound_port(eventServerSocket);
  {
    std::lock_guard<std::mutex> g(acceptFailureLock);
    open_spare_descriptor();
  }
  start_thread(eventAcceptThreadFunc);
  commandReader = read_command;  // set before the thread that reads it starts
  start_thread(commandReadThreadFunc);
  dbg_frontend.store(&debug_frontend, std::memory_order_release);
  socketsInitialized = 1;
}

void sendInitEvent(int clifd) { (void)send_init_event(clifd); }

void waitForGuiConnection() {
  dbg_clear(DBG_SIM, "SIM: Waiting for connection from GUI...\n");
  std::unique_lock<std::mutex> g(eventClientsLock);
  for (;;) {
    int count = 0;
    for (int fd : eventClients) {
      if (fd == -1) continue;
      dbg_clear(DBG_SIM, "SIM: Got client connection fd %d\n", fd);
      ++count;
    }
    if (count > 0) return;
    eventClientsCond.wait_for(g, std::chrono::milliseconds(kWaitSliceMs));
    if (sigint_received()) {
      g.unlock();
      exit_on_sigint();
    }
  }
}

bool varnel_event_wanted(int type) {
  if (!socketsInitialized.load(std::memory_order_relaxed)) return false;
  if (eventClientCount.load(std::memory_order_relaxed) == 0) return GUI_enabled != 0;
  return (static_cast<uint16_t>(type) & eventMask.load(std::memory_order_relaxed)) != 0;
}

void sendVarnelEvent(int moteID, int type, int64_t ftime, const void* data) {
  // The message buffer and the acknowledgement reads on the event connections
  // belong to the main thread, and a front-end thread must never wait here
  // for an event client: it would stop serving its own clients.
  assert(!kes_on_helper_thread && "events are published on the main thread only");
  if (kes_on_helper_thread) return;
  if (!socketsInitialized.load(std::memory_order_relaxed)) return;
  // A debug line still waiting for its end goes first: the events keep their order.
  if (type != AM_DEBUGMSGEVENT && debugLines.waiting()) debugLines.flush();
  int clients[MAX_CLIENT_CONNECTIONS];
  {
    std::unique_lock<std::mutex> g(eventClientsLock);
    for (;;) {
      int count = 0;
      for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
        clients[i] = eventClients[i];
        if (clients[i] != -1) ++count;
      }
      if (count > 0) break;
      if (!GUI_enabled) return;  // nobody listens: the event is dropped
      eventClientsCond.wait_for(g, std::chrono::milliseconds(kWaitSliceMs));
      if (sigint_received()) {
        g.unlock();
        exit_on_sigint();
      }
    }
  }
  const int len = build_event(eventBuffer, sizeof eventBuffer, moteID, type, ftime, data);
  if (len < 0) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: cannot publish an event of type %d\n", type);
    return;
  }
  const auto t = static_cast<uint16_t>(type);
  publishingEvent = true;
  for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
    if (clients[i] == -1 || (t & eventMask.load(std::memory_order_relaxed)) == 0) continue;
    ackPendingFd = clients[i];
    const int written = writeVarnelEvent(eventBuffer, len, clients[i]);
    ackPendingFd = -1;
    if (written == -1) {
      std::lock_guard<std::mutex> g(eventClientsLock);
      if (eventClients[i] == clients[i]) {
        eventClients[i] = -1;
        eventClientCount.fetch_sub(1);
      }
    }
  }
  publishingEvent = false;
}

int writeVarnelEvent(const uint8_t* data, int datalen, int clifd) {
  if (datalen < 0 || send_and_await_ack(data, static_cast<size_t>(datalen), clifd, -1) != ClientIo::ok) {
    close(clifd);
    return -1;
  }
  return 0;
}

ClientIo send_within(const uint8_t* data, size_t len, int fd, int timeout_ms) {
  const auto deadline = FrontEndClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  // Without a limit the send blocks; with one it never does, and the wait
  // for room is bounded.
  const int flags = MSG_NOSIGNAL | (timeout_ms < 0 ? 0 : MSG_DONTWAIT);
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(fd, data + sent, len - sent, flags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    if (n < 0 && errno == EAGAIN && timeout_ms >= 0) {
      const int left = ms_until(deadline);
      if (left == 0) return ClientIo::timed_out;
      check_interrupt();
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, std::min(left, kWaitSliceMs)) < 0 && errno != EINTR) return ClientIo::failed;
      continue;
    }
    return ClientIo::failed;
  }
  return ClientIo::ok;
}

ClientIo send_and_await_ack(const uint8_t* data, size_t len, int fd, int timeout_ms) {
  const auto deadline = FrontEndClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  const ClientIo sent = send_within(data, len, fd, timeout_ms);
  if (sent != ClientIo::ok) return sent;
  for (;;) {
    if (!wait_readable(fd, timeout_ms < 0 ? -1 : ms_until(deadline))) {
      return timeout_ms >= 0 && ms_until(deadline) == 0 ? ClientIo::timed_out : ClientIo::failed;
    }
    uint8_t ack = 0;
    const ssize_t n = read(fd, &ack, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ClientIo::failed;
    return ClientIo::ok;  // one byte, or the peer has closed: the next exchange fails
  }
}

namespace {

// Sends all `len` bytes by `deadline`, without looking at the interrupt flag
// (the end of the run must not be cut short by it).
bool send_by(int fd, const uint8_t* data, size_t len, FrontEndClock::time_point deadline) {
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int left = ms_until(deadline);
      if (left == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads one acknowledgement byte by `deadline`; the peer's end counts as one.
bool ack_by(int fd, FrontEndClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t ack = 0;
    const ssize_t n = read(fd, &ack, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n >= 0;
  }
}

// Sends the end message to `fds` and collects their acknowledgements, all by
// `deadline`. A client that does not answer in time is named.
void end_clients(const std::vector<int>& fds, const uint8_t* msg, size_t len, FrontEndClock::time_point deadline) {
  std::vector<pollfd> waiting;
  for (const int fd : fds) {
    // The publisher was waiting for this client's acknowledgement of the
    // event before: it comes first.
    if (fd == ackPendingFd && !ack_by(fd, deadline)) continue;
    if (send_by(fd, msg, len, deadline)) waiting.push_back({fd, POLLIN, 0});
  }
  while (!waiting.empty()) {
    const int r = poll(waiting.data(), waiting.size(), ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      uint8_t ack = 0;
      const ssize_t n = read(waiting[i].fd, &ack, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        ++i;
        continue;
      }
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const pollfd& p : waiting) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Event client fd %d did not acknowledge the end of the run within %d seconds\n",
              p.fd, END_ACK_TIMEOUT_MS / 1000);
  }
}

}  // namespace

void publish_end_of_run(uint32_t reason) {
  static bool published = false;  // main thread
  if (kes_on_helper_thread || published) return;
  // The waiting part of a debug line goes first, unless the run is
  // interrupted in the middle of publishing an event (whose acknowledgement
  // the end is still owed), or no client is left (with -gui it would wait
  // for one). An interrupt during this flush ends the run from here again.
  if (socketsInitialized.load() && !publishingEvent && eventClientCount.load() > 0) debugLines.flush();
  published = true;
  if (!socketsInitialized.load()) return;
  VarnelEndEvent end{};
  end.reason = reason;
  uint8_t msg[GUI_MSG_HEADER_LENGTH + sizeof(VarnelEndEvent)];
  const int len = encode_gui_message(AM_VARNELENDEVENT, 65535, kes_state.kes_time, &end, msg, sizeof msg);
  if (len < 0) return;
  const auto deadline = FrontEndClock::now() + std::chrono::milliseconds(END_ACK_TIMEOUT_MS);
  runEnded.store(true);
  // Clients being greeted join the table when they have acknowledged their
  // greeting; they are ended as they come, until none is left or time is up.
  // The descriptors ended stay open, so none of their numbers is reused.
  std::vector<int> ended;
  for (;;) {
    std::vector<int> batch;
    {
      std::unique_lock<std::mutex> g(eventClientsLock);
      for (;;) {
        for (const int fd : eventClients) {
          if (fd != -1 && std::find(ended.begin(), ended.end(), fd) == ended.end()) batch.push_back(fd);
        }
        if (!batch.empty() || greetingsInProgress.load() == 0 || ms_until(deadline) == 0) break;
        eventClientsCond.wait_for(g, std::chrono::milliseconds(std::min(kWaitSliceMs, ms_until(deadline))));
      }
    }
    if (batch.empty()) break;
    end_clients(batch, msg, static_cast<size_t>(len), deadline);
    ended.insert(ended.end(), batch.begin(), batch.end());
  }
  std::lock_guard<std::mutex> g(eventClientsLock);
  for (int& fd : eventClients) {
    if (fd == -1) continue;
    close(fd);
    fd = -1;
    eventClientCount.fetch_sub(1);
  }
}
