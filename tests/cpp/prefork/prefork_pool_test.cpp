// The prefork pool driving real Python children (python -m orvane.prefork):
// results, crashes, time-outs, cancels, leases, shutdown and the jobs the pool
// cannot run. Children use the venv interpreter and the tasks in fixtures/.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "prefork/prefork_support.hpp"
#include "python/prefork/pool.hpp"

namespace orvane::prefork {
namespace {

using namespace std::chrono_literals;
using namespace testing;

LogCapture* g_log = nullptr;

class QueueSource final : public JobSource {
 public:
  void push(PoolJob job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<PoolJob> recv() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    auto j = std::move(jobs_.front());
    jobs_.pop_front();
    return j;
  }
  // Takes jobs back only once told to, like an owner that can put them back.
  bool give_back(const PoolJob& job) override {
    std::lock_guard lk(mu_);
    if (!takes_back_) return false;
    given_back_.push_back(job.id);
    return true;
  }
  void take_back() {
    std::lock_guard lk(mu_);
    takes_back_ = true;
  }
  std::vector<std::string> given_back() {
    std::lock_guard lk(mu_);
    return given_back_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PoolJob> jobs_;
  bool closed_ = false;
  bool takes_back_ = false;
  std::vector<std::string> given_back_;
};

class CollectSink final : public ResultSink {
 public:
  bool send(PoolResult r) override {
    {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_all();
    return true;
  }
  // The result for `job_id`, waiting up to `limit`.
  std::optional<PoolResult> wait_for(const std::string& job_id, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lk(mu_);
    std::optional<PoolResult> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& r : results_) {
        if (r.job_id() == job_id) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return results_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PoolResult> results_;
};

PoolJob job(std::string id, std::string task, std::string payload = {}, int64_t timeout_ms = 0) {
  return PoolJob{std::move(id), std::move(task), std::move(payload), 1,           5,
                 "default",     timeout_ms,      std::nullopt,       std::nullopt};
}

class PreforkPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_log = &captured_log(); }

  void SetUp() override {
    // The child imports the installed package (the source tree has no built module).
    use_test_children();
    g_log->clear();
  }

  void start(size_t n, std::string app = "wire_tasks:TASKS", std::optional<std::string> owner = std::nullopt) {
    pool_ = PreforkPool::pool_config(n, std::move(app), std::move(owner), false);
    pool_->set_timings(PoolTimings{std::chrono::milliseconds(60000), std::chrono::milliseconds(30000)});
    if (leases_) pool_->set_lease_table(leases_);
    runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  }

  void finish() {
    source_.close();
    if (runner_.joinable()) runner_.join();
    ASSERT_TRUE(outcome_.has_value()) << outcome_.error();
  }

  void TearDown() override {
    source_.close();
    if (runner_.joinable()) runner_.join();
  }

  void set_lease(const std::string& job_id, std::string lease) { leases_->set(job_id, std::move(lease)); }

  QueueSource source_;
  std::shared_ptr<CollectSink> sink_ = std::make_shared<CollectSink>();
  std::shared_ptr<PreforkPool> pool_;
  std::shared_ptr<LeaseTable> leases_;
  std::thread runner_;
  std::expected<void, std::string> outcome_;
};

template <class T>
const T& as(const std::optional<PoolResult>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<T>(r->value));
  return std::get<T>(r->value);
}

TEST_F(PreforkPoolTest, JobsRunInChildrenWithTheirResults) {
  start(2, "wire_tasks:TASKS", "worker-7");
  source_.push(job("e1", "echo", pickled("(('hello',), {})")));
  source_.push(job("n1", "nothing"));
  source_.push(job("o1", "claim_owner"));
  source_.push(job("c1", "chatty"));
  source_.push(job("u1", "no_such_task"));

  auto echo = as<ResultSuccess>(sink_->wait_for("e1"));
  ASSERT_TRUE(echo.result.has_value());
  EXPECT_EQ(unpickled_repr(*echo.result), "'hello'");
  EXPECT_EQ(echo.task_name, "echo");
  EXPECT_FALSE(as<ResultSuccess>(sink_->wait_for("n1")).result.has_value());
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("o1")).result), "'worker-7'");
  // A task printing to standard output must not corrupt the frame stream.
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("c1")).result), "'ok'");
  auto unknown = as<ResultFailure>(sink_->wait_for("u1"));
  EXPECT_TRUE(unknown.error.starts_with("task not registered: no_such_task; the registry that app_path "))
      << unknown.error;
  EXPECT_FALSE(unknown.should_retry);
  EXPECT_EQ(unknown.retry_count, 1);
  EXPECT_EQ(unknown.max_retries, 5);
  finish();
  EXPECT_EQ(pool_->total_restarts(), 0u);
}

// Regression: a second job sent to a busy child overwrote its slot, so the
// first outcome settled the wrong record and the second was discarded.
TEST_F(PreforkPoolTest, BusyChildNeverGetsASecondJob) {
  start(1);
  source_.push(job("slow", "sleep_ms", pickled("((300,), {})")));
  source_.push(job("next", "echo", pickled("((1,), {})")));
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("slow")).result), "300");
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("next")).result), "1");
  finish();
}

// Regression: an over-long traceback produced a header the reader refused,
// ending the child's link and losing the job.
TEST_F(PreforkPoolTest, LongTracebackDoesNotEndTheChildsLink) {
  start(1);
  source_.push(job("boom", "boom"));
  source_.push(job("after", "nothing"));
  auto f = as<ResultFailure>(sink_->wait_for("boom"));
  EXPECT_TRUE(f.error.starts_with("RuntimeError: xxxx")) << f.error.substr(0, 80);
  EXPECT_TRUE(f.error.ends_with(" [truncated]"));
  EXPECT_TRUE(f.should_retry);
  as<ResultSuccess>(sink_->wait_for("after"));
  finish();
  EXPECT_EQ(pool_->total_restarts(), 0u);
}

TEST_F(PreforkPoolTest, CrashMidJobIsReportedRetryableAtOnceAndTheChildReplaced) {
  start(1);
  source_.push(job("crash", "crash"));
  auto f = as<ResultFailure>(sink_->wait_for("crash"));
  EXPECT_EQ(f.error, "prefork child 0 exited while running job crash");
  EXPECT_TRUE(f.should_retry);
  EXPECT_FALSE(f.timed_out);
  source_.push(job("after", "echo", pickled("((2,), {})")));
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("after")).result), "2");
  finish();
  EXPECT_EQ(pool_->total_restarts(), 1u);
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 0 died, restarting"));
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 0 restarted (total restarts: 1)"));
}

TEST_F(PreforkPoolTest, JobPastItsTimeoutIsKilledAndReportedTimedOut) {
  start(1);
  source_.push(job("spin", "spin", {}, 300));
  auto f = as<ResultFailure>(sink_->wait_for("spin"));
  EXPECT_EQ(f.error, "job timed out after 300ms");
  EXPECT_TRUE(f.timed_out);
  EXPECT_TRUE(f.should_retry);
  EXPECT_GE(f.wall_time_ns, 300'000'000);
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 0 exceeded 300ms timeout on job spin, killing"));
  // Children are examined only when a job arrives: no restart yet.
  EXPECT_FALSE(g_log->contains("[orvane] prefork child 0 died, restarting"));
  EXPECT_EQ(pool_->total_restarts(), 0u);
  // The killed child is restarted for the next job; its late end reports nothing more.
  source_.push(job("after", "nothing"));
  as<ResultSuccess>(sink_->wait_for("after"));
  finish();
  EXPECT_EQ(pool_->total_restarts(), 1u);
  EXPECT_EQ(sink_->count(), 2u);
}

TEST_F(PreforkPoolTest, CancelReachesTheRunningChild) {
  start(1);
  source_.push(job("warm", "nothing"));
  as<ResultSuccess>(sink_->wait_for("warm"));  // the pool runs: it takes cancels
  source_.push(job("spin", "spin"));
  // Once is enough: routed to the child once the job holds its slot, and
  // kept for its dispatch until then.
  pool_->cancel("spin");
  EXPECT_EQ(as<ResultCancelled>(sink_->wait_for("spin")).task_name, "spin");
  source_.push(job("after", "nothing"));
  as<ResultSuccess>(sink_->wait_for("after"));
  finish();
  EXPECT_EQ(pool_->total_restarts(), 0u);
}

TEST_F(PreforkPoolTest, CancelOfAJobWaitingForItsChildEndsItUnstarted) {
  // Fault: a cancel for a job held while its child was busy found no slot holding it, was dropped, and the job ran.
  start(1);
  RunMark busy("busy");
  source_.push(job("busy", "spin_marked", pickled(fmt::format("(('{}',), {{}})", busy.path))));
  ASSERT_TRUE(busy.wait());
  RunMark ran("waiting");
  source_.push(job("waiting", "sleep_ms_marked", ran.payload(0)));
  pool_->cancel("waiting");
  // Routed after the first: once it has ended the busy job, the router has
  // seen the first one too.
  pool_->cancel("busy");
  EXPECT_EQ(as<ResultCancelled>(sink_->wait_for("busy")).task_name, "spin_marked");
  EXPECT_EQ(as<ResultCancelled>(sink_->wait_for("waiting")).wall_time_ns, 0);
  EXPECT_NE(access(ran.path.c_str(), F_OK), 0) << "the cancelled job's body ran";
  source_.push(job("after", "nothing"));
  as<ResultSuccess>(sink_->wait_for("after"));
  finish();
  EXPECT_EQ(pool_->total_restarts(), 0u);
}

TEST_F(PreforkPoolTest, AnswerUnderAStaleLeaseIsRefusedButFreesTheChild) {
  leases_ = std::make_shared<LeaseTable>();
  set_lease("warm", "W");
  start(1);
  source_.push(job("warm", "nothing"));
  as<ResultSuccess>(sink_->wait_for("warm"));  // the pool is up and the child idle

  set_lease("old", "L1");
  RunMark running("old");
  source_.push(job("old", "sleep_ms_marked", running.payload(1500)));
  ASSERT_TRUE(running.wait());  // dispatched under L1; it runs 1.5 s more
  set_lease("old", "L2");       // re-dispatched elsewhere meanwhile
  source_.push(job("next", "nothing"));
  as<ResultSuccess>(sink_->wait_for("next"));
  EXPECT_FALSE(sink_->wait_for("old", 0ms).has_value());
  EXPECT_TRUE(g_log->contains(
      "[orvane] prefork child 0 answered for job old under a lease that is no longer current; refusing it — the job "
      "was re-dispatched while that attempt was still running"));
  finish();
}

TEST_F(PreforkPoolTest, ShutdownSendsEachChildItsFrameAndWaits) {
  start(2);
  source_.push(job("a", "nothing"));
  as<ResultSuccess>(sink_->wait_for("a"));
  finish();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(g_log->contains(fmt::format("[orvane] sent shutdown to prefork child {}", i)));
    EXPECT_TRUE(g_log->contains(fmt::format("[orvane] prefork child {} exited", i)));
    EXPECT_FALSE(
        g_log->contains(fmt::format("[orvane] prefork child {} did not exit within 30000 ms of shutdown, killing", i)));
  }
}

TEST_F(PreforkPoolTest, JobAfterStopIsAnsweredRetryableAndThePoolShutsDown) {
  start(1);
  source_.push(job("a", "nothing"));
  as<ResultSuccess>(sink_->wait_for("a"));
  pool_->stop();
  source_.push(job("late", "nothing"));
  runner_.join();
  auto f = as<ResultFailure>(sink_->wait_for("late", 0ms));
  EXPECT_EQ(f.error, "the prefork pool stopped before job late was dispatched");
  EXPECT_TRUE(f.should_retry);
}

// Regression: a child whose app_path did not import greeted anyway and failed
// every job it was sent, so the backlog went to the dead letters.
TEST_F(PreforkPoolTest, BrokenAppPathEndsTheChildBeforeItsGreetingSayingWhy) {
  pool_ = PreforkPool::pool_config(1, "no_such_module:TASKS", std::nullopt, false);
  auto started = pool_->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().contains(
      "failed: child handshake failed: peer closed the connection; the child exited with status 2; its standard "
      "error ended with:\n"))
      << started.error();
  EXPECT_TRUE(started.error().contains(
      "[orvane] prefork child cannot start: could not load app_path 'no_such_module:TASKS': ModuleNotFoundError: No "
      "module named 'no_such_module'"))
      << started.error();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the child was reaped
}

TEST_F(PreforkPoolTest, StartNamesTheInterpreterTheAppPathAndTheChildsError) {
  setenv("ORVANE_PYTHON", "/nonexistent/python", 1);
  pool_ = PreforkPool::pool_config(2, "app:TASKS", std::nullopt, false);
  auto started = pool_->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "no prefork child could be started: the interpreter '/nonexistent/python' running -m orvane.prefork with "
            "app_path 'app:TASKS' failed: failed to spawn child: No such file or directory (os error 2) "
            "(ORVANE_PYTHON names the interpreter, which must have orvane installed; app_path must import there)");
  EXPECT_TRUE(g_log->contains("[orvane] no prefork children started, aborting"));
}

TEST_F(PreforkPoolTest, ChildrenStartedBeforeTheRunRunItsJobsAndOnesNeverRunAreReaped) {
  pool_ = PreforkPool::pool_config(2, "wire_tasks:TASKS", std::nullopt, false);
  ASSERT_TRUE(pool_->start().has_value());
  runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  source_.push(job("j", "nothing"));
  as<ResultSuccess>(sink_->wait_for("j"));
  finish();
  EXPECT_EQ(pool_->total_restarts(), 0u);
  // A started pool whose run never comes leaves no child behind.
  auto unused = PreforkPool::pool_config(1, "wire_tasks:TASKS", std::nullopt, false);
  ASSERT_TRUE(unused->start().has_value());
  unused.reset();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(PreforkPoolTest, CancelBetweenStartAndRunReachesItsJob) {
  // Fault: a cancel for a job claimed while the started pool's run had not yet begun was dropped; the job then ran.
  pool_ = PreforkPool::pool_config(1, "wire_tasks:TASKS", std::nullopt, false);
  ASSERT_TRUE(pool_->start().has_value());
  pool_->cancel("early");
  runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  source_.push(job("early", "spin"));
  // The router takes the cancel off its channel on a thread of its own, so
  // it is either kept for the dispatch (the job ends unstarted) or, when the
  // dispatch came first, written to the child running the job: cancelled
  // either way. A dropped cancel leaves the job spinning.
  as<ResultCancelled>(sink_->wait_for("early"));
  finish();
}

TEST(PreforkConfigTest, WithoutOrvanePythonTheChildrenRunTheOwnersInterpreter) {
  unsetenv("ORVANE_PYTHON");
  EXPECT_EQ(PreforkPool::pool_config(1, "", std::nullopt, false, "/venv/bin/python")->python_executable(),
            "/venv/bin/python");
  setenv("ORVANE_PYTHON", "/opt/py", 1);
  EXPECT_EQ(PreforkPool::pool_config(1, "", std::nullopt, false, "/venv/bin/python")->python_executable(), "/opt/py");
  unsetenv("ORVANE_PYTHON");
}

TEST_F(PreforkPoolTest, NoChildStartedAbortsWithoutTakingAJob) {
  setenv("ORVANE_PYTHON", "/nonexistent/python", 1);
  source_.push(job("j", "echo"));
  start(2);
  runner_.join();
  EXPECT_TRUE(outcome_.has_value());
  EXPECT_TRUE(g_log->contains("[orvane] no prefork children started, aborting"));
  EXPECT_TRUE(g_log->contains(
      "[orvane] failed to spawn prefork child 0: failed to spawn child: No such file or directory (os error 2)"));
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_TRUE(source_.recv().has_value());  // the job is still in the channel
}

TEST_F(PreforkPoolTest, PoolOfNoChildrenAbortsWithoutTakingAJob) {
  source_.push(job("j", "echo"));
  start(0);
  runner_.join();
  EXPECT_TRUE(outcome_.has_value());
  EXPECT_TRUE(g_log->contains("[orvane] no prefork children started, aborting"));
  EXPECT_FALSE(g_log->contains("[orvane] prefork pool running with 0 children"));
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_TRUE(source_.recv().has_value());
}

// Regression: while a job waited for a busy sibling, a child that could not
// be restarted was spawned again every 100 ms.
TEST_F(PreforkPoolTest, ChildThatCannotBeRestartedIsTriedOncePerJobWhileItWaits) {
  RunMark count("count");
  setenv("ORVANE_PYTHON", ORVANE_PREFORK_TEST_DIR "/fixtures/fake_child.sh", 1);
  setenv("FAKE_CHILD", "twice", 1);
  setenv("FAKE_CHILD_COUNT", count.path.c_str(), 1);
  setenv("FAKE_CHILD_PYTHON", kPython.c_str(), 1);
  start(2);
  RunMark running("busy");
  source_.push(job("busy", "sleep_ms_marked", running.payload(1500)));
  ASSERT_TRUE(running.wait());  // child 0 is busy for 1.5 s
  source_.push(job("crash", "crash"));
  EXPECT_EQ(as<ResultFailure>(sink_->wait_for("crash")).error, "prefork child 1 exited while running job crash");
  source_.push(job("next", "nothing"));  // child 1 cannot come back: waits for child 0
  as<ResultSuccess>(sink_->wait_for("next"));
  unsetenv("FAKE_CHILD");
  finish();
  EXPECT_EQ(pool_->total_restarts(), 1u);
  EXPECT_TRUE(
      g_log->contains("[orvane] failed to spawn prefork child 1: child handshake failed: peer closed the connection; "
                      "the child exited with status 0"));
}

// Regression: once no child could be started again, each later job was
// failed retryable, one after another, until the backlog was dead.
TEST_F(PreforkPoolTest, NoChildLeftThatCanStartEndsThePoolAndGivesTheJobBack) {
  RunMark count("count");
  setenv("ORVANE_PYTHON", ORVANE_PREFORK_TEST_DIR "/fixtures/fake_child.sh", 1);
  setenv("FAKE_CHILD", "twice", 1);
  setenv("FAKE_CHILD_COUNT", count.path.c_str(), 1);
  setenv("FAKE_CHILD_PYTHON", kPython.c_str(), 1);
  std::ofstream(count.path) << 1;  // one real start left
  source_.take_back();
  start(1);
  source_.push(job("crash", "crash"));
  as<ResultFailure>(sink_->wait_for("crash"));
  source_.push(job("next", "nothing"));
  runner_.join();
  unsetenv("FAKE_CHILD");
  ASSERT_FALSE(outcome_.has_value());
  EXPECT_TRUE(outcome_.error().starts_with("no prefork child could be started: the interpreter '")) << outcome_.error();
  EXPECT_TRUE(
      outcome_.error().contains("failed: child handshake failed: peer closed the connection; the child exited "
                                "with status 0"))
      << outcome_.error();
  EXPECT_EQ(source_.given_back(), std::vector<std::string>{"next"});
  EXPECT_FALSE(sink_->wait_for("next", 0ms).has_value());
}

struct HandshakeCase {
  const char* mode;
  const char* error;
};

class PreforkHandshakeTest : public PreforkPoolTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(PreforkHandshakeTest, MisbehavingChildIsRefusedKilledAndReaped) {
  RunMark stall("stall_child.sh");
  if (std::string(GetParam().mode) == "stall") {
    // Starts its greeting and never finishes the line.
    std::ofstream(stall.path) << "#!/bin/sh\nprintf '{\"type\":\"hel'\nexec sleep 30\n";
    ASSERT_EQ(chmod(stall.path.c_str(), 0755), 0);
    setenv("ORVANE_PYTHON", stall.path.c_str(), 1);
  } else {
    setenv("ORVANE_PYTHON", ORVANE_PREFORK_TEST_DIR "/fixtures/fake_child.sh", 1);
  }
  setenv("FAKE_CHILD", GetParam().mode, 1);
  pool_ = PreforkPool::pool_config(1, "app:TASKS", std::nullopt, false);
  pool_->set_timings(PoolTimings{std::chrono::milliseconds(300), std::chrono::milliseconds(30000)});
  runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  runner_.join();  // no child started: the pool ends on its own
  unsetenv("FAKE_CHILD");
  EXPECT_TRUE(g_log->contains(fmt::format("[orvane] failed to spawn prefork child 0: {}", GetParam().error)));
  EXPECT_TRUE(g_log->contains("[orvane] no prefork children started, aborting"));
  // The refused child was reaped: no child of ours is left, zombie or not.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PreforkHandshakeTest,
    ::testing::Values(
        HandshakeCase{"heartbeat", "child sent a non-hello frame before the handshake completed"},
        HandshakeCase{"v2",
                      "child speaks worker protocol 2, we speak 1 (child is python 9.9; check ORVANE_PYTHON "
                      "points at the same install)"},
        HandshakeCase{"garbage", "child handshake failed: malformed frame header: expected value at column 1"},
        HandshakeCase{"exit", "child handshake failed: peer closed the connection; the child exited with status 0"},
        HandshakeCase{"silent", "child handshake failed: no hello within 300 ms"},
        HandshakeCase{"stall", "child handshake failed: no hello within 300 ms"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(PreforkConfigTest, PythonExecutableComesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  for (const Case& c : {Case{"/opt/py", "/opt/py"}, Case{"/opt/\xc3\xa9/py", "/opt/\xc3\xa9/py"},
                        Case{"", ""},  // used unchanged, not replaced
                        Case{"/opt/\xff/py", "python"}, Case{"/opt/\xed\xa0\x80", "python"},
                        Case{"/opt/\xc3", "python"}, Case{nullptr, "python"}}) {
    if (c.value) {
      setenv("ORVANE_PYTHON", c.value, 1);
    } else {
      unsetenv("ORVANE_PYTHON");
    }
    EXPECT_EQ(PreforkPool::pool_config(1, "", std::nullopt, false)->python_executable(), c.expected)
        << (c.value ? c.value : "(unset)");
  }
  unsetenv("ORVANE_PYTHON");
}

TEST_F(PreforkPoolTest, RelayingPoolWithoutAStepChannelFailsTheJobRetryableUnrun) {
  pool_ = PreforkPool::pool_config(1, "wire_tasks:TASKS", std::nullopt, true);
  runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  source_.push(job("s1", "crash"));  // would kill the child had it run
  auto f = as<ResultFailure>(sink_->wait_for("s1"));
  EXPECT_EQ(f.error,
            "the steps job s1 already committed could not be read, so it was not dispatched: the attach has not "
            "installed its step channel yet");
  EXPECT_TRUE(f.should_retry);
  EXPECT_FALSE(f.timed_out);
  EXPECT_EQ(f.wall_time_ns, 0);
  EXPECT_EQ((std::pair{f.retry_count, f.max_retries}), (std::pair{1, 5}));
  finish();
  EXPECT_TRUE(g_log->contains(
      "[orvane] not dispatching job s1: its committed steps could not be read (the attach has not installed its step "
      "channel yet)"));
  EXPECT_FALSE(g_log->contains("exited while running"));
  EXPECT_EQ(pool_->total_restarts(), 0u);
}

// A stand-in child that commits steps the pool must refuse and answers its
// job with the step_ack frames it got back (as JSON, not pickled).
constexpr const char* kStepChild = R"(
import json, sys
r, w = sys.stdin.buffer, sys.stdout.buffer
def send(h, p=b""):
    w.write(json.dumps(h).encode() + b"\n" + p); w.flush()
def read():
    h = json.loads(r.readline()); return h, r.read(h.get("payload_len") or 0)
send({"type": "hello", "executor_id": "f", "sdk": "python", "version": "0", "tasks": [], "slots": 1,
      "protocol_version": 1, "capabilities": ["lease", "steps"]})
read()
while True:
    h, _ = read()
    if h["type"] == "shutdown": break
    if h["type"] != "job": continue
    acks = []
    for seq, (job_id, key, lease) in enumerate([("other", "a", None), (h["id"], "b", "stale"),
                                                 (h["id"], "c", h.get("lease"))]):
        send({"type": "step_commit", "job_id": job_id, "seq": seq, "step_key": key, "kind": "run",
              "wake_at": None, "payload_len": 0, "lease": lease})
        acks.append(read()[0])
    body = json.dumps(acks).encode()
    send({"type": "success", "job_id": h["id"], "result_len": len(body), "task_name": h["task_name"],
          "wall_time_ns": 1, "lease": h.get("lease")}, body)
)";

TEST_F(PreforkPoolTest, StepCommitsAreRefusedWithTheReasonOfEach) {
  RunMark script("step_child.py");
  std::ofstream(script.path) << "#!" << kPython << "\n" << kStepChild;
  ASSERT_EQ(chmod(script.path.c_str(), 0755), 0);
  setenv("ORVANE_PYTHON", script.path.c_str(), 1);
  leases_ = std::make_shared<LeaseTable>();
  set_lease("j1", "cur");
  start(1);
  source_.push(job("j1", "stepper"));
  auto ok = as<ResultSuccess>(sink_->wait_for("j1"));  // the current lease passes
  ASSERT_TRUE(ok.result.has_value());
  std::string acks(ok.result->begin(), ok.result->end());
  finish();
  struct Case {
    const char* error;
    const char* failure;
  };
  const Case cases[] = {
      {"execution claim lost for job other", "superseded"},  // not the job it runs
      {"execution claim lost for job j1", "superseded"},     // under a stale lease
      {"step 'c' of job j1 cannot be committed: this worker relays no durable steps", "retryable"},
  };
  for (int seq = 0; seq < 3; ++seq) {
    const std::string expected =
        fmt::format(R"("job_id": "{}", "seq": {}, "ok": false, "already": false)", seq == 0 ? "other" : "j1", seq);
    EXPECT_NE(acks.find(expected), std::string::npos) << acks;
    auto why = fmt::format(R"("error": "{}", "failure": "{}")", cases[seq].error, cases[seq].failure);
    EXPECT_NE(acks.find(why), std::string::npos) << acks;
  }
  EXPECT_EQ(acks.find("wake_at"), std::string::npos) << acks;
  EXPECT_TRUE(g_log->contains(
      "[orvane] prefork child 0 committed step 'a' of job other, which it is not running; refusing it"));
  EXPECT_TRUE(g_log->contains(
      "[orvane] prefork child 0 answered for job j1 under a lease that is no longer current; refusing it — the job "
      "was re-dispatched while that attempt was still running"));
  EXPECT_TRUE(g_log->contains(
      "[orvane] prefork child 0 committed step 'c' of job j1, but this pool relays no steps; refusing it"));
}

// A stand-in child greeting with the capabilities in FAKE_CAPS; it answers
// each job, under the lease it was sent if any, with the job header it got.
constexpr const char* kEchoChild = R"(
import json, os, sys
r, w = sys.stdin.buffer, sys.stdout.buffer
def send(h, p=b""):
    w.write(json.dumps(h).encode() + b"\n" + p); w.flush()
def read():
    h = json.loads(r.readline()); return h, r.read(h.get("payload_len") or 0)
send({"type": "hello", "executor_id": "f", "sdk": "python", "version": "0", "tasks": [], "slots": 1,
      "protocol_version": 1, "capabilities": json.loads(os.environ["FAKE_CAPS"])})
read()
while True:
    h, _ = read()
    if h["type"] == "shutdown": break
    if h["type"] != "job": continue
    body = json.dumps(h).encode()
    send({"type": "success", "job_id": h["id"], "result_len": len(body), "task_name": h["task_name"],
          "wall_time_ns": 1, "lease": h.get("lease")}, body)
)";

TEST_F(PreforkPoolTest, LeaseGoesOnlyToAChildThatClaimedItAndOnlyThenIsChecked) {
  struct Case {
    const char* caps;
    bool table_entry;
    const char* expected_lease;  // null: no lease key, and the lease-less answer still passes
  };
  const Case cases[] = {
      {R"(["lease"])", true, "L1"},
      {R"(["lease"])", false, nullptr},
      {R"(["Lease", "Steps"])", true, nullptr},  // capabilities match exactly
      {"[]", true, nullptr},
  };
  RunMark script("echo_child.py");
  std::ofstream(script.path) << "#!" << kPython << "\n" << kEchoChild;
  ASSERT_EQ(chmod(script.path.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.caps, c.table_entry));
    g_log->clear();
    setenv("ORVANE_PYTHON", script.path.c_str(), 1);
    setenv("FAKE_CAPS", c.caps, 1);
    QueueSource source;
    auto sink = std::make_shared<CollectSink>();
    auto leases = std::make_shared<LeaseTable>();
    if (c.table_entry) leases->set("j", "L1");
    auto pool = PreforkPool::pool_config(1, "app:TASKS", std::nullopt, false);
    pool->set_lease_table(leases);
    std::thread runner([&] { (void)pool->run(source, sink); });
    source.push(job("j", "t"));
    auto r = sink->wait_for("j");
    source.close();
    runner.join();
    ASSERT_TRUE(r.has_value());
    const auto& result = *std::get<ResultSuccess>(r->value).result;
    std::string header(result.begin(), result.end());
    if (c.expected_lease) {
      EXPECT_NE(header.find(fmt::format(R"("lease": "{}")", c.expected_lease)), std::string::npos) << header;
    } else {
      EXPECT_EQ(header.find("\"lease\""), std::string::npos) << header;
    }
  }
}

TEST_F(PreforkPoolTest, CancelWithNothingToCancelIsIgnoredQuietly) {
  // Before the pool runs there is no router to queue for.
  pool_ = PreforkPool::pool_config(1, "wire_tasks:TASKS", std::nullopt, false);
  pool_->cancel("early");
  runner_ = std::thread([this] { outcome_ = pool_->run(source_, sink_); });
  source_.push(job("a", "nothing"));
  as<ResultSuccess>(sink_->wait_for("a"));
  pool_->cancel("ghost");  // no slot holds it
  source_.push(job("b", "echo", pickled("((3,), {})")));
  EXPECT_EQ(unpickled_repr(*as<ResultSuccess>(sink_->wait_for("b")).result), "3");
  finish();
  pool_->cancel("late");  // after shutdown
  for (const char* id : {"early", "ghost", "late"}) {
    EXPECT_FALSE(g_log->contains(fmt::format("[orvane] prefork cancel channel full, dropping cancel for {}", id)));
  }
  EXPECT_FALSE(sink_->wait_for("early", 0ms).has_value());
  EXPECT_FALSE(sink_->wait_for("ghost", 0ms).has_value());
}

// The child's index shows in the failure of a job whose child dies under it.
TEST_F(PreforkPoolTest, ChildThatFailedToStartRunsWithTheOthersAndIsRestartedWithTheNextJob) {
  RunMark script("flaky_child.sh");
  RunMark started("flaky_started");
  {
    std::ofstream out(script.path);
    // The first start exits before greeting; later ones are real children.
    out << "#!/bin/sh\n"
        << "if [ ! -e \"$FLAKY_MARK\" ]; then : >\"$FLAKY_MARK\"; exit 0; fi\n"
        << "exec \"$FAKE_CHILD_PYTHON\" \"$@\"\n";
  }
  ASSERT_EQ(chmod(script.path.c_str(), 0755), 0);
  setenv("ORVANE_PYTHON", script.path.c_str(), 1);
  setenv("FLAKY_MARK", started.path.c_str(), 1);
  setenv("FAKE_CHILD_PYTHON", kPython.c_str(), 1);
  start(2);
  source_.push(job("crash", "crash"));
  // Child 0 came back for this job and, both idle, the lower index ran it.
  EXPECT_EQ(as<ResultFailure>(sink_->wait_for("crash")).error, "prefork child 0 exited while running job crash");
  source_.push(job("after", "nothing"));
  as<ResultSuccess>(sink_->wait_for("after"));
  finish();
  EXPECT_TRUE(
      g_log->contains("[orvane] failed to spawn prefork child 0: child handshake failed: peer closed the connection; "
                      "the child exited with status 0"));
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 1 ready"));
  EXPECT_TRUE(g_log->contains("[orvane] prefork pool running with 1 children"));
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 0 restarted (total restarts: 1)"));
  EXPECT_TRUE(g_log->contains("[orvane] prefork child 0 restarted (total restarts: 2)"));
  EXPECT_FALSE(g_log->contains("[orvane] prefork child 1 died, restarting"));
  EXPECT_EQ(pool_->total_restarts(), 2u);
}

}  // namespace
}  // namespace orvane::prefork
