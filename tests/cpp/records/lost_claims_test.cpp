// The registry of claims whose reply was lost: when an entry is due for a
// lookup, what each outcome of a lookup does to it, when it is forgotten,
// on a clock of the test's own.
#include "core/records/lost_claims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane::storage {
namespace {

using namespace std::chrono_literals;
using Clock = LostClaims::Clock;

class LostClaimsTest : public ::testing::Test {
 protected:
  Clock::time_point t_ = Clock::time_point{} + 1h;
  LostClaims claims_{[this] { return t_; }};

  size_t due(std::string_view owner = "w1") {
    auto taken = claims_.take_due(owner);
    const size_t n = taken.size();
    claims_.give_back(std::move(taken));
    return n;
  }
};

TEST_F(LostClaimsTest, ALossIsDueAtOnceForItsOwnerOnlyWithItsTimeAndEpochs) {
  claims_.add("w1", 1234, {7, 8});
  EXPECT_EQ(due("w2"), 0u);
  auto taken = claims_.take_due("w1");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].owner, "w1");
  EXPECT_EQ(taken[0].now, 1234);
  EXPECT_EQ(taken[0].epochs, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(due(), 0u) << "taken: its caller's alone";
  claims_.give_back(std::move(taken));
  EXPECT_EQ(due(), 1u) << "given back untried: due at once";
}

// Regression: the lookups of a lost claim that failed through an outage of more than 30 s (a restart, a failover)
// had it forgotten before the store could answer one, its jobs left Running until their time-out.
// What a lookup's outcome does: due again a second later, and forgotten
// only once lookups the store answered have missed for kForgetAfter, or at
// kGiveUpAfter since the loss whatever they did.
TEST_F(LostClaimsTest, EachOutcomeOfALookupSetsTheNextLookAndWhenTheEntryIsForgotten) {
  struct Case {
    const char* what;
    bool store_answers;            // keep (a miss) or retry (a failed lookup)
    std::chrono::seconds looking;  // how long the lookups go on, one a second
    bool still_kept;
  };
  const Case cases[] = {
      {"misses within the forget window", true, LostClaims::kForgetAfter - 2s, true},
      {"misses past the forget window", true, LostClaims::kForgetAfter + 2s, false},
      {"failed lookups past the forget window (the store is down)", false, LostClaims::kForgetAfter + 60s, true},
      {"failed lookups past the give-up bound", false, LostClaims::kGiveUpAfter + 2s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LostClaims claims([this] { return t_; });
    claims.add("w1", 1, {1});
    const Clock::time_point end = t_ + c.looking;
    bool kept = true;
    while (t_ < end && kept) {
      auto taken = claims.take_due("w1");
      kept = !taken.empty();
      if (!kept) break;
      if (c.store_answers) {
        claims.keep(std::move(taken));
      } else {
        claims.retry(std::move(taken));
      }
      t_ += LostClaims::kLookAgainAfter - 1ms;
      EXPECT_TRUE(claims.take_due("w1").empty()) << "looked at again before a second has passed";
      t_ += 1ms;
    }
    EXPECT_EQ(kept && !claims.take_due("w1").empty(), c.still_kept);
    t_ += 1h;
  }
}

}  // namespace
}  // namespace orvane::storage
