// PreforkPool behind worker_run::WorkerPool; see worker_pool_adapter.hpp.
#include "python/prefork/worker_pool_adapter.hpp"

#include <chrono>

#include "core/log/log.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "python/prefork/pool.hpp"

namespace orvane::prefork {
namespace {

constexpr const char* kAdapterTarget = "_orvane::prefork";
// How long join() waits past its deadline for the shutdown to begin killing
// the children that outran the drain, and for each killed one to be reaped.
constexpr std::chrono::milliseconds kReapBound{10'000};

// Keeps the job it last handed out, whole, so that it can go back to the run.
class ChannelSource final : public JobSource {
 public:
  ChannelSource(runtime::Receiver<Job>& jobs, worker_run::ResultSink& run) : jobs_(jobs), run_(run) {}

  std::optional<PoolJob> recv() override {
    last_.reset();
    Job job;
    for (;;) {
      // Sliced so a closed channel is seen even without a last wakeup.
      switch (jobs_.recv_for(job, std::chrono::milliseconds(100))) {
        case runtime::RecvStatus::Received:
          last_ = std::move(job);
          return PoolJob::of(*last_);
        case runtime::RecvStatus::Closed:
          closed_ = true;
          return std::nullopt;
        case runtime::RecvStatus::Empty:
          break;
      }
    }
  }

  bool give_back(const PoolJob& job) override {
    if (!last_ || last_->id != job.id) return false;
    run_.give_back(std::move(*last_));
    last_.reset();
    return true;
  }

  // Whether the run closed the channel: it is ending, so a pool that ends
  // then has not failed.
  bool closed() const { return closed_; }

 private:
  runtime::Receiver<Job>& jobs_;
  worker_run::ResultSink& run_;
  std::optional<Job> last_;  // used by the pool's run thread only
  bool closed_ = false;      // used by the pool's run thread only
};

// The run keeps a result it can no longer take through its channel and
// settles it itself, so from the pool's side no result is ever lost: readers
// and the watchdog go on (a reader that stopped would leave its child's later
// outcomes unread until shutdown).
class RunSink final : public ResultSink {
 public:
  explicit RunSink(std::shared_ptr<worker_run::ResultSink> sink) : sink_(std::move(sink)) {}
  bool send(PoolResult result) override {
    (void)sink_->send(std::move(result));
    return true;
  }

 private:
  std::shared_ptr<worker_run::ResultSink> sink_;
};

class PreforkWorkerPool final : public PreforkRunPool {
 public:
  explicit PreforkWorkerPool(std::shared_ptr<PreforkPool> pool) : pool_(std::move(pool)) {}

  std::expected<void, std::string> start() override { return pool_->start(); }
  std::optional<std::string> failure() const override {
    runtime::MutexLock lk(mu_);
    return failure_;
  }

  void run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) override {
    {
      runtime::MutexLock lk(mu_);
      state_ = State::Running;
    }
    auto sink = std::make_shared<RunSink>(results);
    ChannelSource source(jobs, *results);
    auto ended = pool_->run(source, sink);
    std::string why = ended ? std::string("no prefork child could be started") : ended.error();
    if (ended) {
      if (auto spawn_error = pool_->last_spawn_error(); !spawn_error.empty()) why += " (" + spawn_error + ")";
    } else {
      ORVANE_LOG_ERROR(kAdapterTarget, "[orvane] prefork pool ended abnormally: {}", ended.error());
    }
    // A stop request closes the channel before the run's end calls stop():
    // a pool that wound down then (its children killed at the drain
    // deadline) ended with the run, and is no failure of the run.
    if (!pool_->stopping() && !(ended && source.closed())) {
      runtime::MutexLock lk(mu_);
      failure_ = why;
    }
    // What is still in the channel, or comes before the run stops, goes back
    // unrun: nothing here can run it, and the owner ends the run.
    while (!pool_->stopping()) {
      auto job = source.recv();
      if (!job) break;
      if (!source.give_back(*job)) {
        sink->send(PoolResult{ResultFailure{job->id, fmt::format("job {} was not run: {}", job->id, why),
                                            job->task_name, 0, job->retry_count, job->max_retries, true, false}});
      }
    }
    {
      runtime::MutexLock lk(mu_);
      state_ = State::Done;
    }
    done_.notify_all();
  }

  bool stop() override { return pool_->stop(); }
  void cancel(const std::string& job_id) override { pool_->cancel(job_id); }
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) override {
    pool_->set_lease_table(std::move(table));
  }
  void set_start_gate(std::shared_ptr<worker_run::StartGate> gate) override { pool_->set_start_gate(std::move(gate)); }
  void set_drain_deadline(std::chrono::steady_clock::time_point deadline) override {
    pool_->set_drain_deadline(deadline);
  }
  std::vector<std::string> running_jobs() const override { return pool_->running_jobs(); }

  // run() returns only after every child has exited and every reader and the
  // watchdog have reported and been joined; join() waits for that. Children
  // are killed at the drain deadline, and on a loaded machine their kill may
  // not be done by `deadline`: then the wait goes on while the shutdown
  // reaps them (prompt once killed), and for the same grace after it as the
  // owner gave past its drain deadline, so a run's end does not abandon an
  // attempt its pool is about to end. Only a pool stuck elsewhere (or a
  // reader held by a process the task forked) is abandoned here.
  bool join(std::chrono::steady_clock::time_point deadline) override {
    {
      runtime::MutexLock lk(mu_);
      if (wait_ended_until(deadline)) return true;
    }
    if (!pool_->await_reaped(kReapBound)) return false;
    auto grace = std::chrono::steady_clock::duration::zero();
    if (auto drain_end = pool_->drain_deadline(); drain_end && *drain_end < deadline) grace = deadline - *drain_end;
    runtime::MutexLock lk(mu_);
    return wait_ended_until(std::chrono::steady_clock::now() + grace);
  }

 private:
  enum class State { Idle, Running, Done };

  // Waits for run() to end (or not to have begun); false when it still runs
  // at `deadline`.
  bool wait_ended_until(std::chrono::steady_clock::time_point deadline) REQUIRES(mu_) {
    while (state_ == State::Running) {
      if (done_.wait_until(mu_, deadline) == std::cv_status::timeout) return state_ != State::Running;
    }
    return true;
  }

  std::shared_ptr<PreforkPool> pool_;
  mutable runtime::Mutex mu_;
  runtime::CondVar done_;
  State state_ GUARDED_BY(mu_) = State::Idle;
  std::optional<std::string> failure_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<PreforkRunPool> make_worker_pool(size_t children, std::string app_path, std::string claim_owner,
                                                 std::string default_python) {
  return std::make_shared<PreforkWorkerPool>(PreforkPool::pool_config(
      children, std::move(app_path), std::move(claim_owner), false, std::move(default_python)));
}

}  // namespace orvane::prefork
