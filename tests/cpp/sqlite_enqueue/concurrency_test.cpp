// Eight threads enqueueing at once through one storage: unique keys stay
// unique among live jobs, debounced bursts collapse to one pending job per
// key, and no "database is locked" reaches a caller.
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "fixture.hpp"

namespace orvane::testing {
namespace {

constexpr int kThreads = 8;

class ConcurrencyTest : public SqliteTest {};

TEST_F(ConcurrencyTest, UniqueEnqueuesLeaveOneLiveJobPerKey) {
  constexpr int kJobs = 2000, kKeys = 100;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::map<std::string, std::set<std::string>> ids_by_key;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kJobs; i += kThreads) {
        NewJob j = job();
        j.unique_key = "key-" + std::to_string(i % kKeys);
        // Single and batch forms race each other on the same keys.
        auto out = (i % 5 == 0) ? st().enqueue_unique_batch({j}) : st().enqueue_unique({j});
        std::lock_guard lock(mutex);
        if (!out) errors.push_back(out.error().message());
        else ids_by_key[*j.unique_key].insert(out->front().first.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(ids_by_key.size(), size_t(kKeys));
  for (const auto& [key, ids] : ids_by_key) EXPECT_EQ(ids.size(), 1u) << key;
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), kKeys);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT unique_key) FROM jobs WHERE status IN (0, 1)"), kKeys);
}

TEST_F(ConcurrencyTest, DebouncedBurstsLeaveOnePendingJobPerKeyWithinItsWindow) {
  constexpr int kCalls = 400, kKeys = 10;
  const storage::DebounceOptions opts{2000, 60000, true, std::nullopt};
  std::mutex mutex;
  std::vector<std::string> errors;
  std::map<std::string, std::set<std::string>> ids_by_key;
  std::map<std::string, std::set<int64_t>> returned_runs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += kThreads) {
        NewJob j = job();
        j.debounce_key = "d-" + std::to_string(i % kKeys);
        auto out = st().enqueue_debounced(opts, {j});
        std::lock_guard lock(mutex);
        if (!out) {
          errors.push_back(out.error().message());
          continue;
        }
        ids_by_key[*j.debounce_key].insert(out->front().id);
        returned_runs[*j.debounce_key].insert(out->front().scheduled_at);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const auto& [key, ids] : ids_by_key) EXPECT_EQ(ids.size(), 1u) << key;
  auto stored = rows("SELECT debounce_key, created_at, scheduled_at FROM jobs WHERE status = 0");
  ASSERT_EQ(stored.size(), size_t(kKeys));
  for (const auto& r : stored) {
    int64_t created = std::stoll(r[1]), run = std::stoll(r[2]);
    // The stored run time is the one the last slide set: one the callers saw,
    // at least a window past creation and within the maximum wait.
    EXPECT_TRUE(returned_runs[r[0]].contains(run)) << r[0];
    EXPECT_GE(run, created + opts.window_ms);
    EXPECT_LE(run, created + opts.max_wait_ms);
  }
}

}  // namespace
}  // namespace orvane::testing
