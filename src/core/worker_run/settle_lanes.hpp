// Result batches settling side by side, handed back in the order they were
// given.
//
// A batch's settle spends most of its time waiting for the store (its round
// trips and the commit's flush of the log). With one lane a batch settles on
// the caller's thread inside submit(), one at a time, as the result loop
// always did. With more, each lane is a thread of its own: the result loop
// gathers and hands over the next batch while the last one waits, and a
// server that flushes its log once for commits arriving together writes two
// batches for the price of one.
//
// Order: collect() hands back the oldest batch first, whichever lane ends
// first, so the outcome hooks see outcomes in the order the results were
// gathered. Two batches in flight never hold the same attempt: a result is
// in one batch only, and a job runs again only after its last settle
// committed. Each batch is fenced in its own transaction, as it is alone.
//
//   lane: idle --submit()--> settling --settle returns--> done
//         done --collect()--> idle
//
// Thread-safety: submit, collect and the queries are for one thread (the
// result loop's); each lane's thread touches only its own slot, under its
// mutex. The destructor waits for batches still settling, then joins.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/storage/core_error.hpp"

namespace orvane::worker_run {

// What one settle did with a batch.
struct SettledBatch {
  size_t offered = 0;     // results in the batch
  bool retrying = false;  // the batch began with results kept for a retry
  std::vector<Result<scheduler::ResultOutcome>> outcomes;
  std::vector<scheduler::JobResult> unwritten;  // the store did not take them
};

class SettleLanes {
 public:
  using Settle = std::function<SettledBatch(std::vector<scheduler::JobResult> batch, bool retrying)>;

  // `lanes` batches may settle at once (at least 1); `settle` runs on a
  // lane's thread (on the caller's with one lane) and must be safe to run
  // beside itself.
  SettleLanes(uint32_t lanes, Settle settle);
  ~SettleLanes();
  SettleLanes(const SettleLanes&) = delete;
  SettleLanes& operator=(const SettleLanes&) = delete;

  bool empty() const { return submitted_ == collected_; }
  bool full() const { return submitted_ - collected_ >= std::max<size_t>(lanes_.size(), 1); }
  // Starts settling `batch`; only when !full().
  void submit(std::vector<scheduler::JobResult> batch, bool retrying);
  // Whether the oldest batch has settled.
  bool oldest_ready() const;
  // The oldest batch's settle, waiting for it; only when !empty().
  SettledBatch collect();

 private:
  struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    // State below is protected by mutex.
    std::optional<std::vector<scheduler::JobResult>> work;
    bool retrying = false;
    std::optional<SettledBatch> done;
    bool stopping = false;
    std::thread thread;  // started last, joined by the destructor
  };
  void serve(Lane& lane);

  Settle settle_;
  // No lanes when one batch settles at a time: submit() settles at once.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::optional<SettledBatch> inline_done_;
  uint64_t submitted_ = 0;
  uint64_t collected_ = 0;
};

}  // namespace orvane::worker_run
