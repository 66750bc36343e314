// The dead-letter auto-retry on Redis, run by several schedulers of one
// namespace at once, each over a store handle of its own: every entry comes
// back as exactly one job, whoever wins it.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/records/clock.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/storage_store.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

TEST_F(RedisTest, SchedulersAutoRetryingTheSameEntriesAtOnceMakeOneJobPerEntry) {
  constexpr int kEntries = 20, kSchedulers = 4;
  const int64_t long_ago = now_ms() - 120'000;
  for (int i = 0; i < kEntries; ++i) {
    auto j = rs().enqueue(job());
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE(st().move_to_dead_letter(*j, "ValueError: boom", std::nullopt, false));
  }
  // Failed long enough ago for the retry delay.
  const std::vector<std::string> entries = zmembers(key({"dlq", "all"}));
  ASSERT_EQ(entries.size(), size_t(kEntries));
  for (const std::string& id : entries) {
    auto doc = redis_backend::DeadLetterDoc::parse(*get(key({"dlq", id})));
    ASSERT_TRUE(doc);
    doc->failed_at = long_ago;
    cmd({"SET", key({"dlq", id}), doc->serialize()});
    cmd({"ZADD", key({"dlq", "all"}), std::to_string(long_ago), id});
    cmd({"ZADD", redis_backend::dlq_by_ns_key(prefix_, std::nullopt), std::to_string(long_ago), id});
  }

  scheduler::SchedulerConfig config;
  config.dlq_auto_retry_delay_ms = 60'000;
  std::vector<Storage> handles;
  handles.reserve(kSchedulers);  // the stores hold on to their handle
  std::vector<std::shared_ptr<scheduler::Scheduler>> schedulers;
  for (int i = 0; i < kSchedulers; ++i) {
    handles.emplace_back(open_other());
    auto store = std::make_shared<scheduler::StorageStore>(handles.back());
    schedulers.push_back(std::make_shared<scheduler::Scheduler>(store, std::vector<std::string>{"default"}, config,
                                                                std::nullopt, "w-" + std::to_string(i)));
  }
  std::barrier start(kSchedulers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSchedulers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      scheduler::maintenance::dlq_auto_retry(*schedulers[i], handles[i]);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(zmembers(key({"dlq", "all"})).empty());
  const std::vector<std::string> pending = members(key({"jobs", "status", "0"}));
  EXPECT_EQ(pending.size(), size_t(kEntries)) << "an entry came back as more than one job, or as none";
  EXPECT_TRUE(zmembers(redis_backend::dlq_by_ns_key(prefix_, std::nullopt)).empty());
}

}  // namespace
}  // namespace orvane::storage::testing
