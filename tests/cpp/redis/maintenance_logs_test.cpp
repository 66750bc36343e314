// The maintenance stages on a backend that does not carry every operation
// yet: the refusal is the same on every tick, so it is logged the first time
// of a run only (a second run logs it again), instead of a handful of lines
// every few seconds from an idle worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/storage_store.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

TEST_F(RedisTest, AStageRefusedAnOperationTheBackendDoesNotCarryLogsItOncePerRun) {
  auto store = std::make_shared<scheduler::StorageStore>(st());
  const std::vector<std::string> lines = {"expire_pending_jobs error", "reap_ephemeral_subscriptions error",
                                          "purge_task_logs failed"};
  for (int run = 0; run < 2; ++run) {
    auto sched = std::make_shared<scheduler::Scheduler>(store, std::vector<std::string>{"default"},
                                                        scheduler::SchedulerConfig{}, std::nullopt, "w-maint");
    take_logs("");
    for (int tick = 0; tick < 4; ++tick) {
      scheduler::maintenance::reap(*sched, st());
      scheduler::maintenance::cleanup(*sched, st());
    }
    const std::vector<LoggedLine> logged = take_logs("");
    for (const std::string& line : lines) {
      const auto n = std::ranges::count_if(logged, [&](const LoggedLine& l) { return l.message.starts_with(line); });
      EXPECT_EQ(n, 1) << line << ", run " << run;
    }
  }
}

}  // namespace
}  // namespace orvane::storage::testing
