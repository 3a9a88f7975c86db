/*
 * Checks debug output from the DBG variable through to the printed line. dbg_init turns the
 * variable into a mode mask, and dbg and dbg_clear test that mask before sending text to standard
 * output and, if one is installed and listening, to a front end. The front-end tests install
 * test_frontend, which keeps only the last text it received in sunk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "tests/support/sim_fixture.h"

namespace {

std::string time_text(int64_t t, int len = 128) {
  char buf[128];
  printOtherTime(buf, len, t);
  return buf;
}

// The front-end functions below capture nothing, so what they share with the tests lives at
// namespace scope and carries over from one test to the next.
std::string sunk;
bool sink_wanted = true;
const dbg_frontend_t test_frontend = {[] { return sink_wanted; }, [](const char* text) { sunk = text; }};

class DbgTest : public SimTest {};

// Mask after dbg_init with the DBG variable set to `value` (nullptr: unset),
// and what went to standard error.
std::pair<KES_dbg_mode, std::string> init_with(const char* value) {
  if (value != nullptr) {
    setenv("DBG", value, 1);
  } else {
    unsetenv("DBG");
  }
  ::testing::internal::CaptureStderr();
  dbg_init();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Removed again so that a later dbg_init in this process does not pick up the value.
  unsetenv("DBG");
  return {dbg_modes.load(), err};
}

}  // namespace

TEST(DbgTime, FormatsHoursMinutesSecondsAndTenNanosecondUnits) {
  EXPECT_EQ(time_text(0), "0:0:0.00000000");
  // One tick is 250 ns, or 25 units of 10 ns: 4000001 ticks are one second and one tick, giving
  // the fraction 00000025.
  EXPECT_EQ(time_text(4000001), "0:0:1.00000025");
  EXPECT_EQ(time_text(3601LL * 4000000), "1:0:1.00000000");
  EXPECT_EQ(time_text(24LL * 3600 * 4000000), "24:0:0.00000000");
  EXPECT_EQ(time_text(61LL * 4000000 + 3999999), "0:1:1.99999975");
  EXPECT_EQ(time_text(4000001, 5), "0:0:");  // cut like snprintf
}

TEST_F(DbgTest, DbgVariableSelectsModes) {
  struct Case {
    const char* value;
    KES_dbg_mode mask;
    const char* err;
  };
  // Unset means every mode, while an empty value means none. Naming a mode also switches on
  // DBG_ERROR, and a minus removes DBG_ERROR together with the mode, as "all,-radio" shows. Names
  // are case-sensitive, and the warning quotes an unknown name without its minus.
  const Case cases[] = {
      {nullptr, DBG_ALL, ""},
      {"boot", DBG_BOOT | DBG_ERROR, ""},
      {"boot,clock", DBG_BOOT | DBG_CLOCK | DBG_ERROR, ""},
      {"all,-radio", DBG_ALL & ~(DBG_RADIO | DBG_ERROR), ""},
      {"", DBG_NONE, ""},
      {",,boot,,", DBG_BOOT | DBG_ERROR, ""},
      {"Boot", DBG_NONE, "Warning: Unknown debug option: \"Boot\"\n"},
      {"-Boot", DBG_NONE, "Warning: Unknown debug option: \"Boot\"\n"},
      {"-none", DBG_NONE, ""},
      {"error", DBG_ERROR, ""},
      {"simmem,usr3", DBG_MEM | DBG_USR3 | DBG_ERROR, ""},
  };
  for (const auto& c : cases) {
    auto [mask, err] = init_with(c.value);
    EXPECT_EQ(mask, c.mask) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(err, c.err) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(DbgTest, OverlongDbgValueIsCutWithAWarning) {
  // Sixty copies of "boot," make 300 characters. The cut at 255 falls after exactly 51 copies, so
  // no partial name is left to be reported as unknown.
  std::string value;
  while (value.size() < 300) value += "boot,";
  value += "clock";  // beyond the cut: not applied
  auto [mask, err] = init_with(value.c_str());
  EXPECT_EQ(mask, DBG_BOOT | DBG_ERROR);
  EXPECT_NE(err.find("only its first 255 are used"), std::string::npos) << err;
}

TEST_F(DbgTest, PrefixIsTheCurrentNodeAndClearHasNone) {
  dbg_set(DBG_BOOT | DBG_ERROR);
  kes_state.current_node = 7;
  StdoutCapture cap;
  dbg(DBG_BOOT, "x\n");
  // One active mode among those given is enough: DBG_SIM is off here, but DBG_BOOT is on.
  dbg_clear(DBG_SIM | DBG_BOOT, "y%d\n", 2);
  dbg(DBG_CLOCK, "not shown\n");
  EXPECT_EQ(cap.take(), "7: x\ny2\n");
}

TEST_F(DbgTest, ArgumentsOfInactiveMessagesAreNotEvaluated) {
  dbg_set(DBG_BOOT);
  int evaluated = 0;
  // A plain function call would have to evaluate ++evaluated first, so the mode test must come
  // before the arguments are touched.
  dbg(DBG_CLOCK, "%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

TEST_F(DbgTest, FrontEndGetsMessagesCutTo511AndNeverSimMessages) {
  dbg_set(DBG_ALL);
  dbg_frontend = &test_frontend;
  const std::string long_text(600, 'q');
  StdoutCapture cap;
  dbg(DBG_USR1, "%s", long_text.c_str());
  // The front end gets the text without the "0: " prefix and cut to 511 characters, while standard
  // output gets all 600.
  EXPECT_EQ(sunk, std::string(511, 'q'));
  EXPECT_EQ(cap.take(), "0: " + long_text);
  sunk.clear();
  dbg_clear(DBG_SIM | DBG_BOOT, "sim\n");
  EXPECT_EQ(sunk, "");
  sink_wanted = false;  // nobody listens: nothing is formatted for the front end
  dbg(DBG_USR1, "unheard\n");
  EXPECT_EQ(sunk, "");
  // Restored because the flag outlives this test and the others rely on a listening front end.
  sink_wanted = true;
}

TEST_F(DbgTest, NodbgoutKeepsMessagesOffStdoutOnly) {
  dbg_set(DBG_ALL);
  dbg_frontend = &test_frontend;
  dbg_suppress_stdout = true;
  StdoutCapture cap;
  dbg(DBG_BOOT, "to front end\n");
  dbg(DBG_SIM, "nowhere\n");
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(sunk, "to front end\n");
}

TEST_F(DbgTest, MessagesOfFrontEndThreadsGoOnlyToStdout) {
  dbg_set(DBG_ALL);
  dbg_frontend = &test_frontend;
  sunk.clear();
  kes_set_current_node(4);
  StdoutCapture cap;
  std::thread([] {
    kes_on_helper_thread = true;
    dbg(DBG_ERROR, "refused\n");
    dbg_clear(DBG_USR1, "cleared\n");
  }).join();
  // The thread has been joined, so both lines are complete. The prefix 4 was set on the main
  // thread and is seen from the helper.
  const std::string out = cap.take();
  EXPECT_EQ(sunk, "");
  EXPECT_EQ(out, "4: refused\ncleared\n");
}

TEST(DbgHelp, ListsEveryModeName) {
  StdoutCapture cap;
  dbg_help();
  const std::string out = cap.take();
  EXPECT_EQ(out.rfind("Known dbg modes: all, boot, clock, ", 0), 0u) << out;
  EXPECT_NE(out.find(", usr3, temp, error, none\n"), std::string::npos) << out;
}
