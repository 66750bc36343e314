// Status counts read while another writer moves jobs from the live table into
// the archive: every count of one call comes from one snapshot.
#include <atomic>
#include <functional>
#include <string>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class StatisticsTest : public StorageTest {};

int64_t total(const QueueStats& s) { return s.pending + s.running + s.completed + s.failed + s.dead + s.cancelled; }

// Regression: the live and the archive counts were two reads without a
// transaction, so a job completed between them counted as both Running and
// Complete and the totals exceeded the jobs that exist.
TEST_P(StatisticsTest, JobsCompletedDuringACountAreCountedOnce) {
  ORVANE_REQUIRE(Capability::Sql, "the other writer is slipped in before the archive's count statement");
  struct Case {
    const char* name;
    std::function<Result<int64_t>(const std::string& queue)> read;
  };
  const std::vector<Case> cases = {
      {"stats",
       [&](const std::string&) -> Result<int64_t> {
         auto s = st().stats(std::nullopt);
         ORVANE_TRY(s);
         return total(*s);
       }},
      {"stats_by_queue",
       [&](const std::string& queue) -> Result<int64_t> {
         auto s = st().stats_by_queue(queue, std::nullopt);
         ORVANE_TRY(s);
         return total(*s);
       }},
      {"stats_all_queues",
       [&](const std::string&) -> Result<int64_t> {
         auto m = st().stats_all_queues(std::nullopt);
         ORVANE_TRY(m);
         int64_t sum = 0;
         for (const auto& [queue, s] : *m) sum += total(s);
         return sum;
       }},
  };
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("q-") + c.name;
    for (int i = 0; i < 4; ++i) enqueue(queue);
    std::vector<BatchCompletion> drain;
    for (const Job& j : claim_all(queue)) drain.push_back({j.id, j.task_name, std::nullopt, 0});
    ASSERT_EQ(drain.size(), 4u);
    const int64_t existing = records(Family::Live) + records(Family::Archived);

    // The other writer (its own pool) completes the four jobs in one commit
    // just before the archive is counted.
    std::atomic<bool> drained{false};
    inject([&](std::string_view sql) -> std::optional<Fault> {
      if (unquoted(sql).find("FROM archived_jobs") != std::string::npos && !drained.exchange(true)) {
        auto st = other->complete_batch(drain, std::nullopt);
        EXPECT_TRUE(st) << st.error().message();
      }
      return std::nullopt;
    });
    auto seen = c.read(queue);
    clear_faults();
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_TRUE(drained.load()) << "the archive was never counted";
    EXPECT_EQ(count_in(Place::Live, JobStatus::Running, queue), 0);
    EXPECT_EQ(*seen, c.name == std::string("stats_by_queue") ? 4 : existing);
  }
}

ORVANE_STORAGE_SUITE(StatisticsTest);

}  // namespace
}  // namespace orvane::storage::testing
