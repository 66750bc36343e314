// The shared state of an attached link, its send path, stop, declines and
// the reader's intake.
#include "core/worker/executor_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log/log.hpp"

namespace orvane::executor {
namespace {

constexpr const char* kTarget = "orvane_core::worker::executor";

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Job job_of(wire::Job frame, std::string payload) {
  Job job;
  job.id = std::move(frame.id);
  job.task_name = std::move(frame.task_name);
  job.queue = std::move(frame.queue);
  job.payload.assign(payload.begin(), payload.end());
  job.status = JobStatus::Running;
  job.retry_count = frame.retry_count;
  job.max_retries = frame.max_retries;
  job.timeout_ms = frame.timeout_ms;
  job.metadata = std::move(frame.metadata);
  job.namespace_ = std::move(frame.namespace_);
  return job;
}

// Runs on the reader thread, so the job is offered with try_send and declined when there is no
// room. Waiting for room would hold up the cancels and step acks that arrive behind it on the same
// connection.
void take_job(ExecutorLink& link, wire::Job frame, std::string payload) {
  // The middleware list and the lease are taken out first, because job_of consumes the frame and
  // does not carry them into the Job.
  std::vector<std::string> middleware = std::move(frame.disabled_middleware);
  std::optional<std::string> lease = std::move(frame.lease);
  Job job = job_of(std::move(frame), std::move(payload));
  // Before the offer, so that a declined job's failure carries its lease.
  if (!middleware.empty()) link.set_middleware(job.id, std::move(middleware));
  if (lease) link.set_lease(job.id, std::move(*lease));
  // This is a copy, so it stays usable even if stop() takes the link's own sender meanwhile. None
  // means that stop() has already done so.
  auto sender = link.job_sender();
  if (!sender) return decline_job(link, job, "the executor is draining");
  // Counted before the offer, since a worker may pick the job up and release it before try_send
  // returns. A release at zero is ignored, so counting afterwards could leave the count one too
  // high. The two refusals below undo it.
  link.jobs_in_flight.fetch_add(1);
  link.refresh_free_slots();
  std::string id = job.id;
  // try_send leaves the job in place when it is not taken.
  switch (sender->try_send(job)) {
    case runtime::SendStatus::Sent:
      return;
    case runtime::SendStatus::Closed:
      link.release_in_flight();
      link.refresh_free_slots();
      return decline_job(link, job, "the executor pool has stopped");
    case runtime::SendStatus::Full:
      link.release_in_flight();
      link.refresh_free_slots();
      return decline_job(link, job, "the executor pool is saturated");
  }
}

}  // namespace

ExecutorLink::ExecutorLink(AttachedLink link, runtime::Sender<Job> job_sender)
    : executor_id(link.config.executor_id),
      step_ack_timeout(link.config.step_ack_timeout),
      slots(link.config.slots),
      side_channel(holds(link.scheduler_capabilities, CAP_SIDE_CHANNEL)),
      steps(holds(link.scheduler_capabilities, wire::CAP_STEPS)),
      free_slots(link.config.slots),
      writer_(std::move(link.writer)),
      close_(std::move(link.close)),
      job_sender_(std::move(job_sender)) {
  // A capacity of 0 is raised to 1, because queue_task_log makes room by removing an entry and so
  // needs a queue that can hold at least one.
  auto [tx, rx] = runtime::make_channel<TaskLogEntry>(std::max<uint64_t>(link.config.task_log_capacity, 1));
  task_log_rx_ = std::move(rx);
  task_log_tx_ = std::move(tx);
}

bool ExecutorLink::send_frame(const wire::ExecutorMessage& message, std::string_view payload) {
  wire::FrameResult<void> sent;
  {
    // Held for the whole frame, so that frames sent from several threads do not mix on the wire.
    // It is released before the logging below, which then delays no other sender.
    runtime::MutexLock lock(writer_mu_);
    sent = wire::write_executor_frame(*writer_, message, payload);
  }
  if (!sent) {
    ORVANE_LOG_WARN(kTarget, "[orvane] executor {} failed to send a frame: {}", executor_id, sent.error().message());
    return false;
  }
  return true;
}

std::optional<runtime::Sender<Job>> ExecutorLink::job_sender() {
  runtime::MutexLock lock(job_sender_mu_);
  return job_sender_;
}

// Leaves none behind, so job_sender() finds nothing from then on and take_job declines new jobs. A
// second call returns none.
std::optional<runtime::Sender<Job>> ExecutorLink::take_job_sender() {
  runtime::MutexLock lock(job_sender_mu_);
  return std::exchange(job_sender_, std::nullopt);
}

void ExecutorLink::set_middleware(const std::string& job_id, std::vector<std::string> names) {
  runtime::MutexLock lock(middleware_mu_);
  middleware_[job_id] = std::move(names);
}

// Returns a copy, because forget_job may erase the entry as soon as the lock is released. lease_of
// and snapshot_of do the same.
std::optional<std::vector<std::string>> ExecutorLink::middleware_of(const std::string& job_id) {
  runtime::MutexLock lock(middleware_mu_);
  auto it = middleware_.find(job_id);
  if (it == middleware_.end()) return std::nullopt;
  return it->second;
}

// A job that arrives again under the same id replaces its earlier lease, so later messages carry
// the newer one.
void ExecutorLink::set_lease(const std::string& job_id, std::string lease) {
  runtime::MutexLock lock(leases_mu_);
  leases_[job_id] = std::move(lease);
}

std::optional<std::string> ExecutorLink::lease_of(const std::string& job_id) {
  runtime::MutexLock lock(leases_mu_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

void ExecutorLink::set_snapshot(const std::string& job_id, SnapshotEntry entry) {
  runtime::MutexLock lock(snapshots_mu_);
  snapshots_.insert_or_assign(job_id, std::move(entry));
}

std::optional<SnapshotEntry> ExecutorLink::snapshot_of(const std::string& job_id) {
  runtime::MutexLock lock(snapshots_mu_);
  auto it = snapshots_.find(job_id);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

// The three locks are taken one after another and never together, so there is no lock order to
// keep. Call this after the job's last message, since send_job_message looks the lease up in these
// maps.
void ExecutorLink::forget_job(const std::string& job_id) {
  {
    runtime::MutexLock lock(middleware_mu_);
    middleware_.erase(job_id);
  }
  {
    runtime::MutexLock lock(snapshots_mu_);
    snapshots_.erase(job_id);
  }
  runtime::MutexLock lock(leases_mu_);
  leases_.erase(job_id);
}

// The token tells this registration from a later one under the same key. If a first waiter gets 1
// and a second for the same key gets 2, the first is displaced, and a late forget_step_waiter with
// token 1 leaves the second in place.
uint64_t ExecutorLink::add_step_waiter(StepWaiterKey key, runtime::OneshotSender<wire::StepAck> waiter) {
  std::optional<Waiter> replaced;
  uint64_t token = 0;
  {
    runtime::MutexLock lock(waiters_mu_);
    token = ++next_waiter_token_;
    auto it = waiters_.find(key);
    if (it != waiters_.end()) {
      replaced.emplace(std::move(it->second));
      waiters_.erase(it);
    }
    waiters_.emplace(std::move(key), Waiter{token, std::move(waiter)});
  }
  // `replaced` ends here, outside the lock: its committer sees its channel end.
  return token;
}

void ExecutorLink::forget_step_waiter(const StepWaiterKey& key, uint64_t token) {
  // Declared before the lock and so destroyed after it: the removed sender ends its channel when
  // waiters_mu_ is already free.
  std::optional<Waiter> gone;
  runtime::MutexLock lock(waiters_mu_);
  auto it = waiters_.find(key);
  if (it == waiters_.end() || it->second.token != token) return;
  gone.emplace(std::move(it->second));
  waiters_.erase(it);
}

// Removes the waiter while handing it over, so a repeated ack for the same step finds none and
// reaches nobody.
std::optional<runtime::OneshotSender<wire::StepAck>> ExecutorLink::take_step_waiter(const StepWaiterKey& key) {
  runtime::MutexLock lock(waiters_mu_);
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return std::nullopt;
  std::optional<runtime::OneshotSender<wire::StepAck>> out(std::move(it->second.sender));
  waiters_.erase(it);
  return out;
}

void ExecutorLink::drop_step_waiters() {
  // The waiters are swapped out under the lock and destroyed once it is released. Destroying them
  // ends their channels, so committers learn that no ack will come without sitting out their
  // timeout.
  std::map<StepWaiterKey, Waiter> dropped;
  {
    runtime::MutexLock lock(waiters_mu_);
    dropped.swap(waiters_);
  }
}

void ExecutorLink::refresh_free_slots() {
  // Once a stop is requested the count is left alone, so a job that finishes during the drain does
  // not raise the zero stored by stop().
  if (stop_requested.load()) return;
  uint32_t in_flight = jobs_in_flight.load();
  // Compared first because the numbers are unsigned: with 4 slots and 5 jobs in flight the result
  // is 0, where the bare subtraction would wrap to a huge count.
  free_slots.store(in_flight >= slots ? 0 : slots - in_flight);
}

// A compare-exchange loop and not a plain decrement, so that a release at zero leaves zero and
// does not wrap to 4294967295. A failed exchange reloads n, and the test for zero is then made
// again.
void ExecutorLink::release_in_flight() {
  uint32_t n = jobs_in_flight.load();
  while (n > 0 && !jobs_in_flight.compare_exchange_weak(n, n - 1)) {
  }
}

// Keeps just the latest value of each job: reports of 10, 20 and 30 before the next take_progress
// come out as a single 30.
void ExecutorLink::put_progress(const std::string& job_id, int32_t progress) {
  {
    runtime::MutexLock lock(progress_mu_);
    progress_[job_id] = progress;
  }
  // Raised after the value is in the map, so a thread that sees the flag does not look before the
  // value is there.
  progress_wake_.store(true);
}

std::map<std::string, int32_t> ExecutorLink::take_progress() {
  runtime::MutexLock lock(progress_mu_);
  return std::exchange(progress_, {});
}

// Does not wait for a reader: a full queue loses its oldest entry and the send is tried again.
// With room for two and a, b queued, adding c leaves b, c and one counted drop. It loops because
// another thread may fill the freed place first.
void ExecutorLink::queue_task_log(TaskLogEntry entry) {
  for (;;) {
    switch (task_log_tx_.try_send(entry)) {
      case runtime::SendStatus::Sent:
      case runtime::SendStatus::Closed:
        return;
      case runtime::SendStatus::Full: {
        TaskLogEntry oldest;
        // Counted only if this call removed an entry, because a consumer may have emptied the
        // queue in the meantime.
        if (task_log_rx_.try_recv(oldest) == runtime::RecvStatus::Received) task_logs_dropped.fetch_add(1);
        break;
      }
    }
  }
}

std::optional<TaskLogEntry> ExecutorLink::next_task_log() {
  TaskLogEntry entry;
  if (task_log_rx_.try_recv(entry) != runtime::RecvStatus::Received) return std::nullopt;
  return entry;
}

bool send_job_message(ExecutorLink& link, const std::string& job_id, wire::ExecutorMessage message,
                      std::string_view payload) {
  // The lease is looked up at the moment of sending. After forget_job there is none to find, and
  // the message would go out without it.
  return link.send_frame(wire::with_lease(std::move(message), link.lease_of(job_id)), payload);
}

void stop(ExecutorLink& link) {
  // The exchange lets the first caller through alone, so the scheduler's shutdown, a local stop
  // and the end of reader_loop can all call this and the drain starts once.
  if (link.stop_requested.exchange(true)) return;
  link.free_slots.store(0);
  // The returned sender is dropped at once, which gives up the link's own hold on the job channel.
  link.take_job_sender();
  link.closed.store(true);
  // The result is not looked at: a failed send is logged by send_frame, and the drain goes on
  // either way.
  link.send_frame(wire::Heartbeat{0}, "");
  ORVANE_LOG_INFO(kTarget, "[orvane] executor {} draining; no further jobs will be accepted", link.executor_id);
}

// Answers for a job that never ran: a failure with no wall time, its retry count unchanged and
// should_retry set. Each declined job thus gets a reply and is not just dropped.
void decline_job(ExecutorLink& link, const Job& job, std::string_view reason) {
  ORVANE_LOG_WARN(kTarget, "[orvane] executor {} declining job {}: {}", link.executor_id, job.id, reason);
  wire::Failure failure{
      .job_id = job.id,
      .error = fmt::format("executor did not run '{}': {}", job.task_name, reason),
      .retry_count = job.retry_count,
      .max_retries = job.max_retries,
      .task_name = job.task_name,
      .wall_time_ns = 0,
      .should_retry = true,
      .timed_out = false,
  };
  // Sent before forget_job, which erases the lease that this message has to carry.
  send_job_message(link, job.id, std::move(failure), "");
  link.forget_job(job.id);
}

// For a job that had been accepted and counted, so its place is given back first. take_job's
// draining branch calls decline_job directly because it has not counted the job yet.
void decline_unrun(ExecutorLink& link, const Job& job) {
  link.release_in_flight();
  link.refresh_free_slots();
  decline_job(link, job, "the executor is draining");
}

// Without the side channel capability the report is silently dropped. With it the value is only
// stored, and nothing is written to the socket on the caller's thread.
void send_progress(ExecutorLink& link, const std::string& job_id, int32_t progress) {
  if (!link.side_channel) return;
  link.put_progress(job_id, progress);
}

void send_task_log(ExecutorLink& link, const std::string& job_id, const std::string& task_name,
                   const std::string& level, const std::string& message, std::optional<std::string> extra) {
  if (!link.side_channel) return;
  link.queue_task_log(TaskLogEntry{job_id, task_name, level, message, std::move(extra)});
}

std::vector<std::string> lookup_job_list(ExecutorLink& link, const std::string& job_id) {
  auto names = link.middleware_of(job_id);
  return names ? std::move(*names) : std::vector<std::string>{};
}

// No snapshot gives an empty list, while a snapshot that failed to decode gives an error with the
// stored text. The caller can thus tell a job without recorded steps from one whose steps could
// not be read.
Result<std::vector<wire::RecordedStep>> lookup_job_list_or_error(ExecutorLink& link, const std::string& job_id) {
  auto entry = link.snapshot_of(job_id);
  if (!entry) return std::vector<wire::RecordedStep>{};
  if (auto* text = std::get_if<std::string>(&*entry)) return fail(CoreError::other(*text));
  return std::get<std::vector<wire::RecordedStep>>(std::move(*entry));
}

// Handles one frame at a time until the connection ends, a read fails or the scheduler asks for a
// shutdown. All of these leave by `break`, so the teardown after the loop runs in each case.
void reader_loop(wire::FrameReader& reader, ExecutorLink& link, JobRunner& runner) {
  std::set<std::string> unknown_warned;
  for (;;) {
    auto read = wire::read_scheduler_frame_tolerant(reader);
    if (!read) {
      if (read.error().kind() == wire::FrameError::Kind::PeerClosed) {
        ORVANE_LOG_INFO(kTarget, "[orvane] scheduler closed the connection to executor {}", link.executor_id);
      } else if (!link.stop_requested.load()) {
        ORVANE_LOG_WARN(kTarget, "[orvane] executor {} read error: {}", link.executor_id, read.error().message());
      }
      break;
    }
    if (auto* unknown = std::get_if<wire::UnknownFrame>(&*read)) {
      // insert reports true only for a type not seen before, so a hundred frames of one unknown
      // type log a single warning.
      if (unknown_warned.insert(unknown->type).second) {
        ORVANE_LOG_WARN(kTarget,
                        "[orvane] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the "
                        "executor to use it)",
                        unknown->type, link.executor_id);
      }
      continue;
    }
    auto& frame = std::get<wire::Frame<wire::SchedulerMessage>>(*read);
    if (std::holds_alternative<wire::HelloAck>(frame.message)) {
      ORVANE_LOG_WARN(kTarget, "[orvane] executor {} received a handshake frame mid-stream", link.executor_id);
    } else if (auto* job = std::get_if<wire::Job>(&frame.message)) {
      take_job(link, std::move(*job), std::move(frame.payload));
    } else if (auto* steps = std::get_if<wire::JobSteps>(&frame.message)) {
      auto decoded = wire::decode_step_snapshot(steps->job_id, frame.payload);
      SnapshotEntry entry;
      if (decoded) {
        entry = std::move(*decoded);
      } else {
        std::string text = decoded.error().message();
        ORVANE_LOG_WARN(kTarget, "[orvane] executor {} {}", link.executor_id, text);
        // The error text is stored in place of the steps, and lookup_job_list_or_error later
        // returns it as that job's error.
        entry = std::move(text);
      }
      link.set_snapshot(steps->job_id, std::move(entry));
    } else if (auto* ack = std::get_if<wire::StepAck>(&frame.message)) {
      auto waiter = link.take_step_waiter({ack->job_id, ack->seq});
      if (waiter) {
        // A committer that gave up has dropped its end; the ack then goes nowhere.
        waiter->send(std::move(*ack));
      } else {
        ORVANE_LOG_DEBUG(kTarget,
                         "[orvane] executor {} received a step ack for job {} step {} that nothing was waiting on",
                         link.executor_id, ack->job_id, ack->seq);
      }
    } else if (auto* cancel = std::get_if<wire::Cancel>(&frame.message)) {
      runner.cancel(cancel->job_id);
    } else if (std::holds_alternative<wire::Shutdown>(frame.message)) {
      ORVANE_LOG_INFO(kTarget, "[orvane] scheduler asked executor {} to shut down", link.executor_id);
      break;
    }
  }
  // No ack can arrive once reading has ended, so waiting committers are let go before the rest of
  // the teardown.
  link.drop_step_waiters();
  stop(link);
  runner.stop();
  // If another thread began the stop, the call above returned early and that thread may not have
  // set this flag yet. Setting it here makes sure it is true when the loop returns.
  link.closed.store(true);
}

}  // namespace orvane::executor
