// The running link (threads, outcomes, side channel, heartbeats, stop, wait,
// shutdown) and step commits over it, against a scheduler peer on 127.0.0.1
// that speaks the wire protocol over a real TCP connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/worker/attach_dial.hpp"
#include "core/worker/executor_runtime.hpp"
#include "core/worker/step_commit.hpp"
#include "core/worker/tls.hpp"
#include "executor/test_peers.hpp"
#include "support/eventually.hpp"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using scheduler::JobResult;
using testing::ExecutorLogs;
using testing::Listener;

// The scheduler's end of one attached connection.
class SchedulerPeer {
 public:
  // The capabilities are sent in the ack, so a test chooses here what the scheduler offers; by
  // default that is both a side channel and steps.
  explicit SchedulerPeer(std::vector<std::string> caps = {"side_channel", "steps"}) : caps_(std::move(caps)) {}
  ~SchedulerPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return listener_.port(); }

  // Accepts the executor and acknowledges its hello, on a thread of its own
  // while the executor side shakes hands on the caller's.
  std::expected<AttachedLink, AttachError> attach(ExecutorConfig config) {
    std::thread accept([this] {
      fd_ = listener_.accept();
      ASSERT_GE(fd_, 0);
      // Reader and writer get a duplicate each, and fd_ stays with this class for close() and the
      // destructor.
      reader_ = std::make_unique<wire::FrameReader>(wire::fd_source(::dup(fd_), true));
      writer_ = wire::new_frame_writer(wire::fd_sink(::dup(fd_), true));
      hello = std::get<wire::Hello>(next());
      send(wire::HelloAck{"sched", 1, caps_});
    });
    auto transport = connect(*parse_attach_address(fmt::format(":{}", port())), 2s, nullptr);
    EXPECT_TRUE(transport.has_value());
    auto link = handshake(std::move(*transport), std::move(config));
    // After the join, fd_, reader_, writer_ and hello are set and visible to the caller, so the
    // methods below need no lock. They must not be used before attach() has returned.
    accept.join();
    return link;
  }

  void send(const wire::SchedulerMessage& m, std::string_view payload = "") {
    ASSERT_TRUE(wire::write_scheduler_frame(*writer_, m, payload));
  }
  // Blocks until a frame arrives. A failed read is recorded as a test failure and gives
  // Heartbeat{999}, a value no test here expects; the payload is then left as it was.
  wire::ExecutorMessage next(std::string* payload = nullptr) {
    auto f = wire::read_executor_frame(*reader_);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) return wire::Heartbeat{999};
    if (payload) *payload = f->payload;
    return f->message;
  }
  // The next frame that is not a heartbeat.
  wire::ExecutorMessage next_about_a_job(std::string* payload = nullptr) {
    for (;;) {
      // Each pass overwrites the payload, so at the end it belongs to the frame returned and not
      // to a skipped heartbeat.
      auto m = next(payload);
      if (!std::holds_alternative<wire::Heartbeat>(m)) return m;
    }
  }
  // Shuts the connection down instead of closing fd_: the duplicates held by reader and writer
  // would otherwise keep it open and the executor would see no end. fd_ stays valid for the
  // destructor.
  void close() { ::shutdown(fd_, SHUT_RDWR); }

  wire::Hello hello;

 private:
  std::vector<std::string> caps_;
  Listener listener_;
  int fd_ = -1;
  std::unique_ptr<wire::FrameReader> reader_;
  std::unique_ptr<wire::FrameWriter> writer_;
};

// The retry count of 2 and the limit of 4 come back in the failures the tests expect. A payload of
// exactly three bytes has to go with it.
wire::Job runtime_job_frame(std::string id, std::optional<std::string> lease, std::string task = "echo") {
  return wire::Job{.id = std::move(id),
                   .task_name = std::move(task),
                   .payload_len = 3,
                   .retry_count = 2,
                   .max_retries = 4,
                   .queue = "default",
                   .timeout_ms = 5000,
                   .lease = std::move(lease)};
}

void send_result(runtime::Sender<JobResult>& out, JobResult r) {
  // Tries again while the channel is full. Any other status ends the loop, so a closed channel
  // drops the result instead of holding the runner thread.
  while (out.send_for(r, 20ms) == runtime::SendStatus::Full) {
  }
}

// Runs each job by handing it to `body` on the runtime thread. A job taken
// after stop() is given back unrun, as the prefork pool does.
class ScriptedRunner final : public JobRunner {
 public:
  using Body = std::function<void(const Job&, runtime::Sender<JobResult>&)>;
  explicit ScriptedRunner(Body body) : body_(std::move(body)) {}

  void run(runtime::Receiver<Job> jobs, runtime::Sender<JobResult> outcomes) override {
    // Stands for a runner that stops without emptying its channel, so that the link has to answer
    // the jobs left inside.
    if (hold_until_stopped) {
      while (!stopped.load()) std::this_thread::sleep_for(5ms);
      return;  // leaves whatever the channel holds
    }
    Job job;
    for (;;) {
      // stop() does not end this loop, a closed channel does. In between, the runner keeps taking
      // jobs, so those that arrive after the stop can be handed back.
      auto got = jobs.recv_for(job, 20ms);
      if (got == runtime::RecvStatus::Closed) return;
      if (got == runtime::RecvStatus::Empty) continue;
      if (stopped.load()) {
        // Needs link to be set, which the tests do right after spawning. The decline is written
        // through the link, not through outcomes.
        decline_unrun(*link, job);
        continue;
      }
      body_(job, outcomes);
    }
  }
  void stop() override { stopped = true; }
  void cancel(const std::string& job_id) override {
    std::lock_guard lock(mu);
    cancels.push_back(job_id);
  }
  // Records that a deadline was given and ignores its value; one test checks that shutdown()
  // passes it on.
  void set_drain_deadline(std::chrono::steady_clock::time_point) override { drain_deadline_set = true; }

  std::shared_ptr<ExecutorLink> link;  // set once spawned
  bool hold_until_stopped = false;
  std::atomic<bool> stopped{false};
  std::atomic<bool> drain_deadline_set{false};
  std::mutex mu;
  std::vector<std::string> cancels;

 private:
  Body body_;
};

// Returns the job's payload as its result, with a fixed 7 that the tests look for as the wall time
// of the success frame.
JobResult echo_result(const Job& job) {
  return JobResult{scheduler::JobSuccess{job.id, job.task_name, job.payload, 7}};
}

ExecutorConfig runtime_config(uint32_t slots) {
  ExecutorConfig c("test", "0");
  c.tasks = {"echo"};
  c.slots = slots;
  // Short, so the tests that read until a certain heartbeat arrives do not wait long.
  c.heartbeat_interval = 100ms;
  c.shutdown_budget = 2s;
  return c;
}

// An attached and running executor. Attach, spawn and setting the runner's link happen in this
// order in the constructor, and tests send jobs after it, so a job finds the link in place.
struct Running {
  Running(SchedulerPeer& peer, std::shared_ptr<ScriptedRunner> r, ExecutorConfig config) : runner(std::move(r)) {
    auto attached = peer.attach(std::move(config));
    EXPECT_TRUE(attached.has_value());
    handle = spawn_threads(std::move(*attached), runner);
    runner->link = handle.link();
  }
  ExecutorLink& link() const { return *handle.link(); }
  std::shared_ptr<ScriptedRunner> runner;
  ExecutorHandle handle;
};

TEST(ExecutorRuntime, RunsJobsAndAnswersEachUnderItsLeaseThenDrainsOnShutdown) {
  ExecutorLogs::get().take();
  SchedulerPeer peer;
  Running ex(peer, std::make_shared<ScriptedRunner>([](const Job& job, auto& out) {
               if (job.task_name == "nothing") {
                 send_result(out, JobResult{scheduler::JobSuccess{job.id, job.task_name, std::nullopt, 1}});
               } else if (job.task_name == "boom") {
                 send_result(out, JobResult{scheduler::JobFailure{job.id, "ValueError: no", job.task_name, 2,
                                                                  job.retry_count, job.max_retries, false, true}});
               } else {
                 send_result(out, echo_result(job));
               }
             }),
             runtime_config(2));
  peer.send(runtime_job_frame("j-1", "L1"), "abc");
  peer.send(runtime_job_frame("j-2", std::nullopt, "nothing"), "xyz");
  peer.send(runtime_job_frame("j-3", "L3", "boom"), "xyz");

  std::string payload;
  auto first = std::get<wire::Success>(peer.next_about_a_job(&payload));
  // The 3 is the length of the payload that follows, 7 the wall time from echo_result, and "L1"
  // the lease the job came with. The runner did not supply the lease; the link added it.
  EXPECT_EQ(first, (wire::Success{"j-1", 3, "echo", 7, "L1"}));
  EXPECT_EQ(payload, "abc");
  auto second = std::get<wire::Success>(peer.next_about_a_job(&payload));
  // A task without a result has no payload length at all, which differs from a length of zero. A
  // job that came without a lease is answered without one.
  EXPECT_EQ(second, (wire::Success{"j-2", std::nullopt, "nothing", 1, std::nullopt}));
  EXPECT_EQ(payload, "");
  auto third = std::get<wire::Failure>(peer.next_about_a_job());
  // The last two flags pass through as the runner set them: should_retry is false and timed_out is
  // true.
  EXPECT_EQ(third, (wire::Failure{"j-3", "ValueError: no", 2, 4, "boom", 2, false, true, "L3"}));

  // Every outcome is out: the heartbeat reports all slots free again.
  for (;;) {
    auto m = peer.next();
    if (auto* hb = std::get_if<wire::Heartbeat>(&m); hb && hb->free_slots == 2) break;
  }
  EXPECT_EQ(ex.link().jobs_in_flight.load(), 0u);
  EXPECT_EQ(ex.link().lease_of("j-1"), std::nullopt);  // forgotten once answered

  // Nothing has stopped the link, so the wait runs out its 50 ms and reports false.
  EXPECT_FALSE(wait_until(ex.handle, 50ms));
  // Copied before shutdown() takes the handle, since link() goes through that handle.
  const std::string id = ex.link().executor_id;
  shutdown(std::move(ex.handle));
  EXPECT_TRUE(ex.runner->drain_deadline_set.load());
  auto logs = ExecutorLogs::get().take();
  EXPECT_NE(std::find(logs.begin(), logs.end(), fmt::format("3|[orvane] executor {} detached", id)), logs.end());
  EXPECT_EQ(std::find(logs.begin(), logs.end(),
                      fmt::format("1|[orvane] an executor thread panicked during shutdown of {}", id)),
            logs.end());
}

TEST(ExecutorRuntime, ProgressAndTaskLogsGoOutBeforeTheirJobsOutcome) {
  SchedulerPeer peer;
  // Still null when the runner is built. The body captures it by reference, and it is assigned
  // before the job is sent, so the body finds it set.
  std::shared_ptr<ExecutorLink> link;
  auto runner = std::make_shared<ScriptedRunner>([&](const Job& job, auto& out) {
    // Values sent in quick succession may be merged, so the peer could see 10, 20, 30 or just 30.
    // The checks below therefore ask for rising values that end in 30, not for a count.
    for (int p : {10, 20, 30}) send_progress(*link, job.id, p);
    send_task_log(*link, job.id, job.task_name, "info", "hello", std::nullopt);
    send_task_log(*link, job.id, job.task_name, "warn", "with extra", std::string("{\"k\":1}"));
    send_result(out, echo_result(job));
  });
  auto attached = peer.attach(runtime_config(1));
  ASSERT_TRUE(attached.has_value());
  auto handle = spawn_threads(std::move(*attached), runner);
  link = handle.link();
  runner->link = link;
  peer.send(runtime_job_frame("j-1", "L1"), "abc");

  std::vector<int> progress;
  std::vector<wire::TaskLog> logs;
  std::string extra;
  // Reading stops at the success frame. Progress or log lines sent after it would be missing from
  // the lists, so the checks below also prove the order.
  for (;;) {
    std::string payload;
    auto m = peer.next_about_a_job(&payload);
    if (auto* p = std::get_if<wire::Progress>(&m)) {
      EXPECT_EQ(p->lease, "L1");
      progress.push_back(p->progress);
    } else if (auto* t = std::get_if<wire::TaskLog>(&m)) {
      logs.push_back(*t);
      // The extra text travels as the frame's payload, and extra_len says whether there is any.
      if (t->extra_len) extra = payload;
    } else {
      ASSERT_TRUE(std::holds_alternative<wire::Success>(m));
      break;
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 30);  // coalesced: the newest value is never lost
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (wire::TaskLog{"j-1", "echo", "info", "hello", std::nullopt, "L1"}));
  // {"k":1} is seven bytes long.
  EXPECT_EQ(logs[1].extra_len, 7u);
  EXPECT_EQ(extra, "{\"k\":1}");
  shutdown(std::move(handle));
}

TEST(ExecutorRuntime, WithoutASideChannelProgressAndTaskLogsAreDroppedSilently) {
  SchedulerPeer peer({"steps"});
  std::shared_ptr<ExecutorLink> link;
  auto runner = std::make_shared<ScriptedRunner>([&](const Job& job, auto& out) {
    send_progress(*link, job.id, 50);
    send_task_log(*link, job.id, job.task_name, "info", "unseen", std::nullopt);
    send_result(out, echo_result(job));
  });
  auto attached = peer.attach(runtime_config(1));
  ASSERT_TRUE(attached.has_value());
  auto handle = spawn_threads(std::move(*attached), runner);
  link = handle.link();
  runner->link = link;
  peer.send(runtime_job_frame("j-1", std::nullopt), "abc");
  // This is the first frame that is not a heartbeat, so no progress or log frame went out ahead of
  // it.
  EXPECT_TRUE(std::holds_alternative<wire::Success>(peer.next_about_a_job()));
  // The counter stands for lines pushed out of a full queue; lines that had no channel to go to
  // are not added to it.
  EXPECT_EQ(link->task_logs_dropped.load(), 0u);
  shutdown(std::move(handle));
}

TEST(ExecutorRuntime, AFullTaskLogQueueShedsItsOldestEntriesAndCountsThem) {
  SchedulerPeer peer;
  ExecutorConfig config = runtime_config(1);
  config.task_log_capacity = 0;  // treated as 1
  auto attached = peer.attach(config);
  ASSERT_TRUE(attached.has_value());
  std::string payload;
  auto [tx, rx] = runtime::make_channel<Job>(1);
  // Built directly, without spawn_threads, so no thread empties the log queue and the counts are
  // exact.
  ExecutorLink link(std::move(*attached), std::move(tx));
  for (int i = 0; i < 3; ++i) send_task_log(link, "j", "t", "info", fmt::format("line {}", i), std::nullopt);
  EXPECT_EQ(link.task_logs_dropped.load(), 2u);
  auto kept = link.next_task_log();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->message, "line 2");
  EXPECT_FALSE(link.next_task_log().has_value());
  // With no handle to shut down, the test ends the connection itself.
  link.close_connection();
}

TEST(ExecutorRuntime, StopSendsOneEmptyHeartbeatAndWaitReturnsAtOnceAfterIt) {
  ExecutorLogs::get().take();
  SchedulerPeer peer;
  Running ex(peer,
             std::make_shared<ScriptedRunner>([](const Job& job, auto& out) { send_result(out, echo_result(job)); }),
             runtime_config(3));
  // The periodic heartbeat carries the free slots.
  EXPECT_EQ(peer.next(), wire::ExecutorMessage(wire::Heartbeat{3}));
  stop(ex.link());
  // The second call must have no effect; the count of "draining" lines at the end shows that one
  // was logged.
  stop(ex.link());
  // stop() is given just the link and cannot reach the runner, so the runner is told separately.
  ex.runner->stop();
  // A limit of zero is enough, because the stop has already ended the session.
  EXPECT_TRUE(wait_until(ex.handle, 0ms));
  for (;;) {
    auto m = peer.next();
    if (m == wire::ExecutorMessage(wire::Heartbeat{0})) break;
    EXPECT_EQ(m, wire::ExecutorMessage(wire::Heartbeat{3}));  // sent before the stop
  }
  const std::string id = ex.link().executor_id;
  shutdown(std::move(ex.handle));
  auto logs = ExecutorLogs::get().take();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       fmt::format("3|[orvane] executor {} draining; no further jobs will be accepted", id)),
            1);
}

// Regression: jobs the link had accepted into its job channel when the runner
// stopped were dropped without an answer, left Running until the scheduler
// reaped them.
TEST(ExecutorRuntime, JobsAcceptedBeforeStopThatNeverRanAreAnsweredAsDraining) {
  SchedulerPeer peer;
  auto runner = std::make_shared<ScriptedRunner>([](const Job&, auto&) { FAIL() << "no job should run"; });
  // Set before Running starts the threads, so run() sees it from the beginning.
  runner->hold_until_stopped = true;
  Running ex(peer, runner, runtime_config(2));
  peer.send(runtime_job_frame("j-1", "L1"), "abc");
  peer.send(runtime_job_frame("j-2", "L2"), "abc");
  while (ex.link().jobs_in_flight.load() < 2) std::this_thread::sleep_for(1ms);
  // Called while both jobs are still in the channel. Their answers have to be written before the
  // connection is closed; the peer reads them afterwards from what has already arrived.
  shutdown(std::move(ex.handle));
  std::vector<wire::Failure> answers;
  // Heartbeats may lie between the answers, so other frames are skipped.
  while (answers.size() < 2) {
    auto m = peer.next();
    if (auto* f = std::get_if<wire::Failure>(&m)) answers.push_back(*f);
  }
  // The answer is a failure the scheduler may retry, with a wall time of 0 and the job's own lease
  // and retry counts.
  EXPECT_EQ(answers[0], (wire::Failure{"j-1", "executor did not run 'echo': the executor is draining", 2, 4, "echo", 0,
                                       true, false, "L1"}));
  EXPECT_EQ(answers[1].job_id, "j-2");
  EXPECT_EQ(answers[1].lease, "L2");
}

TEST(ExecutorRuntime, AJobTakenAfterStopIsDeclinedAndCountsNoLongerInFlight) {
  SchedulerPeer peer;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The body holds the single runner thread until release is set, so the second job cannot leave
  // the channel before the stop.
  auto runner = std::make_shared<ScriptedRunner>([&](const Job& job, auto& out) {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(2ms);
    send_result(out, echo_result(job));
  });
  Running ex(peer, runner, runtime_config(1));
  peer.send(runtime_job_frame("running", "L0"), "abc");
  peer.send(runtime_job_frame("queued", "L1"), "abc");
  while (!started.load() || ex.link().jobs_in_flight.load() < 2) std::this_thread::sleep_for(1ms);
  // The link and the runner are stopped before release is set, so the runner meets "queued" for
  // the first time when it is already stopped and declines it.
  stop(ex.link());
  ex.runner->stop();
  release = true;
  // The decline and the finished job's outcome leave on different threads.
  std::map<std::string, wire::ExecutorMessage> answers;
  while (answers.size() < 2) {
    auto m = peer.next_about_a_job();
    std::visit(
        [&](const auto& v) {
          // Messages without a job_id field are left out. The whole message is stored under the
          // id, so the checks below do not depend on which answer came first.
          if constexpr (requires { v.job_id; }) answers.emplace(v.job_id, m);
        },
        m);
  }
  EXPECT_TRUE(std::holds_alternative<wire::Success>(answers.at("running")));
  auto declined = std::get<wire::Failure>(answers.at("queued"));
  EXPECT_EQ(declined.error, "executor did not run 'echo': the executor is draining");
  EXPECT_EQ(declined.lease, "L1");
  shutdown(std::move(ex.handle));
  // Read through the runner's pointer to the link, as the handle has been given to shutdown().
  EXPECT_EQ(ex.runner->link->jobs_in_flight.load(), 0u);
}

TEST(ExecutorRuntime, TheSchedulerClosingTheConnectionEndsTheSessionAndShutdownJoins) {
  SchedulerPeer peer;
  Running ex(peer,
             std::make_shared<ScriptedRunner>([](const Job& job, auto& out) { send_result(out, echo_result(job)); }),
             runtime_config(1));
  // Sent before the connection ends, so it is still delivered, and the intake must pass it on
  // before it notices the end.
  peer.send(wire::Cancel{"c-1"});
  peer.close();
  // The 20 seconds are an upper bound. The wait ends as soon as the reader sees the connection
  // close.
  EXPECT_TRUE(wait_until(ex.handle, 20s));
  // The reader marks the link closed as it stops it, and stops the runner
  // just after, on its own thread.
  EXPECT_TRUE(orvane::testing::eventually([&] { return ex.runner->stopped.load(); }));
  {
    std::lock_guard lock(ex.runner->mu);
    EXPECT_EQ(ex.runner->cancels, (std::vector<std::string>{"c-1"}));
  }
  shutdown(std::move(ex.handle));
}

TEST(ExecutorRuntime, ShutdownGivesUpOnAJobThatNeverFinishesAndLeavesTheThreadsUnjoined) {
  ExecutorLogs::get().take();
  SchedulerPeer peer;
  // Shared and captured by value, because the runner thread goes on after shutdown() has given up
  // on it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto runner = std::make_shared<ScriptedRunner>([release, started](const Job& job, auto& out) {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(2ms);
    send_result(out, echo_result(job));
  });
  ExecutorConfig config = runtime_config(1);
  // Bounds the time shutdown() waits for the stuck job, and so the length of the test.
  config.shutdown_budget = 200ms;
  Running ex(peer, runner, config);
  peer.send(runtime_job_frame("stuck", "L"), "abc");
  while (!started->load()) std::this_thread::sleep_for(1ms);
  const std::string id = ex.link().executor_id;
  // A pointer of its own, so that the link can still be watched after the handle is gone.
  auto link = ex.handle.link();
  auto began = std::chrono::steady_clock::now();
  shutdown(std::move(ex.handle));
  // The job does not finish, so shutdown() has to spend its whole budget before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  auto logs = ExecutorLogs::get().take();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      fmt::format("2|[orvane] executor {} did not drain 1 job(s) within the shutdown budget; "
                                  "disconnecting — they will be reaped",
                                  id)),
            logs.end());
  // The reader may log the closed connection after the detach line.
  EXPECT_NE(std::find(logs.begin(), logs.end(), fmt::format("3|[orvane] executor {} detached", id)), logs.end());
  // The runner is still inside the stuck job, which shows that shutdown() returned without waiting
  // for the threads. The test then releases the job and waits for this flag, so the work ends
  // before the test does.
  EXPECT_FALSE(link->results_done.load());
  release->store(true);  // the abandoned runner ends on its own
  while (!link->results_done.load()) std::this_thread::sleep_for(2ms);
}

TEST(ExecutorRuntime, ALinkOverTlsCarriesJobsBothWays) {
  testing::TestCa ca("runtime-ca");
  ca.issue("server", "IP:127.0.0.1");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<wire::ExecutorMessage> answer;
  testing::TlsServer server(ca.path("server.pem"), ca.path("server.key"), [&](SSL* ssl) {
    testing::ssl_read_line(ssl);  // hello
    // The ack and the first job go out in one write, so the executor may receive them together.
    // Bytes read beyond the ack must still reach the link's reader, or the job would be lost.
    std::string out = wire::encode_header(wire::HelloAck{"tls-sched", 1, {}}) + "\n" +
                      wire::encode_header(runtime_job_frame("t-1", "TL")) + "\nabc";
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    for (;;) {
      std::string line = testing::ssl_read_line(ssl);
      // An empty line means the connection has ended.
      if (line.empty()) return;
      auto m = wire::decode_executor_message(line);
      if (!m || std::holds_alternative<wire::Heartbeat>(*m)) continue;
      char payload[3];
      // The success frame is followed by the three bytes of the echoed payload, which are read so
      // that none are left over.
      SSL_read(ssl, payload, 3);
      std::lock_guard lock(mu);
      answer = *m;
      cv.notify_all();
      return;
    }
  });
  tls::TlsOptions opts{.ca_path = ca.ca_pem()};
  auto transport = connect(*parse_attach_address(fmt::format("tls://127.0.0.1:{}", server.port())), 2s, &opts);
  ASSERT_TRUE(transport.has_value()) << transport.error().message;
  auto attached = handshake(std::move(*transport), runtime_config(1));
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  auto runner = std::make_shared<ScriptedRunner>([](const Job& job, auto& out) { send_result(out, echo_result(job)); });
  auto handle = spawn_threads(std::move(*attached), runner);
  runner->link = handle.link();
  {
    std::unique_lock lock(mu);
    // The answer is set on the server's thread, so it is read under the same lock, and a missing
    // one fails the test after 5 seconds instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return answer.has_value(); }));
  }
  EXPECT_EQ(*answer, wire::ExecutorMessage(wire::Success{"t-1", 3, "echo", 7, "TL"}));
  shutdown(std::move(handle));
}

// ---- step commits ----------------------------------------------------------

StepCommitRequest request(int32_t seq, int64_t limit_ms = 0) {
  return StepCommitRequest{"job-1", seq, "charge#0", StepKind::Run, std::nullopt, "res", limit_ms};
}

// Checks that the ack is a refusal marked Retryable, the form used when the executor gives up on a
// commit itself, and returns its text.
std::string refusal_text(const wire::StepAck& ack) {
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.failure, wire::StepFailureKind::Retryable);
  return ack.error.value_or("");
}

struct CommitRig {
  explicit CommitRig(std::vector<std::string> caps = {"side_channel", "steps"},
                     std::chrono::milliseconds ack_timeout = 30s)
      : peer(std::move(caps)) {
    ExecutorConfig config = runtime_config(1);
    config.step_ack_timeout = ack_timeout;
    config.heartbeat_interval = 1h;  // keeps the peer's stream to the commits
    // The runner body is empty because no job is sent here; commits are made directly on the link.
    ex.emplace(peer, std::make_shared<ScriptedRunner>([](const Job&, auto&) {}), std::move(config));
  }
  ~CommitRig() { shutdown(std::move(ex->handle)); }
  ExecutorLink& link() { return ex->link(); }
  SchedulerPeer peer;
  std::optional<Running> ex;
};

TEST(CommitStep, AgainstASchedulerWithoutStepsItRefusesAtOnceAndSendsNothing) {
  CommitRig rig({"side_channel"});
  // Answered from the capabilities alone. A commit that went out would wait for an ack that this
  // peer does not send.
  EXPECT_EQ(commit_step(rig.link(), request(0)),
            (wire::StepAck{"job-1", 0, false, false, std::nullopt,
                           "step 'charge#0' of job job-1 cannot be committed: the scheduler this executor is "
                           "attached to offers no step store",
                           wire::StepFailureKind::Retryable}));
  stop(rig.link());  // the next frame is the stop's heartbeat, not a commit
  EXPECT_EQ(rig.peer.next(), wire::ExecutorMessage(wire::Heartbeat{0}));
}

TEST(CommitStep, TheCommitCarriesTheJobsLeaseAndTheAckComesBackAsItCame) {
  CommitRig rig;
  // No job frame came in, so the lease is set by hand. The commit must find it on the link, as the
  // request has no lease of its own.
  rig.link().set_lease("job-1", "L9");
  wire::StepAck sent{
      .job_id = "job-1", .seq = 3, .ok = false, .error = "moved on", .failure = wire::StepFailureKind::Superseded};
  // commit_step blocks until its ack arrives, so the scheduler's part needs its own thread.
  std::thread scheduler([&] {
    std::string payload;
    auto commit = std::get<wire::StepCommit>(rig.peer.next(&payload));
    // The second 3 is the length of "res", which follows as the payload; the first is the step
    // number.
    EXPECT_EQ(commit, (wire::StepCommit{"job-1", 3, "charge#0", StepKind::Run, std::nullopt, 3, "L9"}));
    EXPECT_EQ(payload, "res");
    rig.peer.send(sent);
  });
  // The refusal comes back exactly as the scheduler wrote it, with its Superseded kind, not turned
  // into a Retryable one.
  EXPECT_EQ(commit_step(rig.link(), request(3)), sent);
  scheduler.join();
}

TEST(CommitStep, AnUnansweredCommitGivesUpAtItsLimitInShortNotation) {
  CommitRig rig({"steps"}, 300ms);
  auto started = std::chrono::steady_clock::now();
  // The shorter of the two limits counts. The request allows 60 seconds and the link 300 ms, so it
  // gives up after 300 ms; in the next call 150 ms is less than 300 and wins.
  EXPECT_EQ(refusal_text(commit_step(rig.link(), request(0, 60'000))),
            "the scheduler did not acknowledge step 'charge#0' of job job-1 within 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal_text(commit_step(rig.link(), request(1, 150))),
            "the scheduler did not acknowledge step 'charge#0' of job job-1 within 150ms");
  // An upper bound this time: had the link's 300 ms been used, the call could not be back yet.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
  // A late ack finds nobody waiting and is dropped.
  rig.peer.send(wire::StepAck{.job_id = "job-1", .seq = 0, .ok = true});
}

TEST(CommitStep, ASecondCommitOfTheSamePositionReplacesTheFirstWhichReturnsAtOnce) {
  CommitRig rig;
  std::optional<wire::StepAck> first;
  std::thread t([&] { first = commit_step(rig.link(), request(5)); });
  // Waits until the first commit has reached the peer, so it is certain which of the two came
  // first.
  EXPECT_TRUE(std::holds_alternative<wire::StepCommit>(rig.peer.next()));
  std::thread scheduler([&] {
    EXPECT_TRUE(std::holds_alternative<wire::StepCommit>(rig.peer.next()));
    rig.peer.send(wire::StepAck{.job_id = "job-1", .seq = 5, .ok = true, .already = true});
  });
  // Same job and same step number, so its waiter takes the place of the first one. The first call
  // wakes at once, and the single ack goes to this one.
  auto second = commit_step(rig.link(), request(5));
  t.join();
  scheduler.join();
  // The connection is still up. A waiter that is dropped looks the same to the first call whether
  // it was replaced or the link ended, so the text is the same.
  EXPECT_EQ(refusal_text(*first),
            "the connection to the scheduler ended before step 'charge#0' of job job-1 was acknowledged");
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.already);
}

TEST(CommitStep, AConnectionThatClosesWhileACommitWaitsEndsItAtOnce) {
  CommitRig rig;
  std::thread scheduler([&] {
    EXPECT_TRUE(std::holds_alternative<wire::StepCommit>(rig.peer.next()));
    rig.peer.close();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal_text(commit_step(rig.link(), request(0))),
            "the connection to the scheduler ended before step 'charge#0' of job job-1 was acknowledged");
  // Far below the rig's ack timeout of 30 seconds, so it was the closed connection that ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  scheduler.join();
}

TEST(CommitStep, DurationsAreWrittenInShortNotation) {
  // Below one second the value is written in milliseconds, from there on in seconds with trailing
  // zeros cut: 60,050 ms becomes 60.05s. Minutes are not used.
  const std::pair<int64_t, const char*> cases[] = {{30'000, "30s"},   {1'500, "1.5s"}, {250, "250ms"},
                                                   {1'234, "1.234s"}, {0, "0ms"},      {60'050, "60.05s"}};
  for (auto [ms, text] : cases) EXPECT_EQ(short_duration(std::chrono::milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace orvane::executor
