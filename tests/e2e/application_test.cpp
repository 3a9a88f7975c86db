// The sensing application of the real binary, watched through the event
// port: the motes' readings leaving node 0's serial port, and commands
// injected into one mote that flood the network and are obeyed everywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/Route/MultihopMsg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

namespace {

constexpr int64_t kSecond = 4000000;
constexpr int64_t kTimerTick = 3906;  // simulator ticks per timer tick

// The reading a type-17 record carries after its multi-hop header.
struct Reading {
  int64_t time;  // when node 0 handed it to its serial port
  uint8_t type;
  uint16_t value;
  uint16_t parent;
  uint16_t origin;
  KES_Msg record;
};

Reading reading_of(int64_t time, const KES_Msg& r) {
  KES_Msg m = r;
  const uint8_t* p = multihop::payload(&m);
  return {time, p[0], multihop::get16(p + 1), multihop::get16(p + 3), multihop::get16(p + 5), r};
}

struct Adc {
  int64_t time;
  uint16_t value;
};

// Everything the event port delivered in one run.
struct Watched {
  std::vector<Reading> serial;              // node 0's serial packets, decoded
  std::map<int, std::vector<Adc>> adc;      // per mote
  std::vector<std::pair<int, std::string>> debug;  // (mote, text)
  std::vector<int64_t> debug_time;
  int non_zero_serial = 0;  // serial packets of any other mote
};

class AppRun {
 public:
  AppRun(const std::string& dbg, int seconds) {
    VarnelOptions o;
    o.env["DBG"] = dbg;
    o.timeout_s = 60;
    const std::string topology = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
    sim_ = std::make_unique<VarnelProcess>(
        std::vector<std::string>{"-gui", "-rf=" + topology, "-seed=3", "-l=100000", "-t=" + std::to_string(seconds),
                                 "5"},
        o);
    cmd_ = std::make_unique<FrontEnd>(sim_->command_port());
  }
  bool connected() const { return cmd_->connected(); }
  // A flooded command injected into `mote` at `time`, as if over the radio:
  // sequence number, then the command type and its argument.
  bool inject(int mote, int64_t time, int16_t seqno, uint8_t cmd_type, uint32_t arg = 0) {
    KES_Msg m{};
    m.addr = KES_BCAST_ADDR;
    m.type = AM_QUORLCMDMSG;
    m.group = KES_DEFAULT_AM_GROUP;
    m.length = 7;
    auto* d = reinterpret_cast<uint8_t*>(m.data);
    d[0] = static_cast<uint8_t>(seqno);
    d[1] = static_cast<uint8_t>(static_cast<uint16_t>(seqno) >> 8);
    d[2] = cmd_type;
    for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(arg >> (8 * i));
    const auto c = command(AM_RADIOMSGSENDCOMMAND, static_cast<uint16_t>(mote), time, &m, sizeof m);
    uint8_t ack = 0;
    return cmd_->send_bytes(c.data(), c.size()) && cmd_->read_bytes(&ack, 1);
  }
  // Connects the event port (the simulation starts then) and collects every
  // event until the run ends.
  Watched watch(VarnelRun& run) {
    Watched w;
    FrontEnd fe(sim_->event_port());
    std::vector<uint8_t> m;
    for (size_t n = 1; fe.read_message(m, 30); ++n) {
      // Keep the simulator's standard output flowing: a full pipe would
      // stop the simulation.
      if (n % 256 == 0) (void)sim_->out_so_far();
      switch (msg_type(m)) {
        case AM_UARTMSGSENTEVENT:
          if (msg_mote(m) == 0) {
            w.serial.push_back(reading_of(msg_time(m), record_of(m)));
          } else {
            ++w.non_zero_serial;
          }
          break;
        case AM_ADCDATAREADYEVENT:
          w.adc[msg_mote(m)].push_back({msg_time(m), static_cast<uint16_t>(m[16] | (m[17] << 8))});
          break;
        case AM_DEBUGMSGEVENT:
          w.debug.emplace_back(msg_mote(m), reinterpret_cast<const char*>(m.data() + 14));
          w.debug_time.push_back(msg_time(m));
          break;
        default:
          break;
      }
      if (!fe.ack()) break;
    }
    run = sim_->finish(30);
    return w;
  }

 private:
  std::unique_ptr<VarnelProcess> sim_;
  std::unique_ptr<FrontEnd> cmd_;
};

// The routing tree that even_chain.nss allows: 1 and 2 hear node 0, 3 and
// 4 hear only node 2; node 0's own parent is its serial port.
const std::map<int, uint16_t> kParent = {{0, KES_UART_ADDR}, {1, 0}, {2, 0}, {3, 2}, {4, 2}};

std::vector<int64_t> delivery_times(const Watched& w, int origin, int64_t from, int64_t to) {
  std::vector<int64_t> t;
  for (const auto& r : w.serial) {
    if (r.origin == origin && r.time >= from && r.time < to) t.push_back(r.time);
  }
  return t;
}

std::vector<int64_t> adc_times(const Watched& w, int mote, int64_t from, int64_t to) {
  std::vector<int64_t> t;
  auto it = w.adc.find(mote);
  if (it == w.adc.end()) return t;
  for (const auto& a : it->second) {
    if (a.time >= from && a.time < to) t.push_back(a.time);
  }
  return t;
}

// Every gap is `interval` timer ticks, give or take `slack` simulator ticks.
void expect_gaps(const std::vector<int64_t>& t, int64_t interval, int64_t slack) {
  ASSERT_GE(t.size(), 2u);
  for (size_t i = 1; i < t.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "gap " << i << " ending at " << t[i]);
    EXPECT_NEAR(static_cast<double>(t[i] - t[i - 1]), static_cast<double>(interval * kTimerTick),
                static_cast<double>(slack));
  }
}

TEST(Application, ReadingsOfEveryMoteLeaveNodeZerosSerialPortWithOriginValueAndParent) {
  AppRun app("none", 200);
  ASSERT_TRUE(app.connected());
  VarnelRun run;
  const Watched w = app.watch(run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(w.non_zero_serial, 0);

  std::map<int, int> per_origin;
  for (const auto& r : w.serial) {
    SCOPED_TRACE(testing::Message() << "reading of mote " << r.origin << " at " << r.time);
    EXPECT_EQ(r.record.type, AM_QUORLMSG);
    EXPECT_EQ(r.record.addr, KES_UART_ADDR);
    EXPECT_EQ(r.record.length, 14);
    EXPECT_EQ(r.record.crc, 1);
    EXPECT_EQ(r.type, 0);  // a sensor reading
    EXPECT_EQ(multihop::originaddr(&r.record), r.origin);
    ASSERT_TRUE(kParent.count(r.origin)) << r.origin;
    EXPECT_EQ(r.parent, kParent.at(r.origin));
    // The value is the mote's latest conversion before the delivery.
    const auto it = w.adc.find(r.origin);
    ASSERT_NE(it, w.adc.end());
    const Adc* latest = nullptr;
    for (const auto& a : it->second) {
      if (a.time <= r.time) latest = &a;
    }
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(r.value, latest->value);
    EXPECT_LT(r.time - latest->time, kSecond);
    ++per_origin[r.origin];
  }
  for (int mote = 1; mote <= 4; ++mote) {
    EXPECT_GE(per_origin[mote], 3) << "readings of mote " << mote;
  }
}

TEST(Application, FloodedCommandsAreObeyedByEveryMote) {
  // A flood restarts every mote's sampling timer within a few packet times,
  // so from the wake-up on all motes sample in step. Motes 3 and 4 do not
  // hear each other: their readings then collide at mote 2 every time, and
  // so would a command flooded at a sampling instant. Later commands are
  // therefore injected halfway between two samples.
  constexpr int64_t kSleep = 170 * kSecond;
  constexpr int64_t kWake = 185 * kSecond;
  constexpr int64_t kRate = 206 * kSecond;             // 10.5 periods of 2048 ticks after the wake-up
  constexpr int64_t kFocus = 220 * kSecond + kSecond / 2;  // 11.4 periods of the new rate after it
  constexpr int64_t kEnd = 237 * kSecond;
  constexpr uint32_t kNewRate = 1300;
  constexpr int kFocused = 4;
  // Commands take a few packet times to flood; readings already queued may
  // still arrive a little later.
  constexpr int64_t kSettle = kSecond / 2;

  AppRun app("sounder", static_cast<int>(kEnd / kSecond));
  ASSERT_TRUE(app.connected());
  // Injected into mote 1, a leaf: the flood goes 1, 0, 2, then 3 and 4.
  ASSERT_TRUE(app.inject(1, kSleep, 1, 3));
  ASSERT_TRUE(app.inject(1, kWake, 2, 4));
  ASSERT_TRUE(app.inject(1, kRate, 3, 2, kNewRate));
  ASSERT_TRUE(app.inject(1, kFocus, 4, 5, kFocused));
  VarnelRun run;
  const Watched w = app.watch(run);
  EXPECT_EQ(run.status, 0) << run.err;

  for (int mote = 0; mote <= 4; ++mote) {
    SCOPED_TRACE(testing::Message() << "mote " << mote);
    if (mote > 0) {
      EXPECT_GE(delivery_times(w, mote, kSleep - 20 * kSecond, kSleep).size(), 3u) << "no tree before the sleep";
    }
    // Asleep: no mote samples, so no reading arrives.
    EXPECT_TRUE(adc_times(w, mote, kSleep + kSettle, kWake).empty());
    EXPECT_TRUE(delivery_times(w, mote, kSleep + kSettle, kWake).empty());
    // Awake again, at the initial 2048 ticks.
    const auto awake = adc_times(w, mote, kWake, kRate);
    ASSERT_GE(awake.size(), 8u);
    EXPECT_LT(awake[0] - kWake, 2048 * kTimerTick + kSettle);
    expect_gaps(awake, 2048, 3 * kTimerTick);
    // The new rate.
    expect_gaps(adc_times(w, mote, kRate + kSettle, kFocus), kNewRate, 3 * kTimerTick);
    // During the focus every mote samples at 1000 ticks.
    expect_gaps(adc_times(w, mote, kFocus + 2 * kSecond, kEnd), 1000, 3 * kTimerTick);
  }
  // Deliveries follow the sampling: mote 1's readings arrive about every
  // 2048 ticks after the wake-up. (Those of 3 and 4 collide at mote 2.)
  const auto delivered = delivery_times(w, 1, kWake, kRate);
  ASSERT_GE(delivered.size(), 8u);
  expect_gaps(delivered, 2048, kSecond / 10);
  EXPECT_GE(delivery_times(w, 0, kWake, kRate).size(), 8u);
  EXPECT_GE(delivery_times(w, 2, kWake, kRate).size(), 8u);

  // The focused mote chirps: its sounder runs for one sampling period in
  // ten (a stop may come first, at the tick after a multiple of ten).
  std::vector<std::pair<int64_t, std::string>> sounder;
  for (size_t i = 0; i < w.debug.size(); ++i) {
    const auto& [mote, text] = w.debug[i];
    if (text.find("SOUNDER") == std::string::npos) continue;
    EXPECT_EQ(mote, kFocused) << text;
    EXPECT_GT(w.debug_time[i], kFocus);
    sounder.emplace_back(w.debug_time[i], text);
  }
  size_t start = 0;
  while (start < sounder.size() && sounder[start].second != "SOUNDER started.\n") ++start;
  ASSERT_LT(start + 1, sounder.size()) << "no chirp";
  EXPECT_LT(sounder[start].first, kFocus + 11 * 1000 * kTimerTick);
  EXPECT_EQ(sounder[start + 1].second, "SOUNDER stopped.\n");
  EXPECT_NEAR(static_cast<double>(sounder[start + 1].first - sounder[start].first), 1000.0 * kTimerTick,
              3.0 * kTimerTick);
  EXPECT_NE(run.out.find("4: SOUNDER started.\n"), std::string::npos);
}

}  // namespace
