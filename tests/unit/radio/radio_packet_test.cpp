// Whole packets over the bit-level channel: frames, CRC, acknowledgements,
// lossy links and stale hardware events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/sim_main.h"
#include "system/SecDedEncoding.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/run_varnel.h"

namespace {

struct Received {
  int mote;
  int64_t time;
  KES_Msg msg;
};
std::vector<Received> received;
std::vector<std::pair<int, int64_t>> sent_done;

// Stores a copy of the message, because the same buffer goes straight back to the radio as the
// return value.
KES_MsgPtr on_receive(KES_MsgPtr m) {
  received.push_back({kes_state.current_node, kes_state.kes_time, *m});
  return m;
}
result_t on_send_done(KES_MsgPtr, result_t) {
  sent_done.emplace_back(kes_state.current_node, kes_state.kes_time);
  return SUCCESS;
}

// Each data byte differs from its neighbours (0x30, 0x31, ...), so a shifted or swapped byte shows
// in a memcmp. crc and ack start at 0, so a 1 found in them later was set by the radio. length is
// not checked here and must fit in data.
KES_Msg packet(uint16_t addr, uint8_t length) {
  KES_Msg m{};
  m.addr = addr;
  m.type = 17;
  m.group = 125;
  m.length = length;
  for (int i = 0; i < length; ++i) m.data[i] = static_cast<int8_t>(0x30 + i);
  return m;
}

class RadioTest : public SimTest {
 protected:
  int num_nodes() override { return 3; }
  // The result vectors are file-level and survive from test to test, so they are emptied here. A
  // test that runs several cases calls this again between them.
  void SetUp() override {
    SimTest::SetUp();
    rfm_reset_for_tests();
    received.clear();
    sent_done.clear();
    KoruHighSpeedRadioM::Radio_receive_wiring = on_receive;
    KoruHighSpeedRadioM::Radio_sendDone_wiring = on_send_done;
  }
  // Control_init works on the current mote, so each one is switched on and selected first. Motes
  // left out of the list are not started. A failed ASSERT leaves only this helper, not the calling
  // test.
  void use_model(rfm_model* model, const std::vector<int>& motes) {
    kes_state.rfm = model;
    model->init();
    for (int m : motes) {
      kes_state.moteOn[m] = true;
      kes_set_current_node(m);
      ASSERT_EQ(KoruHighSpeedRadioM::Control_init(), SUCCESS);
    }
  }
  // Sends `msg` from `mote`; returns the time the transmission began.
  int64_t send_and_run(int mote, KES_Msg& msg, int64_t run_for = 400000) {
    kes_set_current_node(mote);
    EXPECT_EQ(KoruHighSpeedRadioM::Send_send(&msg), SUCCESS);
    EXPECT_EQ(KoruHighSpeedRadioM::Send_send(&msg), FAIL);  // one outstanding send
    // Stays -1 if the mote is never seen in TRANSMITTING_START. The state is looked at after each
    // step, so the time is that of the event that brought the change. msg has to live through the
    // whole loop, since the radio writes ack into it.
    int64_t started = -1;
    const int64_t end = kes_state.kes_time + run_for;
    while (kes_state.kes_time < end && sim_step()) {
      if (started < 0 && KoruHighSpeedRadioM::vars[mote].state == KoruHighSpeedRadioM::TRANSMITTING_START) {
        started = kes_state.kes_time;
      }
    }
    return started;
  }
};

// A connectivity file of its own under the temporary folder (parallel runs
// of the suite never share one), removed at the end of the scope.
class LossyFile {
 public:
  explicit LossyFile(const std::string& text) {
    // mkstemp writes the chosen name over the XXXXXX, hence a writable string.
    std::string name = make_temp_dir() + "/varnel-links-XXXXXX";
    const int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0) << name;
    // path_ stays empty on failure, which tells the destructor that there is nothing to remove.
    if (fd < 0) return;
    path_ = name;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~LossyFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // A copy would remove the same file a second time, or while the other object still needs it.
  LossyFile(const LossyFile&) = delete;
  LossyFile& operator=(const LossyFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace

TEST(RadioCrc, IsTheSixteenBitCcittFormWithInitialZero) {
  // The nine digits are the customary CRC check input. A start value of 0xFFFF would give 0x29B1
  // with the same polynomial, so the result pins the start value too.
  uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = add_crc_byte(static_cast<uint8_t>(c), crc);
  EXPECT_EQ(crc, 0x31C3);
}

TEST_F(RadioTest, PacketToANeighbourArrivesIntactAndIsAcknowledged) {
  use_model(create_simple_model(), {0, 1});
  KES_Msg msg = packet(1, 6);
  const int64_t started = send_and_run(0, msg);
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received[0];
  EXPECT_EQ(r.mote, 1);
  EXPECT_EQ(r.msg.crc, 1);
  // Five header bytes (addr, type, group, length) and six data bytes. crc is left out because on
  // the receiving side it holds the verdict, 1 for a good packet.
  EXPECT_EQ(std::memcmp(&r.msg, &msg, 5 + 6), 0) << "header or data changed";
  EXPECT_EQ(msg.ack, 1);
  ASSERT_EQ(sent_done.size(), 1u);
  EXPECT_EQ(sent_done[0].first, 0);
  // The frame (start symbol, 13 coded bytes, pulse) and then the handshake.
  const int64_t frame = (12 + 3 * (6 + 7) + 2) * 800;
  // Here frame is (12 + 39 + 2) * 800 = 42400: six data bytes plus seven of header and CRC, each
  // sent as three, at 800 time units a byte. The handshake may add up to six byte times, so 47200
  // is the latest end.
  EXPECT_GE(sent_done[0].second - started, frame);
  EXPECT_LE(sent_done[0].second - started, frame + 6 * 800);
  EXPECT_GT(sent_done[0].second, r.time - 800);
}

TEST_F(RadioTest, FullFrameOccupiesTheChannelFor122Bytes) {
  use_model(create_simple_model(), {0, 1});
  KES_Msg msg = packet(1, 29);
  const int64_t started = send_and_run(0, msg);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::memcmp(&received[0].msg, &msg, 34), 0);
  EXPECT_EQ(msg.ack, 1);
  // 5 + 29 + 2 = 36 body bytes become 108 coded ones; with 12 before and 2 after that makes 122,
  // and 122 * 800 = 97600.
  EXPECT_GE(sent_done.at(0).second - started, 97600);
  EXPECT_LE(sent_done.at(0).second - started, 97600 + 6 * 800);
}

TEST_F(RadioTest, PacketForAnotherMoteIsReceivedButNotAcknowledged) {
  use_model(create_simple_model(), {0, 1});  // mote 2 is off: out of range
  KES_Msg msg = packet(2, 6);
  send_and_run(0, msg);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].mote, 1);
  EXPECT_EQ(received[0].msg.crc, 1);
  // The address decides only the acknowledgement: mote 1 still passes the packet up, and the
  // sender still finishes its send without an answer.
  EXPECT_EQ(msg.ack, 0);
  EXPECT_EQ(sent_done.size(), 1u);
}

TEST_F(RadioTest, BroadcastIsAcknowledgedByEveryReceiver) {
  use_model(create_simple_model(), {0, 1, 2});
  KES_Msg msg = packet(KES_BCAST_ADDR, 0);
  send_and_run(0, msg);
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) EXPECT_EQ(r.msg.crc, 1);
  // ack is a flag and not a count: it is 1 for two receivers as for one.
  EXPECT_EQ(msg.ack, 1);
}

TEST_F(RadioTest, LossyLinksDeliverExactlyOrAlwaysInvertedBits) {
  struct Case {
    const char* links;
    int received_ok;  // packets passed up with a good CRC
    uint8_t ack;
  };
  const Case cases[] = {
      {"0:1:0.0\n1:0:0.0\n", 1, 1},
      {"0:1:1.0\n1:0:0.0\n", 0, 0},  // every bit inverted: no start symbol is ever found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    // Clears what the previous case left in received and sent_done, and resets the radio model
    // before the next file is loaded.
    SetUp();
    const LossyFile links(c.links);
    // The file is read by init inside use_model, so links must still be in scope here.
    use_model(create_lossy_model(links.path()), {0, 1});
    KES_Msg msg = packet(1, 4);
    send_and_run(0, msg);
    int ok = 0;
    for (const auto& r : received) ok += r.msg.crc == 1;
    EXPECT_EQ(ok, c.received_ok);
    EXPECT_EQ(msg.ack, c.ack);
    EXPECT_EQ(sent_done.size(), 1u);
  }
}

TEST_F(RadioTest, NoisyLinkIsCaughtByTheCrc) {
  const LossyFile links("0:1:0.02\n1:0:0.0\n");
  use_model(create_lossy_model(links.path()), {0, 1});
  // A fixed seed makes the same bits flip on every run. At a loss of 0.02 a coded byte survives
  // with probability about 0.976, so a 36-byte body does with 0.976^36, about 0.42, and twenty
  // packets should include damaged ones.
  sim_srand(5);
  int good = 0;
  int bad = 0;
  for (int i = 0; i < 20; ++i) {
    // Without this, packets of earlier rounds would be counted again.
    received.clear();
    KES_Msg msg = packet(1, 29);
    send_and_run(0, msg, 2000000);
    for (const auto& r : received) {
      const bool intact = std::memcmp(&r.msg, &msg, 34) == 0;
      if (r.msg.crc == 1) {
        EXPECT_TRUE(intact) << "a corrupted packet passed the CRC";
        ++good;
      } else {
        ++bad;
      }
    }
  }
  EXPECT_GT(bad, 0);
}

TEST_F(RadioTest, StaleEventsAreDiscardedWithTheirMessages) {
  use_model(create_simple_model(), {0, 1});
  // The discards are visible only in the debug output, so the radio messages must be on and the
  // capture running before the packet is sent.
  dbg_set(DBG_RADIO);
  KES_Msg msg = packet(1, 0);
  StdoutCapture cap;
  send_and_run(0, msg);
  const std::string out = cap.take();
  // The searched texts stop before the time, so the test does not depend on exact event times.
  EXPECT_NE(out.find("RADIO: invalid radio timing event for mote 1 at "), std::string::npos);
  EXPECT_NE(out.find("RADIO: invalid Spi Byte event for mote 0 at "), std::string::npos);
  EXPECT_NE(out.find("RADIO: Spi Byte event ending for mote 1 at "), std::string::npos);
  EXPECT_NE(out.find("RADIO: radio timing event handled for mote 1 at "), std::string::npos);
}
