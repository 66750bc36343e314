// The executor link's intake, declines, leases and stop, against a scheduler
// peer on the other end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "core/worker/executor_link.hpp"
#include "executor/test_peers.hpp"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using testing::ExecutorLogs;

// Runs nothing and records what the intake tells it. Because run() leaves the job channel alone,
// the tests can take the jobs out themselves. cancels is guarded by mu, since one test reads it
// while the intake runs on another thread.
class RecordingRunner final : public JobRunner {
 public:
  void run(runtime::Receiver<Job>, runtime::Sender<scheduler::JobResult>) override {}
  void stop() override { stopped = true; }
  void cancel(const std::string& job_id) override {
    std::lock_guard lock(mu);
    cancels.push_back(job_id);
  }
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<std::string> cancels;
};

// A link over one end of a socket pair; the test speaks for the scheduler on
// the other end.
struct Rig {
  explicit Rig(uint32_t slots, std::vector<std::string> caps = {"side_channel", "steps"}) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_fd = pair[1];
    // A duplicate, so the reader and the destructor's close of peer_fd do not share one
    // descriptor.
    peer_reader = std::make_unique<wire::FrameReader>(wire::fd_source(::dup(peer_fd), true));
    // Goes through the real transport, so the read and write halves, the timeouts and the close
    // function are those a dialled link would have.
    auto parts = *tcp_transport(std::make_shared<Socket>(pair[0]))->split();
    ExecutorConfig config("test", "0");
    config.slots = slots;
    // Room for twice the slots, counting zero slots as one: 2 slots give 4 places, 3 give 6, and 0
    // still gives 2. Tests that overfill the channel rely on these numbers.
    auto [tx, rx] = runtime::make_channel<Job>(2 * std::max<uint32_t>(slots, 1));
    jobs = std::make_unique<runtime::Receiver<Job>>(std::move(rx));
    // Kept in the rig while the AttachedLink gets a null reader, because the tests pass the reader
    // to reader_loop themselves.
    reader = std::make_unique<wire::FrameReader>(std::move(parts.read));
    link = std::make_unique<ExecutorLink>(
        AttachedLink{
            .config = config,
            .scheduler_id = "sched",
            .scheduler_capabilities = std::move(caps),
            .peer = "tcp:test",
            .reader = nullptr,
            .writer = wire::new_frame_writer(std::move(parts.write)),
            .read_timeout = parts.read_timeout,
            .write_timeout = parts.write_timeout,
            .close = parts.close,
        },
        std::move(tx));
  }
  ~Rig() { ::close(peer_fd); }

  // Writes the bytes as they are, so a test can send headers that the encoder would not produce. A
  // partial send counts as a failure.
  void send_raw(std::string_view bytes) const {
    ASSERT_EQ(::send(peer_fd, bytes.data(), bytes.size(), 0), bytes.size());
  }
  // On the wire a frame is its header, a newline and then the payload. The length stated in the
  // header comes from the message, so the caller must pass a payload of that size.
  void send(const wire::SchedulerMessage& m, std::string_view payload = "") const {
    std::string header = wire::encode_header(m);
    send_raw(header + "\n" + std::string(payload));
  }
  // Sends "shutdown" and runs the intake to its end on this thread.
  void run_intake() {
    // Queued behind whatever the test has already sent, so the loop handles those frames first, in
    // order, and then returns.
    send(wire::Shutdown{});
    reader_loop(*reader, *link, runner);
  }
  // Blocks until the link has written a frame, so call it when one is due.
  wire::ExecutorMessage next_frame() const {
    auto f = wire::read_executor_frame(*peer_reader);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f->message;
  }

  int peer_fd = -1;
  std::unique_ptr<wire::FrameReader> peer_reader;
  std::unique_ptr<wire::FrameReader> reader;
  std::unique_ptr<runtime::Receiver<Job>> jobs;
  std::unique_ptr<ExecutorLink> link;
  RecordingRunner runner;
};

// States a payload of 3 bytes, so it has to be sent with exactly three, such as "abc"; otherwise
// the reader would look for the next header in the wrong place.
wire::Job job_frame(std::string id, std::optional<std::string> lease = std::nullopt) {
  return wire::Job{.id = std::move(id),
                   .task_name = "send_mail",
                   .payload_len = 3,
                   .retry_count = 1,
                   .max_retries = 5,
                   .queue = "mail",
                   .timeout_ms = 9000,
                   .namespace_ = "ns",
                   .disabled_middleware = {},
                   .metadata = R"({"k":1})",
                   .lease = std::move(lease)};
}

TEST(WithLease, ReplacesTheLeaseOfJobMessagesAndLeavesHelloAndHeartbeatAlone) {
  wire::ExecutorMessage success = wire::Success{.job_id = "j", .task_name = "t", .lease = "old"};
  EXPECT_EQ(std::get<wire::Success>(wire::with_lease(success, "new")).lease, "new");
  // nullopt clears a lease that the message already had; "old" does not survive.
  EXPECT_EQ(std::get<wire::Success>(wire::with_lease(success, std::nullopt)).lease, std::nullopt);
  wire::ExecutorMessage commit = wire::StepCommit{.job_id = "j", .seq = 2, .step_key = "k"};
  EXPECT_EQ(std::get<wire::StepCommit>(wire::with_lease(commit, "l")).lease, "l");
  wire::ExecutorMessage heartbeat = wire::Heartbeat{3};
  // Heartbeats and hellos have no lease to set, so they must come back equal to what went in.
  EXPECT_EQ(wire::with_lease(heartbeat, "l"), heartbeat);
  wire::ExecutorMessage hello = wire::Hello{.executor_id = "e"};
  EXPECT_EQ(wire::with_lease(hello, "l"), hello);
}

TEST(ReaderLoop, RoutesEveryFrameAndWindsTheLinkDownOnShutdown) {
  ExecutorLogs::get().take();
  Rig rig(2);
  const std::string& id = rig.link->executor_id;
  // The two payload bytes of an unknown frame have to be skipped, or the next header would appear
  // to start with "xy".
  rig.send_raw("{\"type\":\"mystery\",\"payload_len\":2}\nxy");
  // A second frame of the same unknown type adds no log line: the expected log has one entry for
  // "mystery" and one for "riddle".
  rig.send_raw("{\"type\":\"mystery\",\"payload_len\":0}\n");
  rig.send_raw("{\"type\":\"riddle\",\"payload_len\":0}\n");
  rig.send(wire::HelloAck{"sched", 1, {}});
  // "nope" does not decode as a step snapshot. The failure is kept for the job and logged, and the
  // intake carries on with the next frame.
  rig.send(wire::JobSteps{"job-1", 4}, "nope");
  wire::Job job = job_frame("job-1", "lease-1");
  job.disabled_middleware = {"audit"};
  rig.send(job, "abc");
  // No job called "ghost" was received, yet the cancel still reaches the runner; the intake does
  // not filter by known ids.
  rig.send(wire::Cancel{"ghost"});
  rig.send(wire::StepAck{.job_id = "job-1", .seq = 7, .ok = true});
  rig.run_intake();

  Job got;
  ASSERT_EQ(rig.jobs->try_recv(got), runtime::RecvStatus::Received);
  EXPECT_EQ(got.id, "job-1");
  EXPECT_EQ(got.task_name, "send_mail");
  EXPECT_EQ(got.queue, "mail");
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "abc");
  // The job is marked Running as it enters the channel, before a runner has taken it.
  EXPECT_EQ(got.status, JobStatus::Running);
  EXPECT_EQ(got.retry_count, 1);
  EXPECT_EQ(got.max_retries, 5);
  EXPECT_EQ(got.timeout_ms, 9000);
  EXPECT_EQ(got.metadata, R"({"k":1})");
  EXPECT_EQ(got.namespace_, "ns");
  // Lease and disabled middleware are not looked up on the Job but on the link, which holds them
  // under the job id.
  EXPECT_EQ(rig.link->lease_of("job-1"), "lease-1");
  EXPECT_EQ(rig.link->middleware_of("job-1"), (std::vector<std::string>{"audit"}));
  auto snapshot = rig.link->snapshot_of("job-1");
  ASSERT_TRUE(snapshot.has_value());
  // The string alternative holds the reason the snapshot was unreadable; the expected log below
  // repeats it word for word.
  ASSERT_TRUE(std::holds_alternative<std::string>(*snapshot));
  EXPECT_EQ(rig.link->jobs_in_flight.load(), 1u);

  EXPECT_EQ(rig.runner.cancels, (std::vector<std::string>{"ghost"}));
  EXPECT_TRUE(rig.runner.stopped.load());
  EXPECT_TRUE(rig.link->closed.load());
  EXPECT_TRUE(rig.link->stop_requested.load());
  // One of the two slots is unused, but a stopped link reports none free, so the scheduler has no
  // reason to send more. The final heartbeat says the same.
  EXPECT_EQ(rig.link->free_slots.load(), 0u);
  EXPECT_EQ(rig.next_frame(), wire::ExecutorMessage(wire::Heartbeat{0}));

  auto logs = ExecutorLogs::get().take();
  std::vector<std::string> want = {
      fmt::format("2|[orvane] scheduler sent a 'mystery' frame executor {} does not know; ignoring it (upgrade the "
                  "executor to use it)",
                  id),
      fmt::format("2|[orvane] scheduler sent a 'riddle' frame executor {} does not know; ignoring it (upgrade the "
                  "executor to use it)",
                  id),
      fmt::format("2|[orvane] executor {} received a handshake frame mid-stream", id),
      fmt::format("2|[orvane] executor {} {}", id, std::get<std::string>(*snapshot)),
      fmt::format("4|[orvane] executor {} received a step ack for job job-1 step 7 that nothing was waiting on", id),
      fmt::format("3|[orvane] scheduler asked executor {} to shut down", id),
      fmt::format("3|[orvane] executor {} draining; no further jobs will be accepted", id),
  };
  EXPECT_EQ(logs, want);
}

TEST(ReaderLoop, AJobBeyondTheChannelsRoomIsDeclinedAtOnceWithItsLease) {
  Rig rig(2);  // room for 4 jobs the runtime has not taken
  for (int i = 1; i <= 5; ++i) rig.send(job_frame(fmt::format("job-{}", i), fmt::format("lease-{}", i)), "abc");
  rig.run_intake();
  // Five jobs against room for four: the first four stay queued and in flight, and the fifth is
  // answered instead of blocking the intake.
  EXPECT_EQ(rig.link->jobs_in_flight.load(), 4u);
  auto failure = std::get<wire::Failure>(rig.next_frame());
  // The retry counts are those of the job frame. The wall time is 0 and should_retry is set
  // because the task did not run.
  EXPECT_EQ(failure, (wire::Failure{.job_id = "job-5",
                                    .error = "executor did not run 'send_mail': the executor pool is saturated",
                                    .retry_count = 1,
                                    .max_retries = 5,
                                    .task_name = "send_mail",
                                    .wall_time_ns = 0,
                                    .should_retry = true,
                                    .timed_out = false,
                                    .lease = "lease-5"}));
  // The lease went out on the failure above and is then forgotten, while queued jobs keep theirs.
  EXPECT_EQ(rig.link->lease_of("job-5"), std::nullopt);
  EXPECT_EQ(rig.link->lease_of("job-4"), "lease-4");
}

// Regression: jobs that reached a draining executor were dropped unanswered.
TEST(ReaderLoop, AfterStopEveryJobIsAnsweredAsDrainingAndNoneCountsInFlight) {
  Rig rig(3);
  stop(*rig.link);
  stop(*rig.link);  // once only: one heartbeat
  EXPECT_EQ(rig.next_frame(), wire::ExecutorMessage(wire::Heartbeat{0}));
  rig.send(job_frame("late-1"), "abc");
  rig.send(job_frame("late-2", "lease-2"), "abc");
  // The link is already stopped, but its intake still reads, which is what lets late jobs get an
  // answer.
  rig.run_intake();
  EXPECT_EQ(rig.link->jobs_in_flight.load(), 0u);
  auto first = std::get<wire::Failure>(rig.next_frame());
  EXPECT_EQ(first.job_id, "late-1");
  EXPECT_EQ(first.error, "executor did not run 'send_mail': the executor is draining");
  EXPECT_EQ(first.lease, std::nullopt);
  auto second = std::get<wire::Failure>(rig.next_frame());
  EXPECT_EQ(second.lease, "lease-2");
  Job none;
  // Closed and not Empty: neither late job was queued, and none can follow.
  EXPECT_EQ(rig.jobs->try_recv(none), runtime::RecvStatus::Closed);
}

TEST(ReaderLoop, FreeSlotsNeverGoBelowZero) {
  Rig rig(3);
  for (int i = 1; i <= 5; ++i) rig.send(job_frame(fmt::format("job-{}", i)), "abc");
  // Serves as a marker. Frames are handled in order, so once the runner has seen this cancel, the
  // five jobs before it have been taken in.
  rig.send(wire::Cancel{"sync"});
  // run_intake would not do here: it stops the link, which sets the free slots to zero by itself
  // and would hide the result of the subtraction.
  std::thread intake([&] { reader_loop(*rig.reader, *rig.link, rig.runner); });
  for (;;) {
    {
      std::lock_guard lock(rig.runner.mu);
      if (!rig.runner.cancels.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.link->jobs_in_flight.load(), 5u);
  // 3 slots minus 5 jobs in flight would be -2, which an unsigned count cannot hold, so the result
  // has to be held at zero.
  EXPECT_EQ(rig.link->free_slots.load(), 0u);
  rig.send(wire::Shutdown{});
  intake.join();
}

TEST(ReaderLoop, AStepAckReachesItsWaiterAndTheEndOfIntakeReleasesTheRest) {
  Rig rig(1);
  auto [tx1, rx1] = runtime::make_oneshot<wire::StepAck>();
  auto [tx2, rx2] = runtime::make_oneshot<wire::StepAck>();
  // Waiters are found by job id and step number together, so the ack for step 1 must leave the one
  // for step 2 waiting.
  rig.link->add_step_waiter({"job-1", 1}, std::move(tx1));
  rig.link->add_step_waiter({"job-1", 2}, std::move(tx2));
  wire::StepAck ack{
      .job_id = "job-1", .seq = 1, .ok = false, .error = "moved on", .failure = wire::StepFailureKind::Superseded};
  rig.send(ack);
  rig.run_intake();
  wire::StepAck got;
  ASSERT_EQ(rx1.recv_for(got, 1s), runtime::RecvStatus::Received);
  EXPECT_EQ(got, ack);
  // No ack came for step 2. Closed shows that the end of the intake dropped its sender, so a
  // waiter wakes at once and not at its timeout.
  EXPECT_EQ(rx2.recv_for(got, 1s), runtime::RecvStatus::Closed);
}

TEST(ReaderLoop, AMalformedKnownFrameEndsTheLinkWithAReadError) {
  ExecutorLogs::get().take();
  Rig rig(1);
  // The type is known, but the header has no timeout_ms, which job_frame does set. Unlike an
  // unknown type, this is not skipped: reader_loop returns without having seen a shutdown.
  rig.send_raw(
      "{\"type\":\"job\",\"id\":\"j\",\"task_name\":\"t\",\"payload_len\":0,\"retry_count\":0,"
      "\"max_retries\":0,\"queue\":\"q\"}\n");
  reader_loop(*rig.reader, *rig.link, rig.runner);
  EXPECT_TRUE(rig.link->closed.load());
  auto logs = ExecutorLogs::get().take();
  ASSERT_FALSE(logs.empty());
  // Just the start of the line is compared, as the rest is the decoder's own wording.
  EXPECT_TRUE(logs[0].starts_with(
      fmt::format("2|[orvane] executor {} read error: malformed frame header: ", rig.link->executor_id)))
      << logs[0];
}

}  // namespace
}  // namespace orvane::executor
