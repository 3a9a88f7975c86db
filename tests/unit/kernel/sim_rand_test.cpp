// The simulator's generator gives exactly what the C library's rand() gives
// after the same srand(), so runs recorded before it existed replay as they
// were.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "platform/pc/kernel/sim_rand.h"

namespace {

TEST(SimRand, MatchesTheCLibraryForEverySeedKind) {
  EXPECT_EQ(SIM_RAND_MAX, RAND_MAX);
  // 0 and 1 seed alike; negative seeds (from -seed=-5) arrive as large
  // unsigned values; 1000000 is above every clock-derived seed.
  const unsigned seeds[] = {0u, 1u, 2u, 7u, 12345u, 999999u, 1000000u, static_cast<unsigned>(-5), UINT_MAX, 0x80000000u};
  for (const unsigned seed : seeds) {
    std::srand(seed);
    sim_srand(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(sim_rand(), std::rand()) << "seed " << seed << ", draw " << i;
  }
}

}  // namespace
