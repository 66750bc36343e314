// The claims of the poll passes, on a pool of helper threads: a claim runs
// on a helper, and its outcome comes back in the order the claims started.
// A claim spends most of its time waiting for the server to flush its
// commit; claims in flight together on sessions of their own wait for one
// flush between them, so a drain of one job per claim is no longer bound to
// a flush per job, nor a drain of batch claims to a flush per batch. Each
// claim is still its own transaction taking one job, or at most a batch.
//
// Two entry points share the pool:
//
// - run(): a round of claims that the calling pass waits for, one of them
//   on the calling thread (a round of one, the usual one on an idle queue,
//   never touches the pool, so it costs no hand-off to a helper). The
//   one-job pass and the batch pass of a store that takes one claim at a
//   time use it.
// - start() ... take_ready(): batch claims that outlive the pass that
//   started them. A batch claim waits for its commit's flush before its
//   jobs may run; a pass that waited for it with the job channel's other
//   places idle would leave the executors without work for most of that
//   wait, since the places the executors free while it waits could not be
//   claimed for until the next pass. Here a claim holds (reserves) the
//   places it may fill until a pass takes its outcome, so a pass may start
//   more claims for the places freed meanwhile, and those run on while it
//   dispatches.
//
// Life of a started claim:
//
//   start() --> running on a helper --> done (outcome kept) --> take_ready()
//   |<-------------- its jobs' places reserved --------------->|
//
// Claims are taken in the order they were started, a group (claims started
// together by one start()) whole, with every later group already done; the
// caller orders what it took by the claimed jobs, so they reach the channel
// in the order one claim at a time would have taken them, as nearly as
// claims that run side by side can. The reserved count only falls when the
// run loop takes a group, and the run loop is the channel's only sender:
// free places minus reserved ones never goes below zero, so no send of a
// claimed job finds the channel full.
//
// How many claims a pass makes together is its width: 1 until the claims
// taken last all found jobs (all_claimed: a backlog), then doubling per such
// pass up to most(), and back to 1 at the first claim that finds nothing or
// fails, so an idle queue costs one claim a pass. The same test says whether
// a claim more while others are in flight is worth its commit (backlog()).
//
// Helper threads: one per claim on a helper at once, started as the first
// claims need them and never more than most(); they live until stop(), each
// carrying the wait deadline of the thread that started it
// (runtime/wait_deadline.hpp).
//
// Thread-safety: run(), start(), take_ready(), note() and the width are the
// run loop's; in_flight(), reserved(), answered() and poke() may come from
// any thread; helpers touch only the state mutex_ guards. stop() (also the
// destructor) comes after the run loop's last call: it waits for the claims
// running, and drops those no helper has begun, which have taken nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::scheduler {

// Every claim found jobs: none failed and none came back empty (true for no
// claims). The claim pipeline's width and backlog both follow it.
bool all_claimed(const std::vector<Result<storage::ClaimOutcome>>& outcomes);

class ClaimPipeline {
 public:
  using Claim = std::function<Result<storage::ClaimOutcome>()>;
  using Outcomes = std::vector<Result<storage::ClaimOutcome>>;

  // Up to `most` claims in flight at once.
  explicit ClaimPipeline(size_t most) : most_(most < 1 ? 1 : most) {}
  ~ClaimPipeline() { stop(); }
  ClaimPipeline(const ClaimPipeline&) = delete;
  ClaimPipeline& operator=(const ClaimPipeline&) = delete;

  size_t most() const { return most_; }
  // Whether claims may run side by side at all: a store that takes one
  // claim at a time has a pipeline of one, and then no claim outlives its
  // pass (there is no room for a second to start while it runs).
  bool side_by_side() const { return most_ > 1; }

  // ---- The width: the run loop's ------------------------------------------
  // The width of the next pass, at most `room` (the claims that the free
  // places and the in-flight cap's room hold); at least 1.
  size_t width(size_t room) const EXCLUDES(mutex_);
  // Whether the last claims noted all found jobs: more claims while others
  // are in flight are worth their commits only on a backlog.
  bool backlog() const EXCLUDES(mutex_);
  // Sets the next width and the backlog from the outcomes of a pass's
  // claims (run() notes its own).
  void note(const Outcomes& outcomes) EXCLUDES(mutex_);

  // ---- A round the pass waits for ------------------------------------------
  // Runs `claim` `n` times at once (at most most()), one on the calling
  // thread and the rest on helpers, and returns the outcomes in the order of
  // the calls (the calling thread's first); then notes them. Reserves no
  // places: the round is over before the caller sends. Called with no
  // started claim in flight (the passes that use it never leave one).
  Outcomes run(size_t n, const Claim& claim) EXCLUDES(mutex_);

  // ---- Claims that outlive the pass ----------------------------------------
  // Claims started and not yet taken (from any thread), and the places they
  // reserve.
  size_t in_flight() const EXCLUDES(mutex_);
  size_t reserved() const EXCLUDES(mutex_);
  // Of those, the claims whose outcome is in (from any thread).
  size_t answered() const EXCLUDES(mutex_);
  // Starts `n` claims as one group (at most the room under most()), each
  // reserving `jobs` places.
  void start(size_t n, size_t jobs, Claim claim) EXCLUDES(mutex_);
  // The oldest group is done.
  bool front_ready() const EXCLUDES(mutex_);
  // Waits until the oldest group is done, poke() is called or `deadline`
  // passes (a poke made before the call ends it at once).
  void wait_until(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // The outcomes of the oldest group and of every group after it that is
  // done too, up to the first that is not, in start order, their places
  // released; empty when the oldest is not done.
  Outcomes take_ready() EXCLUDES(mutex_);
  // Ends a wait_until, from any thread: places freed, or a stop.
  void poke() EXCLUDES(mutex_);
  void stop() EXCLUDES(mutex_);

 private:
  // An entry's group, jobs and claim are set before it is shared and only
  // read afterwards; its outcome is written by the helper that ran it and
  // read by the run loop, both with mutex_ held.
  struct Entry {
    uint64_t group = 0;
    size_t jobs = 0;
    std::shared_ptr<const Claim> claim;
    std::optional<Result<storage::ClaimOutcome>> outcome;
  };
  // Queues `n` claims as one group; returns the group, 0 when none started.
  uint64_t start_locked(size_t n, size_t jobs, std::shared_ptr<const Claim> claim) REQUIRES(mutex_);
  void helper_loop() EXCLUDES(mutex_);
  bool front_ready_locked() const REQUIRES(mutex_);
  bool group_done_locked(uint64_t group) const REQUIRES(mutex_);

  const size_t most_;

  mutable runtime::Mutex mutex_;
  runtime::CondVar work_;  // a claim queued, or a stop
  runtime::CondVar done_;  // a claim's outcome is in, a poke, or a stop
  // State below is protected by mutex_.
  size_t width_ GUARDED_BY(mutex_) = 1;
  bool backlog_ GUARDED_BY(mutex_) = false;
  uint64_t groups_ GUARDED_BY(mutex_) = 0;
  std::deque<std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);  // started, not taken, in start order
  std::deque<std::shared_ptr<Entry>> todo_ GUARDED_BY(mutex_);     // started, not yet begun by a helper
  bool poked_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  size_t idle_helpers_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> helpers_ GUARDED_BY(mutex_);
};

}  // namespace orvane::scheduler
