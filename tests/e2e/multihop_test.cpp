// A multi-hop network of the real binary, watched through the event port:
// the routing tree that the motes' route updates advertise, and a data packet
// from two hops away leaving node 0 through its serial port.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/Route/MultihopMsg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/protocol_client.h"

TEST(MultiHop, TreeFormsAndDataFromTwoHopsAwayLeavesNodeZerosSerialPort) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  const std::string topology = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
  VarnelProcess sim({"-gui", "-rf=" + topology, "-seed=3", "-l=100000", "-t=320", "5"}, o);
  FrontEnd cmd(sim.command_port());
  ASSERT_TRUE(cmd.connected());

  // Mote 4's own data packet, handed to its radio receive path at 300 s:
  // the multi-hop engine sends it towards node 0.
  KES_Msg data{};
  data.addr = 4;
  data.type = AM_QUORLMSG;
  data.length = MULTIHOP_HEADER_LENGTH + 2;
  multihop::set_sourceaddr(&data, 4);
  multihop::set_originaddr(&data, 4);
  multihop::set_hopcount(&data, 255);
  multihop::payload(&data)[0] = 0xBE;
  multihop::payload(&data)[1] = 0xEF;
  const auto inject = command(AM_RADIOMSGSENDCOMMAND, 4, 300 * 4000000LL, &data, sizeof data);
  ASSERT_TRUE(cmd.send_bytes(inject.data(), inject.size()));
  uint8_t ack = 0;
  ASSERT_TRUE(cmd.read_bytes(&ack, 1));

  FrontEnd fe(sim.event_port());
  ASSERT_TRUE(fe.connected());
  std::map<int, std::pair<uint16_t, uint8_t>> advertised;  // mote -> (parent, hop count), last seen
  std::vector<KES_Msg> serial;
  std::vector<uint8_t> m;
  while (fe.read_message(m, 60)) {
    if (msg_type(m) == AM_RADIOMSGSENTEVENT) {
      const KES_Msg r = record_of(m);
      if (r.type == AM_MULTIHOPMSG) advertised[msg_mote(m)] = {multihop::route_parent(&r), multihop::hopcount(&r)};
    } else if (msg_type(m) == AM_UARTMSGSENTEVENT) {
      EXPECT_EQ(msg_mote(m), 0);
      serial.push_back(record_of(m));
    }
    if (!fe.ack()) break;
  }
  const VarnelRun run = sim.finish(60);
  EXPECT_EQ(run.status, 0);

  const std::map<int, std::pair<uint16_t, uint8_t>> tree = {
      {0, {126, 0}}, {1, {0, 1}}, {2, {0, 1}}, {3, {2, 2}}, {4, {2, 2}}};
  EXPECT_EQ(advertised, tree);
  // Node 0 also passes on the motes' own readings; find the injected packet.
  std::vector<KES_Msg> injected;
  for (const auto& r : serial) {
    if (multihop::payload(const_cast<KES_Msg*>(&r))[0] == 0xBE) injected.push_back(r);
  }
  ASSERT_EQ(injected.size(), 1u);
  const KES_Msg& out = injected[0];
  EXPECT_EQ(out.addr, KES_UART_ADDR);
  EXPECT_EQ(out.crc, 1);
  EXPECT_EQ(multihop::originaddr(&out), 4);
  EXPECT_EQ(multihop::sourceaddr(&out), 0);
  EXPECT_EQ(multihop::hopcount(&out), 0);
  EXPECT_EQ(multihop::payload(const_cast<KES_Msg*>(&out))[0], 0xBE);
}
