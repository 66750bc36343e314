// Run listings on every store: newest first with offset and limit after the
// filters (a definition name of any version, a state, both), and keyset
// pages that break created_at ties by id.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "workflows/samples.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

using R = WorkflowRunState;

std::vector<std::string> ids(const std::vector<WorkflowRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

class WorkflowListings : public WorkflowStoreCase {
 protected:
  void SetUp() override {
    WorkflowStoreCase::SetUp();
    if (HasFatalFailure()) return;
    ORVANE_OK(store().insert_workflow_definition(sample_definition("w1", "w", 1)));
    ORVANE_OK(store().insert_workflow_definition(sample_definition("w2", "w", 2)));
    ORVANE_OK(store().insert_workflow_definition(sample_definition("v1", "v", 1)));
  }
  void add(std::string id, std::string definition, int64_t created_at, R state = R::Running) const {
    WorkflowRun r = sample_run(std::move(id), std::move(definition), created_at);
    r.state = state;
    ORVANE_OK(store().insert_workflow_run(r));
  }
};

TEST_P(WorkflowListings, OffsetPagesComeNewestFirstAfterTheFilters) {
  add("a", "w1", 10, R::Running);
  add("b", "w2", 20, R::Failed);
  add("c", "v1", 30, R::Running);
  add("d", "w2", 40, R::Running);
  add("e", "w1", 50, R::Completed);
  const std::optional<std::string> w = "w";
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, std::nullopt, 10, 0))),
            (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, std::nullopt, 2, 1))),
            (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(w, std::nullopt, 10, 0))),
            (std::vector<std::string>{"e", "d", "b", "a"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, R::Running, 10, 0))),
            (std::vector<std::string>{"d", "c", "a"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(w, R::Running, 1, 1))), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(ORVANE_VALUE(store().list_workflow_runs(std::string("none"), std::nullopt, 10, 0)).empty());
  EXPECT_TRUE(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, std::nullopt, 10, 5)).empty());
}

TEST_P(WorkflowListings, KeysetPagesWalkEveryRunOnceBreakingTiesByIdDescending) {
  add("r1", "w1", 10);
  add("r2", "w1", 20);
  add("r3", "w2", 20);
  add("r4", "v1", 20);
  add("r5", "w1", 30);
  std::vector<std::string> seen;
  std::optional<RunCursor> cursor;
  for (int page = 0; page < 10; ++page) {
    auto runs = ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 2, cursor));
    if (runs.empty()) break;
    EXPECT_LE(runs.size(), 2u);
    for (const auto& r : runs) seen.push_back(r.id);
    cursor = RunCursor{runs.back().created_at, runs.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  // The filters select as in the offset listing.
  EXPECT_EQ(
      ids(ORVANE_VALUE(store().list_workflow_runs_after(std::string("w"), std::nullopt, 10, RunCursor{20, "r3"}))),
      (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs_after(std::string("w"), R::Running, 2, std::nullopt))),
            (std::vector<std::string>{"r5", "r3"}));
  EXPECT_TRUE(ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, R::Failed, 2, std::nullopt)).empty());
}

TEST_P(WorkflowListings, TwoRunsOfOneTimeComeGreaterIdFirstAndACursorOnOneLeavesTheOther) {
  add("x1", "w1", 5);
  add("x2", "w1", 5);
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 10, std::nullopt))),
            (std::vector<std::string>{"x2", "x1"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 10, RunCursor{5, "x2"}))),
            (std::vector<std::string>{"x1"}));
}

// The pages of a walk that goes on while runs are added: every run that
// sorts after the cursor when its page is read shows once, in order, and
// runs added before the cursor (newer ones, or one of the cursor's own time
// with a greater id) never show. On Redis a page reads its part of the
// index from the cursor down, which this walks across ties and filters.
TEST_P(WorkflowListings, KeysetPagesStayInOrderAndCompleteWhileRunsAreAdded) {
  std::vector<std::pair<int64_t, std::string>> expected;
  auto add_run = [&](std::string id, int64_t created_at, R state = R::Running) {
    add(id, "w1", created_at, state);
    if (state == R::Running) expected.emplace_back(created_at, std::move(id));
  };
  for (int t = 1; t <= 10; ++t) {
    for (const char* tie : {"a", "b", "c"}) add_run(fmt::format("r{:02}{}", t, tie), 100 * t);
    add_run(fmt::format("r{:02}z", t), 100 * t, R::Failed);  // another state: filtered out
  }
  std::set<std::string> never;
  std::vector<std::string> seen;
  std::optional<RunCursor> cursor;
  for (int page = 0; page < 100; ++page) {
    auto runs = ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, R::Running, 4, cursor));
    if (runs.empty()) break;
    ASSERT_LE(runs.size(), 4u);
    for (const auto& r : runs) seen.push_back(r.id);
    cursor = RunCursor{runs.back().created_at, runs.back().id};
    // Newer than the cursor, and of its own time with a greater id: behind
    // the walk. Older, and of its time with a smaller id: still ahead.
    const std::string newer = fmt::format("n{:02}", page);
    add(newer, "w1", 5000 + page);
    never.insert(newer);
    const std::string greater = cursor->id + "~";
    add(greater, "w1", cursor->created_at);
    never.insert(greater);
    if (page < 5) add_run(fmt::format("o{:02}", page), 50 - page);
    if (cursor->id.starts_with("r")) add_run(fmt::format("a{:02}", page), cursor->created_at);
  }
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> want;
  for (const auto& [at, id] : expected) want.push_back(id);
  EXPECT_EQ(seen, want);
  for (const auto& id : seen) EXPECT_FALSE(never.contains(id)) << id;
}

// Regression: on Redis every keyset page read the whole index and every run
// in it, so a page cost the size of the listing. A run far below the page
// whose hash no longer reads shows whether the page went near it.
TEST_P(WorkflowListings, AKeysetPageReadsOnlyItsPartOfTheIndex) {
  if (backend().has_sql()) GTEST_SKIP() << "the SQL stores read a page through its LIMIT; this pins the Redis walk";
  for (int i = 0; i < 600; ++i) add(fmt::format("r{:03}", i), "w1", 1000 + i);
  backend().overwrite_run_field("r000", "created_at", "unreadable");
  backend().overwrite_run_field("r300", "created_at", "unreadable");
  auto first = ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 5, std::nullopt));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"r599", "r598", "r597", "r596", "r595"}));
  auto later = ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, R::Running, 2, RunCursor{1303, "r303"}));
  EXPECT_EQ(ids(later), (std::vector<std::string>{"r302", "r301"}));
  // A page that reaches the broken run reports it.
  EXPECT_FALSE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 5, RunCursor{1002, "r002"}));
}

// Times beyond 2^53 round to one double score on Redis: the pages still come
// in the order of the stored times.
TEST_P(WorkflowListings, KeysetPagesOrderTimesThatShareADoubleByTheirExactValue) {
  constexpr int64_t kBase = int64_t{1} << 60;  // doubles here are 256 apart
  std::vector<std::string> want;
  for (int i = 9; i >= 0; --i) want.push_back(fmt::format("t{}", i));
  for (int i : {3, 7, 0, 9, 1, 5, 8, 2, 6, 4}) add(fmt::format("t{}", i), "w1", kBase + i);
  std::vector<std::string> seen;
  std::optional<RunCursor> cursor;
  for (int page = 0; page < 20; ++page) {
    auto runs = ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 3, cursor));
    if (runs.empty()) break;
    for (const auto& r : runs) seen.push_back(r.id);
    cursor = RunCursor{runs.back().created_at, runs.back().id};
  }
  EXPECT_EQ(seen, want);
}

TEST_P(WorkflowListings, ARunStampedWithTheLargestTimeNeverShowsWithoutACursor) {
  add("max", "w1", std::numeric_limits<int64_t>::max());
  add("min", "w1", std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs_after(std::nullopt, std::nullopt, 10, std::nullopt))),
            (std::vector<std::string>{"min"}));
  EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, std::nullopt, 10, 0))),
            (std::vector<std::string>{"max", "min"}));
}

// Regression: on Redis an offset near the 64-bit limit overflowed the end
// of the range it computed (undefined behaviour, in practice a page from the
// start).
TEST_P(WorkflowListings, OffsetsAndLimitsAtTheEdgesOfTheirRangeGiveTheRightPage) {
  add("a", "w1", 10);
  add("b", "w1", 20);
  add("c", "w1", 30);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {10, kMax, {}}, {kMax, kMax, {}}, {kMax, kMax - 1, {}}, {kMax, 1, {"b", "a"}}, {kMax, 0, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::nullopt, std::nullopt, c.limit, c.offset))), c.want)
        << c.limit << " " << c.offset;
    EXPECT_EQ(ids(ORVANE_VALUE(store().list_workflow_runs(std::string("w"), std::nullopt, c.limit, c.offset))), c.want)
        << "by name, " << c.limit << " " << c.offset;
  }
}

ORVANE_WORKFLOW_SUITE(WorkflowListings);

}  // namespace
}  // namespace orvane::workflows::testing
