// The ResultSink a worker run hands to its pool and to the Python result
// sender: the sending end of the result channel plus the two places where
// what cannot travel through it waits for the run's end sequence.
//
//   open --close()--> closed: sends keep their result instead (send() false,
//   try_send() Kept) --finish()--> finished: results are dropped; the run is
//   over and nothing is left to settle them
//
// Every result it takes (sent or kept) is held in the scheduler's results in
// hand (scheduler/results_in_hand.hpp) until the run has written it: its
// attempt ended, and no time-out scan of this worker may take it over while
// the result waits in the channel behind a settle the store holds up.
//
// Thread-safety: every method is safe from any thread; mutex_ guards only the
// kept lists and the phase, never a wait on the channel.
#pragma once

#include <memory>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/results_in_hand.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

class RunResultSink final : public ResultSink {
 public:
  RunResultSink(runtime::Sender<scheduler::JobResult> sender, std::shared_ptr<scheduler::ResultsInHand> in_hand)
      : sender_(std::move(sender)), in_hand_(std::move(in_hand)) {}

  bool send(scheduler::JobResult result) override;
  Offer try_send(scheduler::JobResult& result) override;
  void give_back(Job job) override;

  // Closes the result channel: nothing blocks on it from here on.
  void close();
  // What close() turned away since the last call, and the given-back jobs.
  std::vector<scheduler::JobResult> take_kept();
  std::vector<Job> take_given_back();
  // Later results and jobs are discarded: the run has settled what it could.
  void finish();

 private:
  enum class Phase { Open, Closed, Finished };
  bool keep(scheduler::JobResult& result);
  // Held before it is offered (the result loop may release it the moment it
  // is sent); an offer that does not take it releases it again.
  std::vector<scheduler::ResultsInHand::Key> hold(const scheduler::JobResult& result);

  runtime::Sender<scheduler::JobResult> sender_;  // locks itself; closed, never reset
  const std::shared_ptr<scheduler::ResultsInHand> in_hand_;
  runtime::Mutex mutex_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::Open;
  std::vector<scheduler::JobResult> kept_ GUARDED_BY(mutex_);
  std::vector<Job> given_back_ GUARDED_BY(mutex_);
};

}  // namespace orvane::worker_run
