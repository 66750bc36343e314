// The slot table: per child, the job it was last sent and its deadline.
// Whoever empties a slot first (the child's reader on an outcome, the
// watchdog on expiry, the pool on a failed send or a replaced child) settles
// the attempt; the others find it empty. Each slot has its own lock and no
// operation holds two at once. Safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/mutex.hpp"

namespace orvane::prefork {

using MonoClock = std::chrono::steady_clock;

struct InFlightJob {
  std::string job_id;
  std::string task_name;
  MonoClock::time_point dispatched_at;
  std::optional<MonoClock::time_point> deadline;
  int64_t timeout_ms = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<uint64_t> epoch;  // of the dispatch (its lease); every result for it carries it
};

// Dispatch instant plus timeout; none for a timeout below 1 ms or on overflow.
std::optional<MonoClock::time_point> deadline_for(MonoClock::time_point at, int64_t timeout_ms);

class SlotTable {
 public:
  explicit SlotTable(size_t n);
  size_t size() const { return slots_.size(); }

  std::optional<InFlightJob> put(size_t i, InFlightJob job);
  std::optional<InFlightJob> take(size_t i);
  // Empties the slot only when it holds `job_id`; outcomes are matched by id
  // so a stray answer can never settle another job's attempt.
  std::optional<InFlightJob> take_if(size_t i, const std::string& job_id);
  std::optional<InFlightJob> peek(size_t i) const;
  bool empty(size_t i) const;
  std::optional<InFlightJob> take_expired(size_t i, MonoClock::time_point now);
  std::optional<size_t> find_job(const std::string& job_id) const;
  std::vector<std::string> job_ids() const;  // of the slots holding a record

 private:
  struct Slot {
    mutable runtime::Mutex mu;
    std::optional<InFlightJob> job GUARDED_BY(mu);
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace orvane::prefork
