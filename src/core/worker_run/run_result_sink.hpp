// The ResultSink a worker run hands to its pool and to the Python result
// sender: the sending end of the result channel plus the two places where
// what cannot travel through it waits for the run's end sequence.
//
//   open --close()--> closed: sends keep their result instead (send() false,
//   try_send() Kept) --finish()--> finished: results are dropped; the run is
//   over and nothing is left to settle them
//
// Thread-safety: every method is safe from any thread; mutex_ guards only the
// kept lists and the phase, never a wait on the channel.
#pragma once

#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

class RunResultSink final : public ResultSink {
 public:
  explicit RunResultSink(runtime::Sender<scheduler::JobResult> sender) : sender_(std::move(sender)) {}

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

  runtime::Sender<scheduler::JobResult> sender_;  // locks itself; closed, never reset
  runtime::Mutex mutex_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::Open;
  std::vector<scheduler::JobResult> kept_ GUARDED_BY(mutex_);
  std::vector<Job> given_back_ GUARDED_BY(mutex_);
};

}  // namespace orvane::worker_run
