// The prefork pool behind a worker run's WorkerPool: jobs come off the run's
// job channel, outcomes go to its result sink, leases come from the
// scheduler's claim epochs, and no job taken is ever left without an answer.
#include <gtest/gtest.h>

#include <thread>

#include "prefork/prefork_support.hpp"
#include "python/prefork/pool.hpp"
#include "python/prefork/worker_pool_adapter.hpp"

namespace orvane::prefork {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using scheduler::JobResult;

// Records every result; answers `accept` like a run whose channel is open
// (true) or one that has closed it and keeps results aside (false).
class RunResults final : public worker_run::ResultSink {
 public:
  explicit RunResults(bool accept) : accept_(accept) {}
  bool send(JobResult r) override {
    {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_all();
    return accept_;
  }
  std::optional<JobResult> wait_for(const std::string& job_id, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lk(mu_);
    std::optional<JobResult> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& r : results_) {
        if (r.job_id() == job_id) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return results_.size();
  }
  void give_back(Job job) override {
    std::lock_guard lk(mu_);
    given_back_.push_back(std::move(job.id));
  }
  std::vector<std::string> given_back() {
    std::lock_guard lk(mu_);
    return given_back_;
  }

 private:
  bool accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JobResult> results_;
  std::vector<std::string> given_back_;
};

Job make_job(std::string id, std::string task, std::string payload = {}, int64_t timeout_ms = 0) {
  Job j;
  j.id = std::move(id);
  j.queue = "default";
  j.task_name = std::move(task);
  j.payload.assign(payload.begin(), payload.end());
  j.retry_count = 2;
  j.max_retries = 4;
  j.timeout_ms = timeout_ms;
  return j;
}

template <class T>
T result_as(const std::optional<JobResult>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r || !std::holds_alternative<T>(r->value)) {
    ADD_FAILURE() << "unexpected result for " << (r ? r->job_id() : "<none>");
    return T{};
  }
  return std::get<T>(r->value);
}

class PreforkWorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_children();
    captured_log().clear();
  }
  void TearDown() override { close_and_join(); }

  void start(size_t n, bool accept = true, std::string app = "wire_tasks:TASKS") {
    results_ = std::make_shared<RunResults>(accept);
    pool_ = make_worker_pool(n, std::move(app), "worker-3", "python");
    ASSERT_TRUE(pool_);
    pool_->set_lease_table(epochs_);
    runner_ = std::thread([this, rx = rx_] { pool_->run(rx, results_); });
  }
  void push(Job j) { ASSERT_EQ(tx_.try_send(std::move(j)), runtime::SendStatus::Sent); }
  void set_epoch(const std::string& job_id, std::string lease) { epochs_->set(job_id, std::move(lease)); }
  // The scheduler's end: its sender goes, then the run joins the pool.
  void close_and_join() {
    tx_.reset();
    if (runner_.joinable()) runner_.join();
    if (pool_) {
      EXPECT_TRUE(pool_->join(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    }
  }

  runtime::Sender<Job> tx_;
  runtime::Receiver<Job> rx_;
  std::shared_ptr<scheduler::ClaimEpochs> epochs_ = std::make_shared<scheduler::ClaimEpochs>();
  std::shared_ptr<RunResults> results_;
  std::shared_ptr<PreforkRunPool> pool_;
  std::thread runner_;

 public:
  PreforkWorkerPoolTest() { std::tie(tx_, rx_) = runtime::make_channel<Job>(8); }
};

TEST_F(PreforkWorkerPoolTest, JobsFromTheRunsChannelRunInChildrenWithTheirResults) {
  start(2);
  push(make_job("e1", "echo", pickled("(('hi',), {})")));
  push(make_job("o1", "claim_owner"));
  push(make_job("u1", "no_such_task"));
  auto echo = result_as<scheduler::JobSuccess>(results_->wait_for("e1"));
  ASSERT_TRUE(echo.result);
  EXPECT_EQ(unpickled_repr(*echo.result), "'hi'");
  EXPECT_EQ(unpickled_repr(*result_as<scheduler::JobSuccess>(results_->wait_for("o1")).result), "'worker-3'");
  auto unknown = result_as<scheduler::JobFailure>(results_->wait_for("u1"));
  EXPECT_TRUE(unknown.error.starts_with("task not registered: no_such_task; the registry that app_path "))
      << unknown.error;
  EXPECT_EQ(unknown.retry_count, 2);
  EXPECT_EQ(unknown.max_retries, 4);
  close_and_join();
  EXPECT_TRUE(captured_log().contains("[orvane] sent shutdown to prefork child 1"));
}

// Regression: a reader stopped at the first result the run set aside, so a
// child's later outcomes were never read while the run wound down.
TEST_F(PreforkWorkerPoolTest, ResultsSetAsideByTheRunDoNotStopTheReaders) {
  start(1, /*accept=*/false);
  push(make_job("a", "nothing"));
  push(make_job("b", "echo", pickled("((5,), {})")));
  result_as<scheduler::JobSuccess>(results_->wait_for("a"));
  EXPECT_EQ(unpickled_repr(*result_as<scheduler::JobSuccess>(results_->wait_for("b")).result), "5");
}

TEST_F(PreforkWorkerPoolTest, AnswerUnderASupersededClaimEpochIsRefused) {
  start(1);
  set_epoch("old", "EPOCH1");
  RunMark running("old");
  push(make_job("old", "sleep_ms_marked", running.payload(1500)));
  ASSERT_TRUE(running.wait());  // dispatched under EPOCH1; it runs 1.5 s more
  set_epoch("old", "EPOCH2");   // the scheduler re-claimed it meanwhile
  set_epoch("next", "N1");
  push(make_job("next", "nothing"));
  result_as<scheduler::JobSuccess>(results_->wait_for("next"));  // its current epoch passes
  EXPECT_FALSE(results_->wait_for("old", 0ms).has_value());
  EXPECT_TRUE(captured_log().contains(
      "[orvane] prefork child 0 answered for job old under a lease that is no longer current; refusing it — the job "
      "was re-dispatched while that attempt was still running"));
}

// Regression: a job whose header could not fit was half written and ended
// the child's link; now it fails alone before a byte is sent.
TEST_F(PreforkWorkerPoolTest, OversizeJobFailsAloneAndTheChildGoesOn) {
  start(1);
  Job big = make_job("big", "echo");
  big.metadata = "{\"blob\":\"" + std::string(70000, 'm') + "\"}";
  push(std::move(big));
  push(make_job("after", "nothing"));
  auto f = result_as<scheduler::JobFailure>(results_->wait_for("big"));
  EXPECT_EQ(f.error, "job big cannot be sent to a prefork child: frame header exceeds 65536 bytes");
  EXPECT_FALSE(f.should_retry);
  result_as<scheduler::JobSuccess>(results_->wait_for("after"));
  EXPECT_FALSE(captured_log().contains("[orvane] prefork child 0 died, restarting"));
}

TEST_F(PreforkWorkerPoolTest, CancelReachesTheChildRunningTheJob) {
  start(1);
  push(make_job("spin", "spin"));
  std::optional<JobResult> r;
  // Routed only once the job holds a slot; repeat until it lands.
  for (int i = 0; i < 600 && !r; ++i) {
    pool_->cancel("spin");
    r = results_->wait_for("spin", 100ms);
  }
  EXPECT_EQ(result_as<scheduler::JobCancelled>(r).task_name, "spin");
}

TEST_F(PreforkWorkerPoolTest, JobTakenAfterStopIsGivenBackUnrunAndTheRestStayInTheChannel) {
  start(1);
  push(make_job("a", "nothing"));
  result_as<scheduler::JobSuccess>(results_->wait_for("a"));
  EXPECT_FALSE(pool_->stop());
  EXPECT_TRUE(pool_->stop());
  push(make_job("late", "nothing"));
  push(make_job("later", "nothing"));
  runner_.join();  // the pool ends on the first job after stop, channel still open
  EXPECT_EQ(results_->given_back(), std::vector<std::string>{"late"});
  EXPECT_EQ(results_->count(), 1u);
  Job left;
  ASSERT_EQ(rx_.try_recv(left), runtime::RecvStatus::Received);  // the run puts it back itself
  EXPECT_EQ(left.id, "later");
}

// Regression: a pool without children failed every job retryable, so the
// run dead-lettered its backlog in seconds.
TEST_F(PreforkWorkerPoolTest, NoChildStartedGivesEveryJobBackAndSaysWhy) {
  setenv("ORVANE_PYTHON", "/nonexistent/python", 1);
  start(2);
  push(make_job("j1", "echo"));
  push(make_job("j2", "echo"));
  for (int i = 0; i < 500 && results_->given_back().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(results_->given_back(), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(results_->count(), 0u);
  EXPECT_EQ(pool_->failure(),
            "no prefork child could be started (failed to spawn child: No such file or directory (os error 2))");
  close_and_join();
  EXPECT_TRUE(captured_log().contains("[orvane] no prefork children started, aborting"));
}

TEST_F(PreforkWorkerPoolTest, StartRefusesAPoolWhoseChildrenCannotStart) {
  setenv("ORVANE_PYTHON", "/nonexistent/python", 1);
  pool_ = make_worker_pool(2, "wire_tasks:TASKS", "worker-3", "python");
  auto started = pool_->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(
      started.error().starts_with("no prefork child could be started: the interpreter '/nonexistent/python' "
                                  "running -m orvane.prefork with app_path 'wire_tasks:TASKS' failed: "))
      << started.error();
  EXPECT_FALSE(pool_->failure().has_value());
}

TEST(PreforkWorkerPoolJoinTest, JoinBeforeAnyRunReturnsAtOnce) {
  EXPECT_TRUE(make_worker_pool(1, "", "w", "python")->join(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace orvane::prefork
