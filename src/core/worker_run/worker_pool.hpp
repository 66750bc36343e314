// The executor side of a worker run: whatever takes dispatched jobs off the
// job channel and reports every attempt's outcome. Implemented by the blocking
// thread pool (plain C++ callers), the in-process Python pool (blocking calls
// and coroutines) and the prefork pool (child interpreters over pipes).
//
//   built --run()--> running --job channel closed and empty, or a job taken
//   after stop()--> run() returns --join(deadline)--> every attempt handed
//   on ended, or the deadline passed and what still runs is abandoned
//
// run() blocks its caller for the pool's life; the worker run gives it a
// thread of its runtime. stop(), cancel(), set_lease_table(), set_start_gate(),
// set_drain_deadline() and running_jobs() are safe from any thread at any
// time; join() is called once, with no interpreter lock held.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/records/job.hpp"
#include "core/runtime/channel.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/worker_run/start_gate.hpp"

namespace orvane::worker_run {

// Where a pool reports outcomes. Safe from any number of threads at once.
class ResultSink {
 public:
  // Dropped: the run has already ended and settled what it could; the
  // result is lost, which the caller must not mistake for a delivery.
  enum class Offer { Sent, Full, Kept, Dropped };

  virtual ~ResultSink() = default;
  // Blocks while the result channel is full. False means the run no longer
  // takes results through the channel: it keeps this one and settles it
  // itself after the joins, so the caller just lets it go.
  virtual bool send(scheduler::JobResult result) = 0;
  // Never waits (for callers that hold the interpreter lock). Full leaves
  // `result` untouched for a later offer; Sent and Kept take it. Sinks that
  // do not override this wait like send().
  virtual Offer try_send(scheduler::JobResult& result) { return send(std::move(result)) ? Offer::Sent : Offer::Kept; }
  // A job the pool took off the channel but will not run (stop() was called):
  // the run puts it back to Pending instead of leaving it Running for the
  // reaper. No result is reported for it.
  virtual void give_back(Job job) { (void)job; }
};

class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  virtual void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) = 0;
  // Sets the stop flag; answers its previous value. The next job taken from
  // the channel is then given back unrun and run() returns.
  virtual bool stop() = 0;
  // Forwards an accepted cancel request to the attempt running the job, where
  // the pool can reach one.
  virtual void cancel(const std::string& job_id) = 0;
  // Job id -> lease of its current claim: the epoch each attempt's result
  // carries, and the lease of pools that echo one.
  virtual void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) = 0;
  // What each attempt is checked against as it is handed to a slot, before
  // its body begins (start_gate.hpp); the run sets it with the lease table.
  // A pool's cancel() notes its cancels there too.
  virtual void set_start_gate(std::shared_ptr<StartGate> gate) { (void)gate; }
  // When the run's drain ends: a pool that waits for its attempts while it
  // winds down (prefork children finishing their jobs) waits no longer.
  virtual void set_drain_deadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // Waits until every attempt handed on has ended and reported, or until
  // `deadline`. False: attempts still run; they are abandoned to their
  // threads and whatever they report later is dropped. A pool that ends its
  // attempts itself at the drain deadline may wait past `deadline`, bounded,
  // for that ending to finish.
  virtual bool join(std::chrono::steady_clock::time_point deadline) = 0;
  // The jobs of the attempts still running, for the warning that names what
  // an ending run abandons.
  virtual std::vector<std::string> running_jobs() const { return {}; }
  // Whether a job claimed now would find something to run it soon; the run's
  // scheduler claims nothing while this is false. Asked on the scheduler's
  // thread before each claim, so it must answer at once.
  virtual bool has_room() const { return true; }
};

}  // namespace orvane::worker_run
