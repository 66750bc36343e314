// PreforkPool behind executor::JobRunner; see executor_runner.hpp.
#include "python/prefork/executor_runner.hpp"

#include <chrono>

#include "core/log/log.hpp"

namespace orvane::prefork {
namespace {

// Runs a prefork pool on an executor link's two channels. PoolJobRunner::run wraps the job channel
// in a LinkSource, which the pool's run thread pulls from, and the outcome channel in an
// OutcomeSink, which the child readers also send to. It blocks until the pool ends, then stops the
// link unless the pool was asked to stop.
constexpr const char* kRunnerTarget = "_orvane::executor";

// Keeps the job it last handed out, whole, so that it can be declined.
class LinkSource final : public JobSource {
 public:
  LinkSource(runtime::Receiver<Job>& jobs, PreforkPool& pool) : jobs_(jobs), pool_(pool) {}

  std::optional<PoolJob> recv() override {
    // Forgets the previous job first, so give_back can only match the job handed out last.
    last_.reset();
    Job job;
    for (;;) {
      switch (jobs_.recv_for(job, std::chrono::milliseconds(100))) {
        case runtime::RecvStatus::Received:
          last_ = std::move(job);
          return PoolJob::of(*last_);
        case runtime::RecvStatus::Closed:
          return std::nullopt;
        // Nothing came within 100 ms: wait again. Only a closed channel ends the pool's dispatch
        // loop.
        case runtime::RecvStatus::Empty:
          break;
      }
    }
  }

  bool give_back(const PoolJob& job) override {
    auto link = pool_.side_channel_link();
    // On false the pool reports the job as a retryable failure instead.
    if (!link || !last_ || last_->id != job.id) return false;
    executor::decline_unrun(*link, *last_);
    last_.reset();
    return true;
  }

 private:
  runtime::Receiver<Job>& jobs_;
  PreforkPool& pool_;
  std::optional<Job> last_;  // used by the pool's run thread only
};

class OutcomeSink final : public ResultSink {
 public:
  explicit OutcomeSink(runtime::Sender<scheduler::JobResult> out) : out_(std::move(out)) {}
  bool send(PoolResult result) override {
    for (;;) {
      // A full channel holds the calling thread here, offering the same result every 20 ms; false
      // makes a child's reader end.
      switch (out_.send_for(result, std::chrono::milliseconds(20))) {
        case runtime::SendStatus::Sent:
          return true;
        case runtime::SendStatus::Closed:
          return false;
        case runtime::SendStatus::Full:
          break;
      }
    }
  }

 private:
  runtime::Sender<scheduler::JobResult> out_;
};

class PoolJobRunner final : public executor::JobRunner {
 public:
  explicit PoolJobRunner(std::shared_ptr<PreforkPool> pool) : pool_(std::move(pool)) {}

  void run(runtime::Receiver<Job> jobs, runtime::Sender<scheduler::JobResult> outcomes) override {
    LinkSource source(jobs, *pool_);
    auto ended = pool_->run(source, std::make_shared<OutcomeSink>(std::move(outcomes)));
    if (!ended) ORVANE_LOG_ERROR(kRunnerTarget, "[orvane] prefork pool ended abnormally: {}", ended.error());
    // Not decided by `ended`: a run in which no child started also returns without an error.
    if (pool_->stopping()) return;
    // Nothing runs this executor's jobs any more: tell the scheduler (no free
    // slots) instead of declining every job it goes on sending.
    if (auto link = pool_->side_channel_link()) {
      ORVANE_LOG_ERROR(kRunnerTarget, "[orvane] executor {} has no prefork pool running its jobs{}; stopping",
                       link->executor_id,
                       pool_->last_spawn_error().empty() ? "" : " (" + pool_->last_spawn_error() + ")");
      executor::stop(*link);
    }
  }
  // Only raises a flag; a run waiting in recv notices it at the next job or when the channel
  // closes.
  void stop() override { pool_->stop(); }
  void cancel(const std::string& job_id) override { pool_->cancel(job_id); }
  void set_drain_deadline(std::chrono::steady_clock::time_point deadline) override {
    pool_->set_drain_deadline(deadline);
  }

 private:
  std::shared_ptr<PreforkPool> pool_;
};

}  // namespace

std::shared_ptr<executor::JobRunner> make_executor_runner(std::shared_ptr<PreforkPool> pool) {
  return std::make_shared<PoolJobRunner>(std::move(pool));
}

}  // namespace orvane::prefork
