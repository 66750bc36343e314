// The attempts whose outcomes this worker has in hand and has not written
// yet: each result from the moment an executor hands it to the run's result
// sink (worker_run/run_result_sink.hpp) until the store took it, through the
// result channel, the settle and the results kept to write again while the
// store does not take them (worker_run/result_retry.hpp).
//
// The time-out scan leaves such an attempt alone. Its body ended inside its
// time-out (an overrun is reported as the watchdog's failure, which is held
// here as well), but its job still reads Running in the store, and after an
// outage longer than the time-out it reads overdue too: the scan would fail
// it for a retry and dispatch it again, the kept result would then be fenced
// out as stale, and a body that had finished would run a second time. When
// the store answers, the result is written as that attempt's outcome; a
// result the run gives up on (its end, the kept results' bound) is no longer
// held, and its job is the scan's again. A result is held once wherever it
// waits: settling it holds again what the store did not take before it
// releases the batch, so that it is never unheld in between.
//
// A multiset: one job may have two results in hand (a late one of an attempt
// replaced since, and its successor's), each held and released on its own.
//
// Thread-safety: every method is safe from any thread; mutex_ is never held
// across a call out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::scheduler {

class ResultsInHand {
 public:
  // A result as held: its job and the claim its attempt ran under.
  struct Key {
    std::string job_id;
    std::optional<uint64_t> epoch;
  };
  static std::vector<Key> keys(const std::vector<JobResult>& results);

  void hold(const std::vector<Key>& results);
  // One holding of each result given (one that is not held is ignored).
  void release(const std::vector<Key>& results);
  void clear();
  // Whether a result of the job's attempt under the claim `epoch` is held.
  // A result or a claim without an epoch is matched by its job alone.
  bool holds(const std::string& job_id, std::optional<uint64_t> epoch) const;

 private:
  mutable runtime::Mutex mutex_;
  std::unordered_map<std::string, std::vector<std::optional<uint64_t>>> held_ GUARDED_BY(mutex_);
};

}  // namespace orvane::scheduler
