// Inputs on which the fuzz targets (fuzz/) found a fault, kept as tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tools/lumetra/lumetra_format.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

// lumetra's number parser with a limit below the digit it reads (below 9 in
// decimal, 15 in hexadecimal): the limit test subtracted the digit from the
// limit and wrapped around, so "1" passed as a value of at most 0.
TEST(FuzzRegression, ParseUintRefusesADigitAboveTheLimit) {
  struct Case {
    const char* text;
    uint64_t max;
  };
  for (const Case& c : {Case{"1", 0}, Case{"8", 7}, Case{"19", 1}, Case{"0xf", 9}, Case{"0xA", 9}}) {
    SCOPED_TRACE(c.text);
    uint64_t v = 12345;
    EXPECT_FALSE(lumetra::parse_uint(c.text, c.max, v));
    EXPECT_EQ(v, 12345u);
  }
  for (const Case& c : {Case{"0", 0}, Case{"7", 7}, Case{"1", 1}, Case{"0x9", 9}}) {
    SCOPED_TRACE(c.text);
    uint64_t v = 12345;
    EXPECT_TRUE(lumetra::parse_uint(c.text, c.max, v));
    EXPECT_EQ(v, c.max);
  }
}

// The delivery summary of a watch whose event times are large and close
// together: the watched stretch was the difference of the times converted
// to double, which rounding made 0 although 53 ticks had passed, so the
// readings per minute came out as inf, in the table and as a JSON value
// that is no JSON number.
TEST(FuzzRegression, SummaryOfLargeCloseTimesHasAFiniteRate) {
  lumetra::DeliverySummary summary;
  const int64_t start = 8646911284564197376;  // about 68,000 simulated years
  summary.saw(start);
  lumetra::Reading r;
  r.time = start + 53;
  r.origin = 1;
  summary.add(r);
  const std::string json = summary.text("end", true);
  EXPECT_NE(json.find("\"per_minute\":4528301.887}"), std::string::npos) << json;
  const std::string text = summary.text("end", false);
  EXPECT_NE(text.find("4528301.89\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
}

}  // namespace
