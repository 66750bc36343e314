// The in-flight cap a run's pool kind and sizes give the scheduler.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/worker_run/worker_run.hpp"

namespace orvane::worker_run {
namespace {

// Compares in_flight_cap with the number of jobs a pool can run at once. In-process adds threads
// and coroutines, 2 + 100 = 102, and counts a limit of 0 as 1; the other kinds use threads alone.
// The sum stops at UINT32_MAX, where wrapping would turn UINT32_MAX + 100 into a cap of 99.
TEST(InFlightCapTest, IsWhatThePoolRunsAtOnceAndNeverWrapsAround) {
  struct Case {
    const char* name;
    PoolKind pool;
    uint32_t threads;
    uint32_t async_limit;
    uint32_t cap;
  } cases[] = {
      {"in-process: threads and coroutines", PoolKind::InProcess, 2, 100, 102},
      {"in-process: a limit of 0 counts as 1", PoolKind::InProcess, 3, 0, 4},
      {"prefork: one job a child, coroutines aside", PoolKind::Prefork, 3, 100, 3},
      {"remote: the slots across the executors", PoolKind::Remote, 64, 100, 64},
      {"in-process: a sum past 32 bits stops at the top", PoolKind::InProcess, UINT32_MAX, 100, UINT32_MAX},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.pool = c.pool;
    o.threads = c.threads;
    o.async_limit = c.async_limit;
    EXPECT_EQ(in_flight_cap(o), c.cap) << c.name;
  }
}

}  // namespace
}  // namespace orvane::worker_run
