// The row a step commit inserts for a new step.
#include <gtest/gtest.h>

#include "core/storage/sql_common/job_steps.hpp"

namespace orvane::storage::sql_common {
namespace {

TEST(NewStepRowTest, RunWithoutResultWritesNullAndZeroLength) {
  auto row = new_step_row("j1", std::nullopt, "a#0", 0, StepKind::Run, std::nullopt, 99);
  EXPECT_EQ(row.id.size(), 36u);
  EXPECT_EQ(row.id[14], '7');  // UUID version 7
  EXPECT_EQ(row.kind, "run");
  EXPECT_FALSE(row.result);
  EXPECT_EQ(row.result_len, 0);
  EXPECT_FALSE(row.wake_at);  // a run step carries no deadline
  EXPECT_GT(row.created_at, 0);
  auto sleep = new_step_row("j1", std::string("ns"), "nap#0", 1, StepKind::Sleep, std::nullopt, 5000);
  EXPECT_EQ(sleep.kind, "sleep");
  EXPECT_EQ(sleep.wake_at, 5000);
  EXPECT_EQ(sleep.ns, "ns");
  auto with = new_step_row("j1", std::nullopt, "b#0", 2, StepKind::Run, std::string("xyz"), std::nullopt);
  EXPECT_EQ(with.result_len, 3);
}

}  // namespace
}  // namespace orvane::storage::sql_common
