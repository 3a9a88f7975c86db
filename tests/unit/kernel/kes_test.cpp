/*
 * Checks how result codes are combined, the byte-wise memory helpers and the initial local
 * address.
 */
#include <gtest/gtest.h>

#include "platform/pc/kernel/kes_state.h"
#include "system/kes.h"

TEST(Kes, RcombineIsSuccessOnlyWhenAllSucceed) {
  EXPECT_EQ(rcombine(SUCCESS, FAIL), FAIL);
  EXPECT_EQ(rcombine(FAIL, SUCCESS), FAIL);
  EXPECT_EQ(rcombine(FAIL, FAIL), FAIL);
  EXPECT_EQ(rcombine(SUCCESS, SUCCESS), SUCCESS);
  EXPECT_EQ(rcombine3(SUCCESS, SUCCESS, SUCCESS), SUCCESS);
  EXPECT_EQ(rcombine3(SUCCESS, FAIL, SUCCESS), FAIL);
  EXPECT_EQ(rcombine4(SUCCESS, SUCCESS, SUCCESS, FAIL), FAIL);
  EXPECT_EQ(rcombine4(SUCCESS, SUCCESS, SUCCESS, SUCCESS), SUCCESS);
}

TEST(Kes, NmemsetStoresLowByteAndNmemcpyOfZeroCopiesNothing) {
  unsigned char buf[5] = {1, 2, 3, 4, 5};
  // 511 is 0x1FF, so the stored byte is 0xFF. Only three bytes are written, and buf[3] keeps its
  // 4.
  EXPECT_EQ(nmemset(buf, 511, 3), buf);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(buf[3], 4);
  unsigned char src[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(nmemcpy(buf, src, 0), buf);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(nmemcpy(buf, src, 5), buf);
  EXPECT_EQ(buf[4], 9);
}

// No fixture resets the address, so nothing run earlier in the same process may have changed it.
TEST(Kes, LocalAddressStartsAtOne) { EXPECT_EQ(KES_LOCAL_ADDRESS, 1); }
