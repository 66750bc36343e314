// The claims of a poll pass that run side by side. A claim spends most of
// its time waiting for the server to flush its commit; claims in flight
// together on sessions of their own wait for one flush between them, so a
// drain of one job per claim is no longer bound to a flush per job, nor a
// drain of batch claims to a flush per batch. Each claim is still its own
// transaction taking one job, or at most a batch of them.
//
// How many run together is the pass's width: 1 until a pass finds every
// claim it made taken (a backlog), then doubling per such pass up to the
// store's claim concurrency, and back to 1 at the first claim that finds
// nothing, so an idle queue costs one claim a pass.
//
// Thread-safety: run() and the width are the run loop's alone; the helper
// threads share only the guarded round below.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"

namespace orvane::scheduler {

class SideClaims {
 public:
  using Claim = std::function<Result<storage::ClaimOutcome>()>;

  // Up to `most` claims at once; helper threads start at the first run
  // wider than one.
  explicit SideClaims(size_t most) : most_(most < 1 ? 1 : most) {}
  ~SideClaims();
  SideClaims(const SideClaims&) = delete;
  SideClaims& operator=(const SideClaims&) = delete;

  // The width of the next pass, at most `room` (the claims that the free
  // executor slots and the in-flight cap's room hold); at least 1.
  size_t width(size_t room) const;
  // Runs `claim` `n` times at once, one on the calling thread, and returns
  // the outcomes in the order of the calls; then sets the next width.
  std::vector<Result<storage::ClaimOutcome>> run(size_t n, const Claim& claim);
  // Sets the next width from the outcomes of claims that ran side by side
  // elsewhere (ClaimPipeline), as run() does from its own.
  void note(const std::vector<Result<storage::ClaimOutcome>>& outcomes);
  size_t most() const { return most_; }

 private:
  void helper_loop(size_t index);

  const size_t most_;
  size_t width_ = 1;  // the run loop's

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // The current round, guarded by mutex_: helpers with an index below
  // `helpers_wanted_` make one call each into `outcomes_[index + 1]`.
  const Claim* claim_ = nullptr;
  std::vector<Result<storage::ClaimOutcome>>* outcomes_ = nullptr;
  size_t helpers_wanted_ = 0;
  size_t helpers_left_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace orvane::scheduler
