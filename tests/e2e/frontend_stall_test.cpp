// Front ends that stall or starve the simulator's front-end threads: an event
// client that never acknowledges its start-up event, command clients that
// trickle their bytes or never acknowledge a reply, and a simulator out of
// descriptors. In each case the other clients must still be served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

namespace {

// How long another client may wait for its answer while one client stalls:
// beyond the simulator's 10-second limit on a command, well short of what
// the stalls below would take without a limit on the whole command.
constexpr double kAnsweredWithin = 16;

// True once the simulator has closed the connection (end of data or reset)
// within `timeout_s`.
bool closed_by_simulator(FrontEnd& fe, double timeout_s) {
  pollfd p{fe.fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  uint8_t b = 0;
  const ssize_t n = recv(fe.fd(), &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> mote_count_query() { return command(AM_MOTECOUNTCOMMAND, 0, 0, "\0", 1); }

std::vector<uint8_t> variable_resolve_query() {
  char name[256] = "QuorlM.no_such_variable";
  return command(AM_VARIABLERESOLVECOMMAND, 0, 0, name, sizeof name);
}

// A query answered by acknowledgement and reply within `timeout_s` each.
bool answered(FrontEnd& fe, const std::vector<uint8_t>& query_bytes, double timeout_s) {
  std::vector<uint8_t> reply;
  return send_command(fe, query_bytes) && got_ack(fe, timeout_s) && fe.read_message(reply, timeout_s) && fe.ack();
}

// Sends `bytes` one at a time, one every two seconds, until all are sent, the
// connection fails or `stop` is set.
void trickle(FrontEnd& fe, std::vector<uint8_t> bytes, const std::atomic<bool>& stop) {
  for (size_t i = 0; i < bytes.size() && !stop; ++i) {
    if (!fe.send_bytes(&bytes[i], 1)) return;
    for (int t = 0; t < 20 && !stop; ++t) usleep(100000);
  }
}

// One way for a command client to hold the command thread: it is started on
// its own connection and may keep a thread busy until `stop` is set.
struct CommandStall {
  const char* what;
  std::function<void(FrontEnd&, const std::atomic<bool>&)> run;
  const char* reported;  // what the simulator says when it gives up
};

// For each stall in turn, on one simulator: while a client stalls, another
// client's query is still answered in time; the stalled connection is then
// closed and the simulator says why.
void expect_others_served_despite(const std::vector<CommandStall>& stalls) {
  VarnelOptions o;
  o.env["DBG"] = "sim";
  o.timeout_s = 30;
  VarnelProcess sim({"-l=1", "-t=3600", "2"}, o);
  FrontEnd other(sim.command_port());
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(answered(other, mote_count_query(), 10));
  for (const CommandStall& stall : stalls) {
    SCOPED_TRACE(stall.what);
    FrontEnd staller(sim.command_port());
    ASSERT_TRUE(staller.connected());
    std::atomic<bool> stop{false};
    std::thread stalling([&] { stall.run(staller, stop); });
    usleep(500000);  // the command thread is now busy with the staller
    EXPECT_TRUE(answered(other, mote_count_query(), kAnsweredWithin)) << "the other client was starved";
    EXPECT_TRUE(closed_by_simulator(staller, kAnsweredWithin)) << "the stalled connection was kept";
    stop = true;
    stalling.join();
    EXPECT_TRUE(answered(other, variable_resolve_query(), 10));
  }
  sim.interrupt();
  const VarnelRun run = sim.finish(10);
  EXPECT_EQ(run.status, 0);
  for (const CommandStall& stall : stalls) {
    EXPECT_NE(run.out.find(stall.reported), std::string::npos) << stall.what << "\n" << run.out;
  }
}

// The second lowest descriptor number that process `pid` does not use: with
// that as its limit, the process can open exactly one more descriptor.
int second_free_descriptor(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  std::set<int> in_use;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') in_use.insert(std::atoi(e->d_name));
  }
  closedir(dir);
  int fd = 0;
  for (int free_seen = 0;; ++fd) {
    if (in_use.count(fd) == 0 && ++free_seen == 2) return fd;
  }
}

bool limit_open_files(pid_t pid, rlim_t n) {
  rlimit r{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &r) != 0) return false;
  r.rlim_cur = n;
  return prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

}  // namespace

// With -gui, a client that never acknowledges its start-up event must not
// keep the next one from being greeted (and the run from starting).
TEST(FrontEndStall, SilentEventClientIsDroppedAndTheNextOneIsGreeted) {
  VarnelOptions o;
  o.env["DBG"] = "boot,sim";
  o.timeout_s = 30;
  VarnelProcess sim({"-gui", "-b=1", "-t=2", "3"}, o);
  FrontEnd silent(sim.event_port());
  std::vector<uint8_t> init;
  ASSERT_TRUE(silent.read_message(init));
  EXPECT_EQ(msg_type(init), AM_VARNELINITEVENT);
  FrontEnd good(sim.event_port());
  ASSERT_TRUE(good.read_message(init, 10)) << "the client after a silent one was not greeted";
  EXPECT_EQ(msg_type(init), AM_VARNELINITEVENT);
  ASSERT_TRUE(good.ack());
  // A well-behaved client answers its run-info event at once too: the silent
  // one is dropped, not it.
  ASSERT_TRUE(good.read_message(init, 10)) << "the greeted client got no run-info event";
  EXPECT_EQ(msg_type(init), AM_VARNELRUNINFOEVENT);
  ASSERT_TRUE(good.ack());
  EXPECT_TRUE(closed_by_simulator(silent, 15)) << "the silent client was kept";
  const auto events = drain(good);
  const VarnelRun run = sim.finish(20);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "BOOT: Mote booting"), 3) << run.out;
  EXPECT_NE(run.out.find(" did not acknowledge its start-up event within 5 seconds"), std::string::npos)
      << run.out;
  bool booted = false;
  for (const auto& e : events) booted |= debug_text(e).rfind("BOOT: Mote booting", 0) == 0;
  EXPECT_TRUE(booted) << "the greeted client saw no boot";
}

// A command whose bytes come one every two seconds (each byte well inside
// any per-read limit) must not hold the command thread for longer than the
// limit on the whole command.
TEST(FrontEndStall, CommandTricklingInDoesNotStarveOtherClients) {
  const std::string reported = " did not arrive whole within 10 seconds";
  expect_others_served_despite({
      {"the header trickles",
       [](FrontEnd& fe, const std::atomic<bool>& stop) { trickle(fe, mote_count_query(), stop); },
       reported.c_str()},
      {"the payload trickles",
       [](FrontEnd& fe, const std::atomic<bool>& stop) {
         const std::vector<uint8_t> c = command(AM_RADIOMSGSENDCOMMAND, 0, 0, std::string(44, 'x').data(), 44);
         if (!fe.send_bytes(c.data(), GUI_MSG_HEADER_LENGTH)) return;
         trickle(fe, std::vector<uint8_t>(c.begin() + GUI_MSG_HEADER_LENGTH, c.end()), stop);
       },
       reported.c_str()},
  });
}

// A client that reads the reply to its query and never acknowledges it is
// closed after the limit; the others go on.
TEST(FrontEndStall, UnacknowledgedReplyClosesOnlyThatClient) {
  const auto never_acknowledge = [](std::vector<uint8_t> (*query_bytes)()) {
    return [query_bytes](FrontEnd& fe, const std::atomic<bool>&) {
      std::vector<uint8_t> reply;
      ASSERT_TRUE(send_command(fe, query_bytes()));
      ASSERT_TRUE(got_ack(fe, 10));
      ASSERT_TRUE(fe.read_message(reply, 10));  // and no acknowledgement
    };
  };
  const char* reported = " did not acknowledge its reply within 10 seconds";
  expect_others_served_despite({
      {"mote count", never_acknowledge(mote_count_query), reported},
      {"variable resolve", never_acknowledge(variable_resolve_query), reported},
  });
}

// Out of descriptors, a connection cannot be accepted: the simulator must
// close it, report the failure rarely instead of spinning on it, and go on
// serving the clients it has.
TEST(FrontEndStall, DescriptorExhaustionIsReportedRarelyAndClientsStayServed) {
  const std::string failure = "SIM: Could not accept a connection: ";
  for (const bool events_port : {false, true}) {
    SCOPED_TRACE(events_port ? "event port" : "command port");
    VarnelOptions o;
    o.env["DBG"] = "error";
    o.timeout_s = 30;
    VarnelProcess sim({"-l=1", "-t=3600", "2"}, o);
    FrontEnd served(sim.command_port());
    ASSERT_TRUE(served.connected());
    ASSERT_TRUE(answered(served, mote_count_query(), 10));
    const int limit = second_free_descriptor(sim.pid());
    ASSERT_GT(limit, 0);
    ASSERT_TRUE(limit_open_files(sim.pid(), static_cast<rlim_t>(limit))) << std::strerror(errno);

    // One more connection finds a descriptor, the next does not and is
    // closed at once. (Three at most: a fifth command client would be closed
    // for want of a slot.)
    std::vector<std::unique_ptr<FrontEnd>> clients;
    bool refused = false;
    while (!refused && clients.size() < 3) {
      clients.push_back(std::make_unique<FrontEnd>(events_port ? sim.event_port() : sim.command_port()));
      ASSERT_TRUE(clients.back()->connected());
      std::vector<uint8_t> init;
      if (events_port && clients.back()->read_message(init, 1)) clients.back()->ack();
      refused = closed_by_simulator(*clients.back(), 2);
    }
    EXPECT_TRUE(refused) << "the connection that found no descriptor was kept waiting";

    // A couple of seconds later the failure has been reported a few times
    // at most (an accept loop spinning on it reports it hundreds of thousands
    // of times a second).
    for (int i = 0; i < 20 && count_of(sim.out_so_far(), failure) <= 3; ++i) usleep(100000);
    ASSERT_LE(count_of(sim.out_so_far(), failure), 3);
    EXPECT_TRUE(answered(served, variable_resolve_query(), 10)) << "the connected client is no longer served";

    // Once descriptors are free again, newcomers are served. (A command
    // client's descriptor is freed as soon as it leaves; an event client's
    // only when the publisher next fails on it.)
    if (!events_port) {
      clients.clear();
      usleep(500000);
      FrontEnd newcomer(sim.command_port());
      EXPECT_TRUE(answered(newcomer, mote_count_query(), 10)) << "no newcomer is served after the shortage";
    }
    sim.interrupt();
    const VarnelRun run = sim.finish(10);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.timed_out);
    EXPECT_GE(count_of(run.out, failure), 1) << run.out;
    EXPECT_LE(count_of(run.out, failure), 3) << run.out;
  }
}
