// Time argument arithmetic: deadlines from float seconds, whole seconds to
// milliseconds, and saturating cutoffs.
#include "python/py_queue/time_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace orvane::py_queue {
namespace {

// Runs tables of edge values through three conversions to milliseconds that treat overflow
// differently. deadline_ms and seconds_to_ms refuse with a text that starts with the parameter
// name passed in, while cutoff_ms returns a clamped number. The limits and the fixed clock kNow
// are shared by the tables, so no result depends on the real time.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kNow = 1'700'000'000'000;

struct DeadlineCase {
  const char* label;
  double seconds;
  int64_t now;
  int64_t want_ms;  // used when want_error is empty
  const char* want_error;
};

TEST(DeadlineMs, FollowsTheRefusalAndOverflowRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut after scaling: 1.9999 s is 1999.9 ms and gives 1999. Doubles of about 9.2e15
  // lie 2 apart, so 9223372036854775.0 and 9223372036854776.0 are the same value and those two
  // rows differ in the clock alone: the product saturates at kMax, to which 0 can still be added
  // but kNow cannot.
  const DeadlineCase cases[] = {
      {"zero is now", 0.0, kNow, kNow, ""},
      {"negative zero counts as zero", -0.0, kNow, kNow, ""},
      {"fractions truncate toward zero", 1.9999, kNow, kNow + 1999, ""},
      {"sub-millisecond is now", 0.0004, kNow, kNow, ""},
      {"tiny negative is refused", -1e-300, kNow, 0, "delay_seconds must be a finite non-negative number"},
      {"NaN is refused", nan, kNow, 0, "delay_seconds must be a finite non-negative number"},
      {"infinity is refused", inf, kNow, 0, "delay_seconds must be a finite non-negative number"},
      {"negative infinity is refused", -inf, kNow, 0, "delay_seconds must be a finite non-negative number"},
      {"past the seconds limit", 1e16, kNow, 0, "delay_seconds too large"},
      {"just below the limit overflows with the clock", 9223372036854775.0, kNow, 0,
       "delay_seconds too large, would overflow"},
      // The limit itself passes the first check; its product saturates.
      {"the limit at time zero saturates", 9223372036854776.0, 0, kMax, ""},
      {"a year from now", 31536000.0, kNow, kNow + 31536000000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = deadline_ms("delay_seconds", c.seconds, c.now);
    if (*c.want_error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want_ms);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
}

TEST(DeadlineMs, NamesTheParameterInEveryText) {
  // One value for each refusal. 9.223372e15 s is 9.223372e18 ms, which fits but leaves about
  // 3.7e10 below kMax, less than kNow.
  const std::pair<double, const char*> cases[] = {
      {-1.0, "expires must be a finite non-negative number"},
      {1e17, "expires too large"},
      {9.223372e15, "expires too large, would overflow"},
  };
  for (const auto& [seconds, text] : cases) {
    auto got = deadline_ms("expires", seconds, kNow);
    ASSERT_FALSE(got.has_value()) << seconds;
    EXPECT_EQ(got.error(), text);
  }
}

TEST(SecondsToMs, MultipliesOrRefusesOverflow) {
  struct Case {
    int64_t n;
    int64_t want;
    bool overflow;
  };
  // Integer input is exact, so the border is sharp: 9223372036854775 * 1000 stays 807 below kMax,
  // and one second more overflows. In overflow rows want is not read.
  const Case cases[] = {
      {0, 0, false},
      {300, 300000, false},
      {-5, -5000, false},
      {9223372036854775, 9223372036854775000, false},
      {9223372036854776, 0, true},
      {-9223372036854776, 0, true},
      {kMax, 0, true},
      {kMin, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto got = seconds_to_ms("timeout", c.n);
    if (c.overflow) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "timeout too large, would overflow");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CutoffMs, SaturatesInsteadOfFailing) {
  struct Case {
    const char* label;
    int64_t n;
    int64_t now;
    int64_t want;
  };
  // Product and difference saturate separately. kMin seconds clamps to kMin, and kNow - kMin then
  // clamps to kMax. With 9223372036854775 the product fits, but subtracting it from -1000000
  // passes kMin.
  const Case cases[] = {
      {"a minute ago", 60, kNow, kNow - 60000},
      {"negative age lies in the future", -60, kNow, kNow + 60000},
      {"huge age saturates the product", kMax, kNow, kNow - kMax},
      {"saturated product at time zero", kMax, 0, -kMax},
      {"huge negative age saturates high", kMin, kNow, kMax},
      {"product fits but difference does not", 9223372036854775, -1'000'000, kMin},
      {"zero age is now", 0, kNow, kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cutoff_ms(c.n, c.now), c.want);
  }
}

}  // namespace
}  // namespace orvane::py_queue
