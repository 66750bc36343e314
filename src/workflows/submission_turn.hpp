// One workflow submission of this process at a time. A submission is many
// store calls (the definition, the run, the node rows, the jobs), each
// committed on its own; two submissions of one process between each other's
// calls would meet where only the order of those calls keeps them apart (two
// that register the same new name and version would both find none, and the
// second insert would fail). The turn keeps them apart the way holding the
// interpreter lock through the whole call once did, without stopping the
// process's other threads: a submission whose statement waits on a lock that
// one of them holds lets that thread run and release it. Submissions of
// other processes may still come between, as they always could; the store's
// unique indexes and the tracker's locks order those.
//
//   free --Hold()--> taken by one thread --~Hold()--> free
//   taken --fork()--> free in the child (the holder is not there)
//
// The turn is waited for with no other lock held (a caller releases the
// interpreter lock first) and held across the store calls of one submission.
// Its mutex is held only to take or give the turn, never across a store
// call, so a fork takes it across itself (ForkHeld) and the child, which has
// none of the parent's threads, starts with the turn free.
//
// Thread-safety: any thread.
#pragma once

#include <new>

#include "core/records/fork_held.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::workflows {

class SubmissionTurn {
 public:
  // Waits for the process's turn and holds it until it goes.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

 private:
  SubmissionTurn() = default;
  static SubmissionTurn& process();
  void take();
  void give();

  runtime::Mutex mutex_;
  // Waited on with mutex_ held, until taken_ is false.
  runtime::CondVar freed_;
  bool taken_ GUARDED_BY(mutex_) = false;
  // The child's copy of the condition may hold waiters that are not there:
  // it starts anew, as the pools' do.
  const ForkHeld fork_held_{mutex_, [this]() NO_THREAD_SAFETY_ANALYSIS {
                              taken_ = false;
                              new (&freed_) runtime::CondVar();
                            }};
};

}  // namespace orvane::workflows
