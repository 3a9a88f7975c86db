#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/Route/MultiHopLEPSM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/control/variable_resolution.h"
#include "system/TimerM.h"
#include "tests/support/sim_fixture.h"

namespace {
class VariableTest : public SimTest {
 protected:
  int num_nodes() override { return 8; }
};

uint32_t resolve(int mote, const char* name, uint32_t* size = nullptr) {
  uint32_t addr = 0;
  uint32_t s = 0;
  EXPECT_EQ(orlo_variable_resolve(mote, name, &addr, &s), 0) << name;
  if (size != nullptr) *size = s;
  return addr;
}
}  // namespace

TEST_F(VariableTest, EveryNameResolvesToItsOwnLocationsPerMote) {
  ASSERT_EQ(orlo_variable_count(), 91u);
  std::set<std::string> names;
  std::set<uint32_t> locations;
  for (size_t i = 0; i < orlo_variable_count(); ++i) {
    const char* name = orlo_variable_name(i);
    names.insert(name);
    for (int mote : {0, 1, 999}) {
      uint32_t size = 0;
      const uint32_t addr = resolve(mote, name, &size);
      EXPECT_NE(addr, 0u);
      EXPECT_TRUE(locations.insert(addr).second) << name << " mote " << mote;
      uint8_t value[256];
      EXPECT_EQ(orlo_variable_read(addr, static_cast<uint8_t>(std::min<uint32_t>(size, 255)), value),
                std::min<uint32_t>(size, 255));
    }
  }
  EXPECT_EQ(names.size(), 91u);
}

TEST_F(VariableTest, SizesAndNamesThatDoNotResolve) {
  struct Case {
    const char* name;
    uint32_t size;
  };
  const Case sizes[] = {{"TimerM$mTimerList", 48}, {"QueuedSendM$msgqueue", 384}, {"MultiHopEngineM$FwdBuffers", 704},
                        {"MultiHopEngineM$FwdBufList", 64}, {"MultiHopLEPSM$NeighborTbl", 256},
                        {"channelMonEvents", 4}, {"KoruHighSpeedRadioM$rec_ptr", 4}, {"BcastM$FwdBuffer", 176}};
  for (const auto& c : sizes) {
    uint32_t size = 0;
    resolve(7, c.name, &size);
    EXPECT_EQ(size, c.size) << c.name;
  }
  uint32_t addr = 1;
  uint32_t size = 1;
  for (const char* bad : {"timerm$mstate", "TimerM$", "TimerM$mState ", "", "photoIsNext", "PhotoTempM$photoIsNext"}) {
    EXPECT_EQ(orlo_variable_resolve(7, bad, &addr, &size), -1) << bad;
  }
  EXPECT_EQ(addr, 1u);  // nothing stored
}

TEST_F(VariableTest, ReadsReturnTheMotesOwnBytesAndStopAtTheElement) {
  kes_set_current_node(7);
  TimerM::vars[7].mTimerList[1].ticks = 0x01020304;
  TimerM::vars[6].mTimerList[1].ticks = 0x0A0B0C0D;
  const uint32_t at7 = resolve(7, "TimerM$mTimerList");
  const uint32_t at6 = resolve(6, "TimerM$mTimerList");
  uint8_t value[256];
  ASSERT_EQ(orlo_variable_read(at7, 48, value), 48u);
  EXPECT_EQ(std::memcmp(value, TimerM::vars[7].mTimerList, 48), 0);
  ASSERT_EQ(orlo_variable_read(at6 + 16, 4, value), 4u);  // ticks of timer 1, byte by byte
  EXPECT_EQ(value[0], 0x0D);
  EXPECT_EQ(value[3], 0x0A);
  // Past the element: only the bytes that lie in it; no location, nothing.
  EXPECT_EQ(orlo_variable_read(at7 + 40, 20, value), 8u);
  EXPECT_EQ(orlo_variable_read(resolve(7, "MultiHopLEPSM$NeighborTbl"), 0, value), 256u);
  const uint32_t queue = resolve(7, "QueuedSendM$msgqueue");
  EXPECT_EQ(orlo_variable_read(queue, 0, value), 256u);
  EXPECT_EQ(orlo_variable_read(queue + 256, 128, value), 128u);
  EXPECT_EQ(orlo_variable_read(0, 4, value), 0u);
  EXPECT_EQ(orlo_variable_read(0xFFFFFFFFu, 4, value), 0u);
}

TEST_F(VariableTest, ReferencesShowTheLocationOfWhatTheyName) {
  orlo_start_mote(3);
  uint8_t value[256];
  // The radio's receive pointer names its own buffer; node 3's parent is none.
  ASSERT_EQ(orlo_variable_read(resolve(3, "KoruHighSpeedRadioM$rec_ptr"), 4, value), 4u);
  uint32_t ref = 0;
  std::memcpy(&ref, value, 4);
  EXPECT_EQ(ref, resolve(3, "KoruHighSpeedRadioM$buffer"));
  ASSERT_EQ(orlo_variable_read(resolve(3, "MultiHopLEPSM$gpCurrentParent"), 4, value), 4u);
  std::memcpy(&ref, value, 4);
  EXPECT_EQ(ref, 0u);
  ASSERT_EQ(orlo_variable_read(resolve(3, "MultiHopEngineM$FwdBufList"), 64, value), 64u);
  std::memcpy(&ref, value + 4 * 5, 4);
  EXPECT_EQ(ref, resolve(3, "MultiHopEngineM$FwdBuffers") + 5 * 44);
  ASSERT_EQ(orlo_variable_read(resolve(3, "channelMonEvents"), 4, value), 4u);
  std::memcpy(&ref, value, 4);
  EXPECT_NE(ref, 0u);  // the channel monitor runs
}
