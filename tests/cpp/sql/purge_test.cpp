// The batched purge driver against a counted backlog: batch sizes asked for,
// how a sweep ends (short batch, limit, cap with its warning) and errors.
#include "core/storage/sql_common/purge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::storage::sql_common::purge {
namespace {

// Drives batched_delete with a fake delete function over a counted number of rows, so that batch
// sizes, totals and warnings can be checked without a database. Backlog supplies that function and
// records what it is asked for; this sink keeps the warnings logged meanwhile. The sink is shared
// by the tests, so those that check warnings first empty it with take().
class CapturingSink : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    if (r.level == log::Level::Warn) warnings_.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

CapturingSink& sink() {
  // Installed once, on first use, and not deleted, so the logger has a valid sink until the
  // process ends.
  static CapturingSink* s = [] {
    auto* p = new CapturingSink;
    log::install_sink(p, log::Level::Warn);
    return p;
  }();
  return *s;
}

// A table of `rows` eligible rows; records every batch size asked for.
struct Backlog {
  int64_t rows;
  std::vector<int64_t> asked;
  // Counts calls from 1; -1 matches no call, so by default nothing fails.
  int fail_on_call = -1;

  BatchDelete deleter() {
    // Holds a pointer to this Backlog, which must outlive the returned function.
    return [this](int64_t size) -> Result<uint64_t> {
      asked.push_back(size);
      // The failing call is recorded in asked but takes no rows.
      if (static_cast<int>(asked.size()) == fail_on_call) return fail(CoreError::database("disk I/O error"));
      const int64_t n = std::min(size, rows);
      rows -= n;
      return static_cast<uint64_t>(n);
    };
  }
};

TEST(BatchedDelete, SweepShapesByLimitAndBacklog) {
  struct Case {
    const char* name;
    std::optional<int64_t> limit;
    int64_t rows;
    std::vector<int64_t> want_asked;
    uint64_t want_total;
  };
  // A batch smaller than asked for means the table is drained. With exactly 500 rows the first
  // batch is full, so a second call is needed to find nothing left.
  const std::vector<Case> cases = {
      {"zero limit runs nothing", 0, 5000, {}, 0},
      {"negative limit runs nothing", -3, 5000, {}, 0},
      {"limit 1200 asks 500, 500, 200", 1200, 5000, {500, 500, 200}, 1200},
      {"limit 1000 ends without a third call", 1000, 5000, {500, 500}, 1000},
      {"exactly 500 rows needs a second, empty batch", std::nullopt, 500, {500, 500}, 500},
      {"a short batch ends the sweep", std::nullopt, 730, {500, 500}, 730},
      {"limit above backlog ends on the short batch", 900, 120, {500}, 120},
  };
  sink().take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog b{c.rows, {}};
    const auto total = batched_delete(c.limit, b.deleter());
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, c.want_total);
    EXPECT_EQ(b.asked, c.want_asked);
  }
  EXPECT_TRUE(sink().take().empty());
}

TEST(BatchedDelete, StopsAtTheBatchCapWithAWarningAndResumesNextSweep) {
  sink().take();
  // 200 batches of 500 take 100000 of the 150000 rows.
  Backlog b{150000, {}};
  auto total = batched_delete(std::nullopt, b.deleter());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 100000u);
  EXPECT_EQ(b.asked.size(), 200u);
  EXPECT_EQ(sink().take(), std::vector<std::string>{"orvane_core::storage::sql_common::purge|purge sweep stopped at "
                                                    "the 200-batch cap after 100000 rows; the backlog resumes "
                                                    "next tick"});
  // The same Backlog still holds 50000 rows, which stay under the cap, so no warning follows.
  total = batched_delete(std::nullopt, b.deleter());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 50000u);
  EXPECT_TRUE(sink().take().empty());
}

TEST(BatchedDelete, LimitUsedUpByTheCappedBatchStillWarns) {
  sink().take();
  Backlog b{200000, {}};
  // The limit equals 200 times 500, so limit and cap are reached on the same batch.
  const auto total = batched_delete(100000, b.deleter());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 100000u);
  EXPECT_EQ(b.asked.size(), 200u);
  EXPECT_EQ(sink().take().size(), 1u);
}

TEST(BatchedDelete, AFailingBatchEndsTheSweepWithItsErrorAndEarlierBatchesStay) {
  Backlog b{5000, {}, 3};
  const auto total = batched_delete(std::nullopt, b.deleter());
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().message(), "storage error: disk I/O error");
  // Two batches of 500 were taken before the third call failed, and they are not put back.
  EXPECT_EQ(b.rows, 4000);
}

// Regression: a batch reporting more rows than it was asked for used to
// leave a negative remainder, turned into a negative batch request.
TEST(BatchedDelete, OverReportingBatchNeverLeadsToANegativeRequest) {
  std::vector<int64_t> asked;
  const auto total = batched_delete(600, [&](int64_t size) -> Result<uint64_t> {
    asked.push_back(size);
    return uint64_t{700};
  });
  ASSERT_TRUE(total.has_value());
  // 600 less 700 leaves nothing to ask for, so the sweep stops after one call, and the total is
  // what the batch reported.
  EXPECT_EQ(asked, (std::vector<int64_t>{500}));
  EXPECT_EQ(*total, 700u);
}

}  // namespace
}  // namespace orvane::storage::sql_common::purge
