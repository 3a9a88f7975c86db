// RandomLFSR: each mote's sequence from its address, independent of the
// simulation seed and of the other motes' draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/pc/kernel/sim_rand.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/RandomLFSR.h"
#include "tests/support/sim_fixture.h"

namespace {

class RandomLFSRTest : public SimTest {};

std::vector<uint16_t> draws(int n) {
  std::vector<uint16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomLFSR::Random_rand());
  return out;
}

TEST_F(RandomLFSRTest, SeedsAndSequencesOfNodesZeroAndOne) {
  kes_set_current_node(0);
  EXPECT_EQ(RandomLFSR::Random_init(), SUCCESS);
  EXPECT_EQ(RandomLFSR::vars[0].shiftReg, 0x3751);
  EXPECT_EQ(RandomLFSR::vars[0].initSeed, 0x3751);
  EXPECT_EQ(RandomLFSR::vars[0].mask, 0x0F85);
  EXPECT_EQ(draws(3), (std::vector<uint16_t>{0x6126, 0xD2C2, 0xA503}));

  kes_set_current_node(1);
  EXPECT_EQ(RandomLFSR::Random_init(), SUCCESS);
  EXPECT_EQ(RandomLFSR::vars[1].shiftReg, 0x6EA2);
  EXPECT_EQ(RandomLFSR::vars[1].mask, 0x1F0A);
  EXPECT_EQ(draws(2), (std::vector<uint16_t>{0xC24F, 0xB588}));
  EXPECT_EQ(RandomLFSR::vars[1].initSeed, 0x6EA2);  // the register moves, the seed stays
}

TEST_F(RandomLFSRTest, SequenceDependsOnlyOnAddressAndDrawCount) {
  kes_set_current_node(999);
  sim_srand(1);
  RandomLFSR::Random_init();
  const auto first = draws(50);
  // 14161 * 1000 mod 65536 and 3973 * 1000 mod 65536
  EXPECT_EQ(RandomLFSR::vars[999].initSeed, (14161 * 1000) % 65536);
  EXPECT_EQ(RandomLFSR::vars[999].mask, (3973 * 1000) % 65536);

  kes_set_current_node(0);
  RandomLFSR::Random_init();
  (void)draws(7);  // another mote's draws do not disturb mote 999

  kes_set_current_node(999);
  sim_srand(12345);
  RandomLFSR::Random_init();  // re-seeding restarts the same sequence
  EXPECT_EQ(draws(50), first);
}

}  // namespace
