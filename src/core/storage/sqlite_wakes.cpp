/*
 * Folds the jobs of one enqueue into as few wake handle calls as their queues and run times allow,
 * judging them all by a single clock reading that is also passed on, so that the handle sorts due
 * from future just as the loop did.
 */
#include "core/storage/sqlite_wakes.hpp"

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/records/clock.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/wake_handle.hpp"

namespace orvane::storage {

void wake_for_jobs(const SqliteStorage& sqlite, const std::vector<const Job*>& jobs) {
  int64_t now = now_ms();
  // std::optional orders an absent namespace first, then by bytes.
  std::set<std::pair<std::optional<std::string>, std::string>> due;
  std::set<std::tuple<std::optional<std::string>, std::string, int64_t>> future;
  // With now = 1000, jobs of one queue at 900, 1000 and 1500 make two calls: one due call with run
  // time 1000, and one for 1500.
  for (const Job* j : jobs) {
    if (j->scheduled_at <= now)
      due.emplace(j->namespace_, j->queue);
    else
      future.emplace(j->namespace_, j->queue, j->scheduled_at);
  }
  for (const auto& [ns, queue] : due) sqlite.wake_handle().notify_or_defer(ns, queue, now, now);
  for (const auto& [ns, queue, at] : future) sqlite.wake_handle().notify_or_defer(ns, queue, at, now);
}

}  // namespace orvane::storage
