// The executor side of a worker run: whatever takes dispatched jobs off the
// job channel and reports every attempt's outcome. Implemented by the blocking
// thread pool (plain C++ callers), the in-process Python pool (blocking calls
// and coroutines) and the prefork pool (child interpreters over pipes).
//
//   built --run()--> running --job channel closed and empty, or a job taken
//   after stop()--> run() returns --join()--> every attempt handed on ended
//
// run() blocks its caller for the pool's life; the worker run gives it a
// thread of its own. stop(), cancel() and set_lease_table() are safe from any
// thread at any time; join() is called once, after run() returned, with no
// interpreter lock held.
#pragma once

#include <memory>
#include <string>

#include "core/runtime/channel.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/job.hpp"

namespace orvane::worker_run {

// Where a pool reports outcomes. send() blocks while the result channel is
// full; false means the run no longer takes results through the channel (it
// settles the result itself afterwards, so the caller just lets it go).
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual bool send(scheduler::JobResult result) = 0;
};

class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  virtual void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) = 0;
  // Sets the stop flag; answers its previous value. The next job taken from
  // the channel is then discarded and run() returns.
  virtual bool stop() = 0;
  // Forwards an accepted cancel request to the attempt running the job, where
  // the pool can reach one.
  virtual void cancel(const std::string& job_id) = 0;
  // Job id -> lease of its current claim, for pools that echo leases.
  virtual void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) = 0;
  // Waits until every attempt handed on has ended and reported.
  virtual void join() = 0;
};

}  // namespace orvane::worker_run
