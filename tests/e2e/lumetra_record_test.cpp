// `lumetra record` against the real simulator: a whole -gui run lands in the
// file in the documented format (magic, version 2, then the messages as on
// the wire but for the debug messages and the run information, stored at
// their text's length, the start-up event first), and an existing file is
// never overwritten without --force.
//
// The file is read here with the protocol codec alone, byte for byte as the
// README describes it, not with lumetra's own reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/pc/external_comm/GuiMsg.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads the message at `at` of a version 2 recording as the README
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
    EXPECT_LT(h.moteID, 3) << "message " << count;
    last = h.time;
    ++count;
  }
  EXPECT_EQ(at, file.size()) << "the file ends with a whole message";
  EXPECT_EQ(count, reported);
  EXPECT_GT(debug, 3u) << "the motes' debug messages are in the recording";
  EXPECT_EQ(ticks_of(m[2]), first);
  EXPECT_EQ(ticks_of(m[3]), last);
  EXPECT_LE(last, 5 * 4000000);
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
