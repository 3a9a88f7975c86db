// `lumetra record` against the real simulator: a whole -gui run lands in the
// file in the documented format (magic, version 2, then the messages as on
// the wire but for the debug messages and the run information, stored at
// their text's length, the start-up event first), and an existing file is
// never overwritten without --force. Against a stand-in for the event port:
// record and watch succeed only when the run sent its end-of-run event, and
// a recording the file cannot take whole stops at its last whole event.
//
// The file is read here with the protocol codec alone, byte for byte as
// docs/lumetra.md describes it, not with lumetra's own reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/files.h"
#include "tests/support/fake_event_port.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"
#include "tools/lumetra/lumetra_record.h"

namespace {

using test_files::Bytes;
using test_files::read_file;

// Reads the message at `at` of a version 2 recording as docs/lumetra.md
// describes it: the header, and for a debug message or the run information
// the stored text, zero bytes up to the event's size. False when it does not
// decode; `at` moves past it.
bool read_stored_message(const Bytes& file, size_t& at, GuiMsg& h, Bytes& payload) {
  if (decode_gui_header(file.data() + at, file.size() - at, h) != GUI_OK) return false;
  const size_t stored = h.payLoadLen;
  if (file.size() - at - GUI_MSG_HEADER_LENGTH < stored) return false;
  payload.assign(file.begin() + static_cast<long>(at + GUI_MSG_HEADER_LENGTH),
                 file.begin() + static_cast<long>(at + GUI_MSG_HEADER_LENGTH + stored));
  at += GUI_MSG_HEADER_LENGTH + stored;
  if (h.msgType == AM_DEBUGMSGEVENT || h.msgType == AM_VARNELRUNINFOEVENT) {
    const int size = gui_payload_size(h.msgType);
    if (stored > static_cast<size_t>(size)) return false;
    payload.resize(static_cast<size_t>(size), 0);
    h.payLoadLen = static_cast<uint16_t>(size);
  }
  return gui_check_payload_length(h) == GUI_OK;
}

int64_t ticks_of(const std::string& time) {
  int h = 0, m = 0, s = 0, frac = 0;
  EXPECT_EQ(std::sscanf(time.c_str(), "%d:%d:%d.%d", &h, &m, &s, &frac), 4) << time;
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + s) * 4000000 + frac / 25;
}

}  // namespace

TEST(LumetraRecord, WritesTheWholeRunOfASimulationFromItsStartUpEvent) {
  VarnelOptions o;
  o.env["DBG"] = "usr1";
  o.timeout_s = 120;
  VarnelProcess sim({"-gui", "-seed=3", "-b=0", "-t=5", "3"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/run.rec";
  const LumetraRun r = run_lumetra({"record", path}, sim);
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.status, 0) << s.err;

  std::smatch m;
  const std::regex summary(R"(^Recorded (\d+) events from (\S+) to (\S+) in (.+) \(end of simulation\)\.\n$)");
  ASSERT_TRUE(std::regex_match(r.out, m, summary)) << r.out;
  const size_t reported = std::stoul(m[1]);
  EXPECT_EQ(m[4], path);

  const Bytes file = read_file(path);
  ASSERT_GE(file.size(), 10u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 10), std::string("VARNELREC") + '\x02');
  size_t at = 10;
  size_t count = 0;
  size_t debug = 0;
  int64_t first = -1;
  int64_t last = -1;
  uint16_t last_type = 0;
  while (at < file.size()) {
    GuiMsg h{};
    Bytes payload;
    const size_t start = at;
    ASSERT_TRUE(read_stored_message(file, at, h, payload)) << "message at byte " << start;
    if (h.msgType == AM_DEBUGMSGEVENT) {
      DebugMsgEvent d{};
      ASSERT_EQ(gui_decode_payload(payload.data(), payload.size(), d), GUI_OK);
      EXPECT_EQ(at - start, GUI_MSG_HEADER_LENGTH + std::strlen(d.debugMessage))
          << "the debug message at byte " << start << " is stored at its text's length";
      ++debug;
    }
    if (count == 0) {
      ASSERT_EQ(h.msgType, AM_VARNELINITEVENT);
      VarnelInitEvent init{};
      ASSERT_EQ(gui_decode_payload(payload.data(), h.payLoadLen, init), GUI_OK);
      EXPECT_EQ(init.numMotes, 3);
      first = h.time;
    } else {
      EXPECT_NE(h.msgType, AM_VARNELINITEVENT) << "message " << count;
      EXPECT_GE(h.time, last) << "message " << count << " goes back in time";
    }
    if (h.msgType != AM_VARNELENDEVENT) {
      EXPECT_LT(h.moteID, 3) << "message " << count;
    }
    last = h.time;
    last_type = h.msgType;
    ++count;
  }
  EXPECT_EQ(at, file.size()) << "the file ends with a whole message";
  EXPECT_EQ(count, reported);
  EXPECT_GT(debug, 3u) << "the motes' debug messages are in the recording";
  EXPECT_EQ(ticks_of(m[2]), first);
  EXPECT_EQ(ticks_of(m[3]), last);
  // The end-of-run event comes last, at the time of the event that reached
  // the limit.
  EXPECT_EQ(last_type, AM_VARNELENDEVENT);
  EXPECT_GE(last, 5 * 4000000);
  EXPECT_LE(last, 5 * 4000000 + 40000);
}

TEST(LumetraRecord, NeverOverwritesAFileWithoutForce) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  VarnelProcess sim({"-gui", "-t=1", "1"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/old.rec";
  { std::ofstream(path) << "an older recording"; }

  const LumetraRun refused = run_lumetra({"record", path}, sim);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "lumetra: " + path + " already exists; add --force to overwrite it\n");
  const Bytes old = read_file(path);
  EXPECT_EQ(std::string(old.begin(), old.end()), "an older recording");

  // The refusal did not touch the simulator: its run is still all there.
  const LumetraRun forced = run_lumetra({"record", "--force", path}, sim);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(sim.finish(60).status, 0);
  const Bytes now = read_file(path);
  ASSERT_GE(now.size(), 10u + GUI_MSG_HEADER_LENGTH);
  EXPECT_EQ(std::string(now.begin(), now.begin() + 10), std::string("VARNELREC") + '\x02');
  GuiMsg h{};
  ASSERT_EQ(decode_gui_header(now.data() + 10, now.size() - 10, h), GUI_OK);
  EXPECT_EQ(h.msgType, AM_VARNELINITEVENT) << "the recording starts with the start-up event";
}

TEST(LumetraRecord, AFileThatCannotBeCreatedIsNamedBeforeAnyConnection) {
  // No simulator: the file is checked first, so its error is the one shown.
  const std::string path = "/nonexistent-dir/run.rec";
  const LumetraRun r = run_lumetra({"record", path}, 1, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lumetra: cannot create " + path + ": No such file or directory\n");
}

namespace {

constexpr int64_t kSecond = 4000000;

// Start-up, run information and three debug messages, one a second; then,
// as `end` says, the end-of-run event at 4 s or nothing (killed).
enum class Ending { TimeLimit, Interrupted, Killed, OlderSimulator };

std::vector<FakeEventPort::Message> run_script(Ending end) {
  std::vector<FakeEventPort::Message> m = {fake_start_up(3)};
  if (end != Ending::OlderSimulator) m.push_back(fake_run_info());
  for (int i = 1; i <= 3; ++i) m.push_back(fake_debug(static_cast<uint16_t>(i % 3), i * kSecond, "1: timer fired\n"));
  if (end == Ending::TimeLimit) m.push_back(fake_end(4 * kSecond, VARNEL_END_TIME_LIMIT));
  if (end == Ending::Interrupted) m.push_back(fake_end(4 * kSecond, VARNEL_END_INTERRUPTED));
  return m;
}

struct EndingCase {
  const char* what;
  Ending ending;
  int status;
  uint64_t events;
  const char* last;  // time of the last event
};

const EndingCase kEndings[] = {
    {"the run reached its time limit", Ending::TimeLimit, 0, 6, "0:0:4.00000000"},
    {"the simulator was interrupted", Ending::Interrupted, 0, 6, "0:0:4.00000000"},
    {"the simulator was killed", Ending::Killed, 1, 5, "0:0:3.00000000"},
    {"a simulator that sends no run information", Ending::OlderSimulator, 0, 4, "0:0:3.00000000"},
};

}  // namespace

TEST(LumetraRecord, SucceedsOnlyWhenTheRunSentItsEnd) {
  const std::string dir = make_temp_dir();
  for (const EndingCase& c : kEndings) {
    FakeEventPort sim(run_script(c.ending));
    const std::string path = dir + "/run" + std::to_string(static_cast<int>(c.ending)) + ".rec";
    const LumetraRun r = run_lumetra({"record", path}, 1, sim.port());
    EXPECT_EQ(sim.finish(), c.events) << c.what << ": every event was acknowledged";
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    const std::string kept = std::to_string(c.events) + " events from 0:0:0.00000000 to " + c.last;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(r.out, "Recorded " + kept + " in " + path + " (end of simulation).\n") << c.what;
    } else {
      EXPECT_EQ(r.err, "lumetra: the simulator stopped without ending its run (killed or crashed?); " + path +
                           " keeps " + kept + "\n")
          << c.what;
      EXPECT_EQ(r.out, "Recorded " + kept + " in " + path + " (simulator stopped).\n") << c.what;
    }
    // The recording keeps the end-of-run event, so its readers can tell too.
    lumetra::RecordReader reader(path);
    lumetra::EventMessage m;
    uint64_t n = 0;
    while (reader.next(m)) ++n;
    EXPECT_EQ(n, c.events) << c.what;
    EXPECT_EQ(reader.ended(), c.ending == Ending::TimeLimit || c.ending == Ending::Interrupted) << c.what;
  }
}

TEST(LumetraWatch, SucceedsOnlyWhenTheRunSentItsEnd) {
  for (const EndingCase& c : kEndings) {
    for (const bool json : {false, true}) {
      FakeEventPort sim(run_script(c.ending));
      std::vector<std::string> args = {"watch", "--debug"};
      if (json) args.push_back("--json");
      const LumetraRun r = run_lumetra(args, 1, sim.port());
      const std::string what = std::string(c.what) + (json ? ", --json" : "");
      EXPECT_EQ(sim.finish(), c.events) << what;
      EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
      const bool ended = c.status == 0;
      if (ended) {
        EXPECT_EQ(r.err, "") << what;
      } else {
        EXPECT_EQ(r.err, "lumetra: the simulator stopped without ending its run (killed or crashed?); watched " +
                             std::to_string(c.events) + " events from 0:0:0.00000000 to " + c.last + "\n")
            << what;
      }
      EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 4) << what << ": " << r.out;
      if (json) {
        const size_t at = r.out.rfind("{\"event\":\"end\"");
        ASSERT_NE(at, std::string::npos) << what << ": " << r.out;
        const std::string end = r.out.substr(at);
        EXPECT_NE(end.find(ended ? "\"reason\":\"end of simulation\"" : "\"reason\":\"simulator stopped\""),
                  std::string::npos)
            << what << ": " << end;
        EXPECT_NE(end.find(ended ? ",\"ended\":true}\n" : ",\"ended\":false}\n"), std::string::npos)
            << what << ": " << end;
        EXPECT_EQ(end.find('\n'), end.size() - 1) << what << ": the last line";
      } else {
        EXPECT_NE(r.out.find(ended ? "-- end of simulation after " : "-- simulator stopped after "), std::string::npos)
            << what << ": " << r.out;
      }
    }
  }
}

TEST(LumetraRecord, AFullFileKeepsEveryWholeEventAndFails) {
  // 200 debug messages of 100 characters: some 23 KB, in a file limited to
  // 4 blocks of 512 bytes (ulimit -f): the write that crosses the limit
  // fails with EFBIG, as one on a full disk fails with ENOSPC.
  std::vector<FakeEventPort::Message> script = {fake_start_up(3), fake_run_info()};
  const std::string text(99, 't');
  for (int i = 1; i <= 200; ++i) script.push_back(fake_debug(1, i * 1000, (text + "\n").c_str()));
  script.push_back(fake_end(201 * 1000, VARNEL_END_TIME_LIMIT));
  FakeEventPort sim(script);
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/full.rec";
  EnvChanges env;
  env["VARNEL_EVENT_PORT"] = std::to_string(sim.port());
  ChildProcess p("/bin/sh", {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", LUMETRA_BINARY, "record", path}, env, dir);
  const ProcessRun r = p.finish(60);
  sim.finish();
  ASSERT_EQ(r.status, 1) << r.err;

  // Every event in the file is whole, and the file ends after the last one.
  lumetra::RecordReader reader(path);
  lumetra::EventMessage m;
  uint64_t n = 0;
  int64_t last = 0;
  while (reader.next(m)) {
    ++n;
    last = m.header.time;
  }
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, script.size());
  EXPECT_LE(read_file(path).size(), 4u * 512);
  const std::string kept = std::to_string(n) + " events from 0:0:0.00000000 to " + lumetra::format_time(last);
  EXPECT_EQ(r.err, "lumetra: cannot write " + path + ": File too large; " + path + " keeps " + kept + "\n");
  EXPECT_EQ(r.out, "Recorded " + kept + " in " + path + " (write failed).\n");
}
