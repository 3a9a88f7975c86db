// `lumetra record` against the real simulator: a whole -gui run lands in the
// file in the documented format (magic, version, then the messages as on the
// wire, the start-up event first), and an existing file is never overwritten
// without --force.
//
// The file is read here with the protocol codec alone, byte for byte as the
// README describes it, not with lumetra's own reader.
#include <gtest/gtest.h>

#include <unistd.h>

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
  EXPECT_EQ(std::string(file.begin(), file.begin() + 10), std::string("VARNELREC") + '\x01');
  size_t at = 10;
  size_t count = 0;
  int64_t first = -1;
  int64_t last = -1;
  uint16_t last_type = 0;
  while (at < file.size()) {
    GuiMsg h{};
    const uint8_t* payload = nullptr;
    ASSERT_EQ(decode_gui_message(file.data() + at, file.size() - at, h, payload), GUI_OK) << "message at byte " << at;
    if (count == 0) {
      ASSERT_EQ(h.msgType, AM_VARNELINITEVENT);
      VarnelInitEvent init{};
      ASSERT_EQ(gui_decode_payload(payload, h.payLoadLen, init), GUI_OK);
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
    at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
    ++count;
  }
  EXPECT_EQ(at, file.size()) << "the file ends with a whole message";
  EXPECT_EQ(count, reported);
  EXPECT_GT(count, 3u) << "the motes' debug messages are in the recording";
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
  EXPECT_EQ(std::string(now.begin(), now.begin() + 10), std::string("VARNELREC") + '\x01');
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
