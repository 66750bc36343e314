// Batch claims that outlive the poll pass that started them. A batch claim
// waits for its commit's flush before its jobs may run; a pass that waited
// for it with the job channel's other places idle would leave the executors
// without work for most of that wait, since the places the executors free
// while it waits could not be claimed for until the next pass. Here a claim
// runs on a helper thread of its own and holds (reserves) the places it may
// fill until a pass takes its outcome, so a pass may start more claims for
// the places freed meanwhile, and those run on while it dispatches.
//
// Life of a claim:
//
//   start() --> running on a helper --> done (outcome kept) --> take_ready()
//   |<-------------- its jobs' places reserved --------------->|
//
// Claims are taken in the order they were started, a group (claims started
// together by one start()) whole, with every later group already done; the
// caller orders what it took by the claimed jobs, so they reach the channel
// in the order one claim at a time would have taken them, as nearly as
// claims that run side by side can. The reserved count only falls when the run loop takes a
// group, and the run loop is the channel's only sender: free places minus
// reserved ones never goes below zero, so no send of a claimed job finds
// the channel full.
//
// Thread-safety: start(), take_ready() and backlog() are the run loop's;
// in_flight() and poke() may come from any thread; helpers touch only the guarded state.
// stop() (also the destructor) waits for the claims running, and drops
// those no helper has begun: they have taken nothing.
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

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"

namespace orvane::scheduler {

class ClaimPipeline {
 public:
  using Claim = std::function<Result<storage::ClaimOutcome>()>;

  // Up to `most` claims in flight at once.
  explicit ClaimPipeline(size_t most) : most_(most < 1 ? 1 : most) {}
  ~ClaimPipeline() { stop(); }
  ClaimPipeline(const ClaimPipeline&) = delete;
  ClaimPipeline& operator=(const ClaimPipeline&) = delete;

  size_t most() const { return most_; }
  // Claims started and not yet taken (from any thread), and the places they
  // reserve.
  size_t in_flight() const;
  size_t reserved() const;
  // Of those, the claims whose outcome is in (from any thread).
  size_t answered() const;
  // Whether the last claims taken all found jobs: more claims while others
  // are in flight are worth their commits only on a backlog.
  bool backlog() const { return backlog_; }
  void set_backlog(bool backlog) { backlog_ = backlog; }
  // Starts `n` claims as one group (at most the room under most()), each
  // reserving `jobs` places.
  void start(size_t n, size_t jobs, Claim claim);
  // The oldest group is done.
  bool front_ready() const;
  // Waits until the oldest group is done, poke() is called or `deadline`
  // passes (a poke made before the call ends it at once).
  void wait_until(std::chrono::steady_clock::time_point deadline);
  // The outcomes of the oldest group and of every group after it that is
  // done too, up to the first that is not, in start order, their places
  // released; empty when the oldest is not done.
  std::vector<Result<storage::ClaimOutcome>> take_ready();
  // Ends a wait_until, from any thread: places freed, or a stop.
  void poke();
  void stop();

 private:
  struct Entry {
    uint64_t group = 0;
    size_t jobs = 0;
    std::shared_ptr<const Claim> claim;
    std::optional<Result<storage::ClaimOutcome>> outcome;
  };
  void helper_loop();
  bool front_ready_locked() const;

  const size_t most_;
  uint64_t groups_ = 0;   // the run loop's
  bool backlog_ = false;  // the run loop's

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // State below is protected by mutex_.
  std::deque<std::shared_ptr<Entry>> entries_;  // started, not taken, in start order
  std::deque<std::shared_ptr<Entry>> todo_;     // started, not yet begun by a helper
  bool poked_ = false;
  bool stop_ = false;
  size_t idle_helpers_ = 0;
  std::vector<std::thread> helpers_;
};

}  // namespace orvane::scheduler
