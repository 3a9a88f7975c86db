/*
 * Checks how a front end finds a component variable by name and reads its bytes. A lookup turns a
 * mote and a name into a 32-bit location and a size; a read then copies bytes from that location,
 * bounded by the variable it lies in. The tests compare both steps with the component records
 * themselves, and pin the names, their order and their locations. They also cover one mote's reset
 * beside another's untouched bytes, and pointers, which read as the location of what they point
 * to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/Route/MultiHopLEPSM.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/control/variable_resolution.h"
#include "system/NodeImage.h"
#include "system/TimerM.h"
#include "tests/support/sim_fixture.h"

namespace {
class VariableTest : public SimTest {
 protected:
  // The tests write directly to the records of motes 4 to 7, so these must be among the simulated
  // ones.
  int num_nodes() override { return 8; }
};

// Looks up a name that must exist. A failed lookup is reported but does not stop the test; the
// size is stored only when the caller asks for it.
uint32_t resolve(int mote, const char* name, uint32_t* size = nullptr) {
  uint32_t addr = 0;
  uint32_t s = 0;
  EXPECT_EQ(orlo_variable_resolve(mote, name, &addr, &s), 0) << name;
  if (size != nullptr) *size = s;
  return addr;
}
}  // namespace

// Each of the 91 names is looked up for three motes, which must give 273 different non-zero
// locations. An insert into the set that finds its value already there shows two variables sharing
// a location.
TEST_F(VariableTest, EveryNameResolvesToItsOwnLocationsPerMote) {
  ASSERT_EQ(orlo_variable_count(), 91u);
  std::set<std::string> names;
  std::set<uint32_t> locations;
  for (size_t i = 0; i < orlo_variable_count(); ++i) {
    const char* name = orlo_variable_name(i);
    names.insert(name);
    // Mote 999 lies outside the eight simulated motes and must still resolve to a location of its
    // own.
    for (int mote : {0, 1, 999}) {
      uint32_t size = 0;
      const uint32_t addr = resolve(mote, name, &size);
      EXPECT_NE(addr, 0u);
      EXPECT_TRUE(locations.insert(addr).second) << name << " mote " << mote;
      uint8_t value[256];
      // The length parameter is one byte wide and 0 asks for 256 bytes, hence the cap at 255. A
      // plain cast would turn a size of 256 into 0 and a size of 384 into 128, and the count would
      // no longer match.
      EXPECT_EQ(orlo_variable_read(addr, static_cast<uint8_t>(std::min<uint32_t>(size, 255)), value),
                std::min<uint32_t>(size, 255));
    }
  }
  EXPECT_EQ(names.size(), 91u);
}

// The front ends' names come from the image's component list, numbered in
// its order: the shipped image keeps every name and every location.
TEST_F(VariableTest, TheShippedImageKeepsItsNamesInTheirOrder) {
  // The position in this list also decides the location, so a name put in the middle moves every
  // variable after it.
  const char* const expected[] = {
    "QuorlM$sleeping", "QuorlM$focused", "QuorlM$rebroadcast_adc_packet", "QuorlM$gMsgBuffer",
    "QuorlM$gSensorData", "QuorlM$gfSendBusy", "QuorlM$timer_rate", "QuorlM$timer_ticks", "TimerM$mState",
    "TimerM$setIntervalFlag", "TimerM$mScale", "TimerM$mInterval", "TimerM$queue_head", "TimerM$queue_tail",
    "TimerM$queue_size", "TimerM$queue", "TimerM$interval_outstanding", "TimerM$mTimerList",
    "HPLClock$set_flag", "HPLClock$mscale", "HPLClock$nextScale", "HPLClock$minterval", "LedsM$ledsOn",
    "PhotoTempM$hardwareStatus", "PhotoTempM$photoSensor", "PhotoTempM$tempSensor",
    "PhotoTempM$waitingForSample", "ADCM$ReqPort", "ADCM$ReqVector", "ADCM$ContReqMask",
    "RandomLFSR$shiftReg", "RandomLFSR$initSeed", "RandomLFSR$mask", "AMPromiscuous$state",
    "AMPromiscuous$buffer", "AMPromiscuous$lastCount", "AMPromiscuous$counter",
    "AMPromiscuous$promiscuous_mode", "AMPromiscuous$crc_check", "KoruHighSpeedRadioM$state",
    "KoruHighSpeedRadioM$send_state", "KoruHighSpeedRadioM$tx_count", "KoruHighSpeedRadioM$calc_crc",
    "KoruHighSpeedRadioM$ack_count", "KoruHighSpeedRadioM$rec_count", "KoruHighSpeedRadioM$buffer",
    "KoruHighSpeedRadioM$rec_ptr", "KoruHighSpeedRadioM$send_ptr", "KoruHighSpeedRadioM$rx_count",
    "KoruHighSpeedRadioM$msg_length", "KoruHighSpeedRadioM$buf_head", "KoruHighSpeedRadioM$buf_end",
    "KoruHighSpeedRadioM$encoded_buffer", "KoruHighSpeedRadioM$enc_count", "SecDedEncoding$data1",
    "SecDedEncoding$data2", "SecDedEncoding$data3", "SecDedEncoding$state", "channelMonEvents",
    "ChannelMonC$CM_search", "ChannelMonC$CM_state", "ChannelMonC$CM_lastBit", "ChannelMonC$CM_startSymBits",
    "ChannelMonC$CM_waiting", "radioTimingEvents", "SpiByteFifoC$nextByte", "SpiByteFifoC$state",
    "SpiByteFifoC$spdr", "SpiByteFifoC$radioState", "BcastM$BcastSeqno", "BcastM$FwdBuffer",
    "BcastM$iFwdBufHead", "BcastM$iFwdBufTail", "QueuedSendM$msgqueue", "QueuedSendM$enqueue_next",
    "QueuedSendM$dequeue_next", "QueuedSendM$retransmit", "QueuedSendM$fQueueIdle",
    "MultiHopEngineM$FwdBuffers", "MultiHopEngineM$FwdBufList", "MultiHopEngineM$iFwdBufHead",
    "MultiHopEngineM$iFwdBufTail", "MultiHopLEPSM$routeMsg", "MultiHopLEPSM$gfSendRouteBusy",
    "MultiHopLEPSM$BaseStation", "MultiHopLEPSM$NeighborTbl", "MultiHopLEPSM$gpCurrentParent",
    "MultiHopLEPSM$gbCurrentHopCount", "MultiHopLEPSM$gCurrentSeqNo", "MultiHopLEPSM$gwEstTicks",
    "MultiHopLEPSM$gUpdateInterval",
  };
  ASSERT_EQ(orlo_variable_count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(orlo_variable_name(i), expected[i]) << i;
    // For mote 0, entry i lies at (i + 1) << 20: the first name at 0x100000, TimerM$mState with
    // index 8 at 0x900000. Starting from 1 keeps location 0 free to mean no variable.
    EXPECT_EQ(resolve(0, expected[i]), static_cast<uint32_t>(i + 1) << 20) << expected[i];
  }
}

// One registration gives a component's reset and its names: every variable
// of every component of the image reads back zero after its mote's reset,
// and those of the other motes keep their bytes.
TEST_F(VariableTest, AMotesResetClearsEveryVariableTheFrontEndsRead) {
  // Fills the variables of motes 4 and 5 with a pattern, so that a byte the reset misses shows up
  // as 0x5A.
  for (size_t c = 0; c < NodeImage::image.component_count; ++c) {
    const NodeImage::Component& comp = NodeImage::image.components[c];
    ASSERT_GT(comp.variable_count, 0u) << comp.component;
    for (int mote : {4, 5}) {
      // The records of a component form one untyped array, so a mote's record is found by its byte
      // offset, record_size times the mote number.
      auto* record = static_cast<unsigned char*>(comp.records) + comp.record_size * static_cast<size_t>(mote);
      for (size_t v = 0; v < comp.variable_count; ++v) {
        // The checking loop below skips the same kinds; a variable checked there but not filled
        // here would fail for mote 5.
        if (comp.variables[v].kind != NodeImage::VariableKind::Plain) continue;
        std::memset(record + comp.variables[v].offset, 0x5A, comp.variables[v].size);
      }
    }
  }
  // Only mote 4 is reset. Mote 5 is the control, which shows that the reset stays within one
  // mote's record.
  NodeImage::reset(4);
  for (size_t c = 0; c < NodeImage::image.component_count; ++c) {
    const NodeImage::Component& comp = NodeImage::image.components[c];
    for (size_t v = 0; v < comp.variable_count; ++v) {
      const NodeImage::Variable& var = comp.variables[v];
      if (var.kind != NodeImage::VariableKind::Plain) continue;
      const std::string name = var.name;
      // rfind with position 0 can match only at the start, so this tests for the component's name
      // and a dollar sign as a prefix.
      EXPECT_EQ(name.rfind(std::string(comp.component) + "$", 0), 0u) << name;
      uint8_t four[256];
      uint8_t five[256];
      // Of a variable larger than 255 bytes only the first 255 are compared.
      const auto n = static_cast<uint8_t>(std::min<size_t>(var.size, 255));
      ASSERT_EQ(orlo_variable_read(resolve(4, var.name), n, four), n) << name;
      ASSERT_EQ(orlo_variable_read(resolve(5, var.name), n, five), n) << name;
      for (size_t b = 0; b < n; ++b) {
        EXPECT_EQ(four[b], 0) << name << " byte " << b;
        EXPECT_EQ(five[b], 0x5A) << name << " byte " << b;
      }
    }
  }
}

TEST_F(VariableTest, SizesAndNamesThatDoNotResolve) {
  struct Case {
    const char* name;
    uint32_t size;
  };
  // Arrays resolve as a whole: FwdBuffers is 16 packets of 44 bytes, 704 in all, and FwdBufList is
  // 16 references of 4 bytes, 64 in all. A pointer counts as 4 bytes whatever its size on the
  // host, because it is shown as a location.
  const Case sizes[] = {{"TimerM$mTimerList", 48}, {"QueuedSendM$msgqueue", 384}, {"MultiHopEngineM$FwdBuffers", 704},
                        {"MultiHopEngineM$FwdBufList", 64}, {"MultiHopLEPSM$NeighborTbl", 256},
                        {"channelMonEvents", 4}, {"KoruHighSpeedRadioM$rec_ptr", 4}, {"BcastM$FwdBuffer", 176}};
  for (const auto& c : sizes) {
    uint32_t size = 0;
    resolve(7, c.name, &size);
    EXPECT_EQ(size, c.size) << c.name;
  }
  // Starts at 1, which is not the location of any variable, so that a failed lookup that stores
  // something is noticed. The names below differ from real ones in case, a missing part or a
  // trailing space.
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
  // The neighbouring mote gets a different value, so a read from the wrong record cannot pass.
  TimerM::vars[6].mTimerList[1].ticks = 0x0A0B0C0D;
  const uint32_t at7 = resolve(7, "TimerM$mTimerList");
  const uint32_t at6 = resolve(6, "TimerM$mTimerList");
  uint8_t value[256];
  ASSERT_EQ(orlo_variable_read(at7, 48, value), 48u);
  EXPECT_EQ(std::memcmp(value, TimerM::vars[7].mTimerList, 48), 0);
  ASSERT_EQ(orlo_variable_read(at6 + 16, 4, value), 4u);  // ticks of timer 1, byte by byte
  // The bytes come lowest first: 0x0A0B0C0D starts with 0x0D and ends with 0x0A.
  EXPECT_EQ(value[0], 0x0D);
  EXPECT_EQ(value[3], 0x0A);
  // Past the element: only the bytes that lie in it; no location, nothing.
  EXPECT_EQ(orlo_variable_read(at7 + 40, 20, value), 8u);
  // A length of 0 asks for 256 bytes, which is this whole table. The 384-byte message queue below
  // takes two reads: 256 bytes, then the remaining 128 from offset 256.
  EXPECT_EQ(orlo_variable_read(resolve(7, "MultiHopLEPSM$NeighborTbl"), 0, value), 256u);
  const uint32_t queue = resolve(7, "QueuedSendM$msgqueue");
  EXPECT_EQ(orlo_variable_read(queue, 0, value), 256u);
  EXPECT_EQ(orlo_variable_read(queue + 256, 128, value), 128u);
  // Neither value lies inside a variable, so nothing is copied and the count is 0.
  EXPECT_EQ(orlo_variable_read(0, 4, value), 0u);
  EXPECT_EQ(orlo_variable_read(0xFFFFFFFFu, 4, value), 0u);
}

TEST_F(VariableTest, ReferencesShowTheLocationOfWhatTheyName) {
  // The mote has to start first, since its start is what sets the pointers read below.
  orlo_start_mote(3);
  uint8_t value[256];
  // The radio's receive pointer names its own buffer; node 3's parent is none.
  ASSERT_EQ(orlo_variable_read(resolve(3, "KoruHighSpeedRadioM$rec_ptr"), 4, value), 4u);
  uint32_t ref = 0;
  std::memcpy(&ref, value, 4);
  EXPECT_EQ(ref, resolve(3, "KoruHighSpeedRadioM$buffer"));
  ASSERT_EQ(orlo_variable_read(resolve(3, "MultiHopLEPSM$gpCurrentParent"), 4, value), 4u);
  std::memcpy(&ref, value, 4);
  // A null pointer reads as location 0, which no variable has.
  EXPECT_EQ(ref, 0u);
  ASSERT_EQ(orlo_variable_read(resolve(3, "MultiHopEngineM$FwdBufList"), 64, value), 64u);
  // Entry 5 of the list sits at byte 20 and refers to packet 5, which begins 5 * 44 = 220 bytes
  // into FwdBuffers.
  std::memcpy(&ref, value + 4 * 5, 4);
  EXPECT_EQ(ref, resolve(3, "MultiHopEngineM$FwdBuffers") + 5 * 44);
  ASSERT_EQ(orlo_variable_read(resolve(3, "channelMonEvents"), 4, value), 4u);
  std::memcpy(&ref, value, 4);
  EXPECT_NE(ref, 0u);  // the channel monitor runs
}
