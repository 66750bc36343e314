// Batch claims that run beside the run loop. A batch claim on a server store
// spends most of its time in the round trip and in the wait for its commit's
// flush; when the run loop waits for it, the executors empty the job channel
// meanwhile and the next claim starts only after it. Here a claim runs on a
// helper thread and session of its own: the run loop dispatches the batch
// of the last claim and starts the next one as soon as places free, and
// claims in flight together wait for one flush of the server's log.
//
// A claim reserves the places its jobs will take in the job channel (and
// under the in-flight cap) until the run loop takes it back: places free
// less places reserved is what the next claim may ask for, so the jobs of
// every claim fit the channel when they come back, whatever the executors
// did meanwhile. The channel has one sender, the run loop.
//
// Finished claims are handed back in the order they started, so the jobs
// of claims in flight together are dispatched in the order one claim at a
// time would have taken them.
//
// Thread-safety: start(), take_done() and take_all() are the run loop's;
// the helper threads share only the guarded list below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/scheduler/scheduler_store.hpp"

namespace orvane::scheduler {

class BatchClaims {
 public:
  using Claim = std::function<Result<ClaimedBatch>()>;
  struct Done {
    Result<ClaimedBatch> outcome;
    int64_t now = 0;  // the claim's "now": its jobs' admission time
  };

  // Up to `most` claims at once; `on_done` runs on the helper thread after
  // each claim ends (the run loop's wake-up). Helpers start at the first
  // claim.
  BatchClaims(size_t most, std::function<void()> on_done);
  ~BatchClaims();
  BatchClaims(const BatchClaims&) = delete;
  BatchClaims& operator=(const BatchClaims&) = delete;

  size_t most() const { return most_; }
  // Claims started and not taken back yet, and the places they hold.
  size_t in_flight() const;
  size_t reserved() const;
  // Starts `claim` on a helper, holding `reserve` places until it is taken
  // back. At most most() at once: a start beyond that is refused (false).
  bool start(size_t reserve, int64_t now, Claim claim);
  // The finished claims at the head of the start order; their places are
  // free again.
  std::vector<Done> take_done();
  // Waits for every claim in flight and takes them all back.
  std::vector<Done> take_all();
  // Waits up to `timeout` for the oldest claim in flight to finish; true
  // when it has (or none is in flight).
  bool wait_head(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    Claim claim;
    size_t reserve = 0;
    int64_t now = 0;
    bool picked = false;
    std::optional<Result<ClaimedBatch>> outcome;
  };
  void helper_loop();
  std::vector<Done> take_locked(bool all, std::unique_lock<std::mutex>& lock);

  const size_t most_;
  const std::function<void()> on_done_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  mutable std::condition_variable finished_;
  // Guarded by mutex_: the claims in start order, the places they hold.
  std::deque<std::shared_ptr<Entry>> entries_;
  size_t reserved_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;  // the run loop's
};

}  // namespace orvane::scheduler
