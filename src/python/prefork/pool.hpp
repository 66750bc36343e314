// The prefork pool: N Python children, each spoken to over its pipes with the
// executor wire protocol, the pool playing the scheduler's side. A job goes
// only to an idle child; every job the pool cannot run (no live child, a
// failed write, a child that died or was replaced mid-job) is reported at
// once as a retryable failure instead of being left for the claim reaper;
// a job taken after stop() goes back to the source unrun.
//
//   Created --start()--> Started (children up, waiting for run())
//   Created/Started --run()--> Starting --children up--> Running
//   Running --source closed / job after stop()--> Stopping --children gone--> Done
//   Starting --no child started--> Done
//   Running --a job finds every child dead and none can be started again-->
//           Stopping (the job given back unrun) --children gone--> Done, with
//           that error
//
// start() is optional: an owner that must know before it takes any job
// whether the children can run at all calls it, once, before run(); without
// it run() starts them. Children started and never run are killed when the
// handle goes. run() blocks its caller for the pool's life (the owner puts it
// on a thread of its runtime). stop(), cancel(), set_lease_table() and
// set_start_gate() are safe from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/worker_run/start_gate.hpp"
#include "python/prefork/child.hpp"
#include "python/prefork/pool_types.hpp"

namespace orvane::executor {
class ExecutorLink;
}

namespace orvane::prefork {

namespace detail {
class CancelChannel;
struct LinkHolders;
struct RunState;
}  // namespace detail

struct PoolTimings {
  std::chrono::milliseconds hello_timeout{60000};
  std::chrono::milliseconds shutdown_wait{30000};  // per child, one after another
};

class PreforkPool {
 public:
  // Reads ORVANE_PYTHON now; `default_python` when it is unset or not valid
  // Unicode (the owner's own interpreter, or "python").
  static std::shared_ptr<PreforkPool> pool_config(size_t children, std::string app_path,
                                                  std::optional<std::string> claim_owner, bool steps_relay,
                                                  std::string default_python = "python");
  ~PreforkPool();

  // Starts the children now. Fails, with a text naming the interpreter, the
  // app path and the last child's error, when none of them could start;
  // children that failed beside one that started are tried again at the next
  // job, as in run().
  std::expected<void, std::string> start();
  // Runs to completion; the error is the text of an abnormal end (a helper
  // thread that could not be started, or no child left that can start).
  std::expected<void, std::string> run(JobSource& jobs, std::shared_ptr<ResultSink> results);
  bool stop();  // answers the flag's previous value
  bool stopping() const { return stop_.load(); }
  // The error text of the latest failed child start; empty when none failed.
  std::string last_spawn_error() const;
  void cancel(const std::string& job_id);
  void set_lease_table(std::shared_ptr<LeaseTable> table);
  // A worker run's check of each job as it goes to a child (start_gate.hpp):
  // a job cancelled through another queue, or settled, while it waited for
  // the child ends there unstarted. None (an Executor's pool): every job is
  // sent.
  void set_start_gate(std::shared_ptr<worker_run::StartGate> gate);
  // The attached link of the Executor this pool serves (empty in a worker
  // run). The side-channel holder gives jobs their disabled middleware and
  // carries progress and task logs; the step holder gives them their step
  // snapshots and relays their step commits. Jobs dispatched before the
  // holders are filled see no link.
  void set_side_channel_link(std::shared_ptr<executor::ExecutorLink> link);
  void set_step_link(std::shared_ptr<executor::ExecutorLink> link);
  std::shared_ptr<executor::ExecutorLink> side_channel_link() const;
  // The owner's drain deadline: at shutdown, children still finishing their
  // jobs are waited for until then (and no more than the per-child wait),
  // then killed.
  void set_drain_deadline(std::chrono::steady_clock::time_point deadline);
  // Jobs the children are running now (empty when the pool is not running).
  std::vector<std::string> running_jobs() const;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline() const;
  // Waits for the shutdown to kill and reap the children still running at
  // the drain deadline: up to `bound` for it to begin, and up to `bound`
  // after its last kill (a killed child ends promptly, however loaded the
  // machine). True once every child of the run is reaped.
  bool await_reaped(std::chrono::milliseconds bound) const;

  const std::string& python_executable() const { return python_; }
  uint64_t total_restarts() const { return restarts_.load(); }
  void set_timings(PoolTimings t) { timings_ = t; }  // before run()

 private:
  PreforkPool();
  struct Run;
  std::string cannot_start(const std::string& child_error) const;
  // Starts child i; a failure is logged and kept for last_spawn_error().
  std::optional<SpawnedChild> spawn_logged(size_t i);
  // Called by the shutdown as it kills a child that outran its wait.
  void note_kill();
  // The cancel channel, made by the first call (start() or run()); cancels
  // queue in it until run() starts the router, so none is lost to a job
  // claimed before the pool ran.
  std::shared_ptr<detail::CancelChannel> open_cancels();

  size_t n_ = 0;
  std::string app_path_;
  std::string python_;
  std::optional<std::string> claim_owner_;
  bool steps_relay_ = false;
  PoolTimings timings_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> restarts_{0};

  runtime::Mutex cancel_mu_;
  // Set from start() or run() to the shutdown.
  std::shared_ptr<detail::CancelChannel> cancel_tx_ GUARDED_BY(cancel_mu_);
  runtime::Mutex lease_mu_;
  std::shared_ptr<LeaseTable> lease_table_ GUARDED_BY(lease_mu_);
  std::shared_ptr<worker_run::StartGate> start_gate_ GUARDED_BY(lease_mu_);
  const std::shared_ptr<detail::LinkHolders> links_;
  mutable runtime::Mutex spawn_error_mu_;
  std::string spawn_error_ GUARDED_BY(spawn_error_mu_);
  // What start() brought up, one entry per child (empty: its start failed),
  // handed to run() whole; none when start() was not called.
  runtime::Mutex started_mu_;
  std::optional<std::vector<std::optional<SpawnedChild>>> started_ GUARDED_BY(started_mu_);
  mutable runtime::Mutex run_mu_;
  std::shared_ptr<detail::RunState> running_ GUARDED_BY(run_mu_);  // set while run() runs
  std::optional<std::chrono::steady_clock::time_point> drain_deadline_ GUARDED_BY(run_mu_);
  // The shutdown's progress, for await_reaped().
  mutable runtime::Mutex reap_mu_;
  mutable runtime::CondVar reap_cv_;
  std::optional<std::chrono::steady_clock::time_point> last_kill_ GUARDED_BY(reap_mu_);
  bool reaped_ GUARDED_BY(reap_mu_) = false;
};

}  // namespace orvane::prefork
