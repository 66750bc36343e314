// The link's runtime, results and heartbeat threads, and wait and shutdown.
#include "core/worker/executor_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/log/log.hpp"

namespace orvane::executor {
namespace {

// Two bounded channels join the threads started here: jobs flow from the reader to the runner, and
// outcomes flow from the runner to the results loop, which writes them as frames. All threads
// share one ExecutorLink, whose atomic flags and counts carry stop requests, free slots and
// completion between them. spawn_threads comes first, wait_until may follow, and shutdown consumes
// the handle, joining the threads only when the results loop has finished.
constexpr const char* kRuntimeTarget = "orvane_core::worker::executor";
// Longest single sleep or wait in the polling loops below, so a stop, a close or new progress is
// noticed about 20 ms late at worst when nothing blocks.
constexpr auto kSlice = std::chrono::milliseconds(20);
using Clock = std::chrono::steady_clock;

// Linux allows 15 characters plus the terminator and rejects a longer name outright, hence the
// cut: "orvane-executor-runtime" is set as "orvane-executor".
void name_thread(const char* name) { pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str()); }

// The frame an attempt's outcome travels as, and its payload.
std::pair<wire::ExecutorMessage, std::string> outcome_frame(scheduler::JobResult result) {
  // No lease is filled in here; send_job_message stamps it when the frame goes out.
  return std::visit(
      [](auto&& r) -> std::pair<wire::ExecutorMessage, std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, scheduler::JobSuccess>) {
          std::string payload;
          std::optional<uint64_t> len;
          // A job without a result keeps len empty, while a result of zero bytes gives len 0, so
          // the two stay distinct on the wire.
          if (r.result) {
            payload.assign(r.result->begin(), r.result->end());
            len = payload.size();
          }
          return {wire::Success{std::move(r.job_id), len, std::move(r.task_name), r.wall_time_ns, std::nullopt},
                  std::move(payload)};
        } else if constexpr (std::is_same_v<T, scheduler::JobFailure>) {
          return {wire::Failure{std::move(r.job_id), std::move(r.error), r.retry_count, r.max_retries,
                                std::move(r.task_name), r.wall_time_ns, r.should_retry, r.timed_out, std::nullopt},
                  {}};
        } else if constexpr (std::is_same_v<T, scheduler::JobCancelled>) {
          return {wire::Cancelled{std::move(r.job_id), std::move(r.task_name), r.wall_time_ns, std::nullopt}, {}};
        } else {
          return {wire::Slept{std::move(r.job_id), std::move(r.task_name), r.wake_at, r.wall_time_ns, std::nullopt},
                  {}};
        }
      },
      std::move(result.value));
}

// Every coalesced progress value, one frame each; false at the first failed
// send (the rest are dropped).
bool flush_progress(ExecutorLink& link) {
  // Taking the map empties it, so values left after a failed send are not retried. If a job
  // reported 10, 20 and 30 since the last flush, just 30 is sent.
  for (auto& [job_id, progress] : link.take_progress()) {
    if (!send_job_message(link, job_id, wire::Progress{job_id, progress, std::nullopt}, "")) return false;
  }
  return true;
}

// The extra text travels as the payload and only its length goes in the message. The payload is a
// view into the entry, which must therefore outlive the send.
bool send_task_log_entry(ExecutorLink& link, TaskLogEntry& e) {
  std::optional<uint64_t> extra_len;
  if (e.extra) extra_len = e.extra->size();
  wire::TaskLog message{e.job_id, e.task_name, e.level, e.message, extra_len, std::nullopt};
  return send_job_message(link, e.job_id, std::move(message), e.extra ? *e.extra : std::string_view{});
}

bool send_queued_task_logs(ExecutorLink& link) {
  while (auto entry = link.next_task_log()) {
    if (!send_task_log_entry(link, *entry)) return false;
  }
  return true;
}

// Before an outcome frame goes out, every progress value and task log
// accepted so far has been written, so a job's outcome is its last frame.
void results_loop(ExecutorLink& link, runtime::Receiver<scheduler::JobResult>& outcomes) {
  for (;;) {
    // The flag is cleared before the map is drained, so a value arriving during the drain can
    // raise it again for the next turn.
    if (link.take_progress_wake() && !flush_progress(link)) break;
    if (!send_queued_task_logs(link)) break;
    scheduler::JobResult result;
    // The bounded wait lets progress and logs go out while no job is finishing; Empty just means
    // the slice ran out.
    auto got = outcomes.recv_for(result, kSlice);
    if (got == runtime::RecvStatus::Empty) continue;
    // The runner's senders are gone and no outcome is left, so this is the last chance to write
    // what jobs reported.
    if (got == runtime::RecvStatus::Closed) {
      if (flush_progress(link)) send_queued_task_logs(link);
      break;
    }
    // The flush at the top of the loop is not enough: the job may have reported during the wait in
    // recv_for. The wake flag is not consulted here.
    if (!flush_progress(link) || !send_queued_task_logs(link)) break;
    // Copied now because outcome_frame moves the id out of the result.
    const std::string job_id = result.job_id();
    auto [message, payload] = outcome_frame(std::move(result));
    const bool sent = send_job_message(link, job_id, std::move(message), payload);
    // Must follow the send, which still needs the job's lease entry. The count is released before
    // free slots are recomputed from it: with 4 slots and 4 in flight, it drops to 3 and 1 slot
    // becomes free. A failed send still gets this bookkeeping.
    link.forget_job(job_id);
    link.release_in_flight();
    link.refresh_free_slots();
    if (!sent) break;
  }
  if (uint64_t dropped = link.task_logs_dropped.load(); dropped > 0) {
    ORVANE_LOG_WARN(kRuntimeTarget,
                    "[orvane] executor {} dropped {} task log line(s) that were produced faster than they could be "
                    "sent",
                    link.executor_id, dropped);
  }
  // Reached from every break above, write failures included. shutdown polls it to choose between
  // joining and detaching.
  link.results_done.store(true);
}

void heartbeat_loop(ExecutorLink& link, std::chrono::milliseconds interval) {
  for (;;) {
    const auto deadline = Clock::now() + interval;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      if (link.stop_requested.load()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
    }
    // The stop may have come during the last slice; without this check a regular heartbeat could
    // follow it.
    if (link.stop_requested.load()) return;
    if (!link.send_frame(wire::Heartbeat{link.free_slots.load()}, "")) return;
  }
}

// The runner ended: nothing takes jobs from the channel any more. Closing it
// first makes the reader decline what comes next itself; what was already
// buffered is answered here, so no accepted job is left unanswered.
void decline_leftovers(ExecutorLink& link, runtime::Receiver<Job>& jobs) {
  jobs.close();
  Job job;
  while (jobs.try_recv(job) == runtime::RecvStatus::Received) decline_unrun(link, job);
}

}  // namespace

// A thread that ended by an exception: shutdown says so instead of the
// process ending.
// The flags are shared with the threads, which may outlive the handle.
struct ExecutorHandle::Threads {
  struct Failed {
    std::atomic<bool> runtime{false}, results{false}, heartbeat{false}, reader{false};
  };
  std::shared_ptr<Failed> failed = std::make_shared<Failed>();
  std::thread runtime, results, heartbeat, reader;

  // Destroying a std::thread that is still joinable terminates the process, and detaching one that
  // is not joinable throws; hence the check.
  void detach_all() {
    for (std::thread* t : {&runtime, &results, &heartbeat, &reader}) {
      if (t->joinable()) t->detach();
    }
  }
};

namespace {
// An exception leaving a thread's body would end the process, so it is caught and recorded in the
// flag that the member pointer selects.
template <class F>
std::thread start(const char* name, std::shared_ptr<ExecutorHandle::Threads::Failed> failed,
                  std::atomic<bool> ExecutorHandle::Threads::Failed::* flag, F body) {
  return std::thread([name, failed = std::move(failed), flag, body = std::move(body)]() mutable {
    name_thread(name);
    try {
      body();
    } catch (...) {
      ((*failed).*flag).store(true);
    }
  });
}
}  // namespace

// Defaulted here, not in the header, because unique_ptr needs Threads to be complete.
ExecutorHandle::ExecutorHandle() = default;
ExecutorHandle::ExecutorHandle(ExecutorHandle&&) noexcept = default;
ExecutorHandle& ExecutorHandle::operator=(ExecutorHandle&&) noexcept = default;

// Does nothing for a handle that is empty, moved from or already shut down. Detached threads stay
// valid because their closures hold their own shared pointers to the link and runner.
ExecutorHandle::~ExecutorHandle() {
  if (!threads_) return;
  stop(*link_);
  runner_->stop();
  link_->close_connection();
  threads_->detach_all();
}

ExecutorHandle spawn_threads(AttachedLink attached, std::shared_ptr<JobRunner> runner) {
  // At least one slot is assumed for sizing, so 0 slots give channels of capacity 2, and 4 slots
  // give 8.
  const uint32_t n = std::max<uint32_t>(attached.config.slots, 1);
  const auto heartbeat_interval = attached.config.heartbeat_interval;
  auto [job_tx, job_rx] = runtime::make_channel<Job>(2 * static_cast<size_t>(n));
  auto [outcome_tx, outcome_rx] = runtime::make_channel<scheduler::JobResult>(2 * static_cast<size_t>(n));
  std::shared_ptr<wire::FrameReader> reader(std::move(attached.reader));

  ExecutorHandle handle;
  handle.shutdown_budget_ = attached.config.shutdown_budget;
  // The config values and the reader must be taken out of attached before this move.
  handle.link_ = std::make_shared<ExecutorLink>(std::move(attached), std::move(job_tx));
  handle.runner_ = std::move(runner);
  handle.threads_ = std::make_unique<ExecutorHandle::Threads>();
  auto& t = *handle.threads_;
  auto link = handle.link_;
  auto run = handle.runner_;

  using F = ExecutorHandle::Threads::Failed;
  t.runtime = start("orvane-executor-runtime", t.failed, &F::runtime,
                    [link, run, jobs = std::move(job_rx), outcomes = std::move(outcome_tx)]() mutable {
                      // A second receiver on the same channel, kept because run consumes the first
                      // and leftovers must be drained afterwards.
                      runtime::Receiver<Job> mine = jobs;
                      // Moving the outcome sender in leaves none behind here, so results_loop sees
                      // Closed once the runner lets go of its own.
                      run->run(std::move(jobs), std::move(outcomes));
                      decline_leftovers(*link, mine);
                    });
  t.results = start("orvane-executor-results", t.failed, &F::results,
                    [link, outcomes = std::move(outcome_rx)]() mutable { results_loop(*link, outcomes); });
  t.heartbeat = start("orvane-executor-heartbeat", t.failed, &F::heartbeat,
                      [link, heartbeat_interval] { heartbeat_loop(*link, heartbeat_interval); });
  t.reader =
      start("orvane-executor-reader", t.failed, &F::reader, [link, run, reader] { reader_loop(*reader, *link, *run); });
  return handle;
}

bool wait_until(const ExecutorHandle& handle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a closed link gives true even with a zero timeout.
    if (handle.link()->closed.load()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
  }
}

void shutdown(ExecutorHandle handle) {
  ExecutorLink& link = *handle.link_;
  // The link stops first so that intake ends before the runner is told to stop.
  stop(link);
  handle.runner_->stop();
  const auto deadline = Clock::now() + handle.shutdown_budget_;
  handle.runner_->set_drain_deadline(deadline);
  while (!link.results_done.load() && Clock::now() < deadline) std::this_thread::sleep_for(kSlice);
  // Checked separately from results_done, since a write failure also ends the results loop and can
  // leave jobs counted.
  if (uint32_t left = link.jobs_in_flight.load(); left != 0) {
    ORVANE_LOG_WARN(kRuntimeTarget,
                    "[orvane] executor {} did not drain {} job(s) within the shutdown budget; disconnecting — they "
                    "will be reaped",
                    link.executor_id, left);
  }
  // Must precede the joins: the reader thread ends only when its intake does, and an open
  // connection could keep it reading.
  link.close_connection();
  // Leaves the handle without threads, so its destructor does not stop and close everything again.
  auto threads = std::move(handle.threads_);
  if (link.results_done.load()) {
    auto& t = *threads;
    std::pair<std::thread*, std::atomic<bool>*> order[] = {{&t.runtime, &t.failed->runtime},
                                                           {&t.results, &t.failed->results},
                                                           {&t.heartbeat, &t.failed->heartbeat},
                                                           {&t.reader, &t.failed->reader}};
    for (auto [thread, failed] : order) {
      if (thread->joinable()) thread->join();
      // Read after the join, when the thread can no longer change it.
      if (failed->load()) {
        ORVANE_LOG_ERROR(kRuntimeTarget, "[orvane] an executor thread panicked during shutdown of {}",
                         link.executor_id);
      }
    }
  } else {
    threads->detach_all();
  }
  ORVANE_LOG_INFO(kRuntimeTarget, "[orvane] executor {} detached", link.executor_id);
}

}  // namespace orvane::executor
