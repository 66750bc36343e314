// ExecutorLink: the state one attached link shares between its reader, its
// runtime, heartbeat and results threads, the step-commit relays and the
// Python caller; and the link's operations on it: sending frames, stopping,
// declining jobs, the side channel and the reader's intake loop.
//
//   running --stop--> stopping (stop_requested, closed; free_slots 0; the job
//       channel ends once the reader's copy of its sender is gone)
//   running --intake ends (shutdown frame, peer closed, read error)--> the
//       reader drops every step waiter, calls stop and stops the runner
//
// Thread-safety: every method may be called from any thread. Each table has
// its own mutex, held for the map operation only; no two are held at once and
// none is held while a frame is written. The writer mutex serialises whole
// frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/job.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/worker/handshake.hpp"
#include "core/worker/step_snapshot.hpp"

namespace orvane::executor {

// What runs the link's jobs (the prefork pool). The runtime thread runs it;
// the reader hands it cancels and stops it when the intake ends.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Serves `jobs` until the channel has ended and the jobs it took have
  // finished, sending exactly one outcome per attempt it ran. A job it takes
  // but will not run (it was stopped) goes to decline_unrun, never nowhere.
  // Blocks its caller (the runtime thread) for the runner's life.
  virtual void run(runtime::Receiver<Job> jobs, runtime::Sender<scheduler::JobResult> outcomes) = 0;
  // Marks the runner stopped and returns at once.
  virtual void stop() = 0;
  // When shutdown gives up on the jobs still running: a runner that waits
  // for them while it winds down waits no longer.
  virtual void set_drain_deadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // Queues `job_id` for cancellation, known to the runner or not.
  virtual void cancel(const std::string& job_id) = 0;
};

// A job's step snapshot as decoded, or the text of why it did not decode.
using SnapshotEntry = std::variant<std::vector<wire::RecordedStep>, std::string>;
using StepWaiterKey = std::pair<std::string, int32_t>;  // job id, seq

// One task-log line waiting for the results thread.
struct TaskLogEntry {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
};

class ExecutorLink {
 public:
  ExecutorLink(AttachedLink link, runtime::Sender<Job> job_sender);

  const std::string executor_id;
  const std::chrono::milliseconds step_ack_timeout;
  const uint32_t slots;
  const bool side_channel;  // the scheduler listed "side_channel"
  const bool steps;         // the scheduler listed "steps"

  std::atomic<uint32_t> free_slots;
  std::atomic<uint32_t> jobs_in_flight{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> results_done{false};  // the results thread has flushed and ended
  std::atomic<uint64_t> task_logs_dropped{0};

  // One whole frame under the writer mutex; a failure is logged and false.
  bool send_frame(const wire::ExecutorMessage& message, std::string_view payload) EXCLUDES(writer_mu_);
  void close_connection() const { close_(); }

  std::optional<runtime::Sender<Job>> job_sender() EXCLUDES(job_sender_mu_);
  std::optional<runtime::Sender<Job>> take_job_sender() EXCLUDES(job_sender_mu_);

  void set_middleware(const std::string& job_id, std::vector<std::string> names) EXCLUDES(middleware_mu_);
  std::optional<std::vector<std::string>> middleware_of(const std::string& job_id) EXCLUDES(middleware_mu_);
  void set_lease(const std::string& job_id, std::string lease) EXCLUDES(leases_mu_);
  std::optional<std::string> lease_of(const std::string& job_id) EXCLUDES(leases_mu_);
  void set_snapshot(const std::string& job_id, SnapshotEntry entry) EXCLUDES(snapshots_mu_);
  std::optional<SnapshotEntry> snapshot_of(const std::string& job_id) EXCLUDES(snapshots_mu_);
  // Removes the job's middleware, snapshot and lease entries, in that order.
  void forget_job(const std::string& job_id) EXCLUDES(middleware_mu_, snapshots_mu_, leases_mu_);

  // Registers a waiter, replacing (and so ending) an earlier one for the key.
  // The token names this registration for forget_step_waiter.
  uint64_t add_step_waiter(StepWaiterKey key, runtime::OneshotSender<wire::StepAck> waiter) EXCLUDES(waiters_mu_);
  // Removes the waiter of a commit that gave up, unless a later one took its place.
  void forget_step_waiter(const StepWaiterKey& key, uint64_t token) EXCLUDES(waiters_mu_);
  std::optional<runtime::OneshotSender<wire::StepAck>> take_step_waiter(const StepWaiterKey& key) EXCLUDES(waiters_mu_);
  void drop_step_waiters() EXCLUDES(waiters_mu_);

  // free_slots = slots - jobs_in_flight (0 at least), unless stopping.
  void refresh_free_slots();
  // jobs_in_flight - 1, never below 0.
  void release_in_flight();

  // Coalesced progress: a newer value replaces one not yet sent.
  void put_progress(const std::string& job_id, int32_t progress) EXCLUDES(progress_mu_);
  std::map<std::string, int32_t> take_progress() EXCLUDES(progress_mu_);
  // Whether progress arrived since the last call (the results thread's wake).
  bool take_progress_wake() { return progress_wake_.exchange(false); }
  // Never waits: a full queue sheds its oldest entry (counted) to make room.
  void queue_task_log(TaskLogEntry entry);
  // The next queued task log, if any; never waits.
  std::optional<TaskLogEntry> next_task_log();

 private:
  runtime::Mutex writer_mu_;
  std::unique_ptr<wire::FrameWriter> writer_ GUARDED_BY(writer_mu_);
  // The write timeout set by the handshake stays on the socket; nothing here
  // changes timeouts after it.
  const std::function<void()> close_;

  runtime::Mutex job_sender_mu_;
  std::optional<runtime::Sender<Job>> job_sender_ GUARDED_BY(job_sender_mu_);
  runtime::Mutex middleware_mu_;
  std::map<std::string, std::vector<std::string>> middleware_ GUARDED_BY(middleware_mu_);
  runtime::Mutex leases_mu_;
  std::map<std::string, std::string> leases_ GUARDED_BY(leases_mu_);
  runtime::Mutex snapshots_mu_;
  std::map<std::string, SnapshotEntry> snapshots_ GUARDED_BY(snapshots_mu_);
  runtime::Mutex waiters_mu_;
  struct Waiter {
    uint64_t token;
    runtime::OneshotSender<wire::StepAck> sender;
  };
  std::map<StepWaiterKey, Waiter> waiters_ GUARDED_BY(waiters_mu_);
  uint64_t next_waiter_token_ GUARDED_BY(waiters_mu_) = 0;
  runtime::Mutex progress_mu_;
  std::map<std::string, int32_t> progress_ GUARDED_BY(progress_mu_);
  std::atomic<bool> progress_wake_{false};
  // The link holds both ends, so the queue never ends while the link lives;
  // the receiver is also how a full queue drops its oldest entry.
  runtime::Receiver<TaskLogEntry> task_log_rx_;
  runtime::Sender<TaskLogEntry> task_log_tx_;
};

// Stamps the job's lease on `message` (with_lease) and sends it.
bool send_job_message(ExecutorLink& link, const std::string& job_id, wire::ExecutorMessage message,
                      std::string_view payload);

// Stops taking jobs, once: free slots 0, the job sender dropped, closed set,
// a heartbeat of 0 free slots sent.
void stop(ExecutorLink& link);

// Answers a job the executor will not run with a retryable failure, and
// forgets it. The caller has already taken back its in-flight count.
void decline_job(ExecutorLink& link, const Job& job, std::string_view reason);

// A job the link accepted (counted in flight) that the runner took but will
// not run, or that was still in the job channel when the runner ended: its
// count is taken back and it is declined as "the executor is draining".
void decline_unrun(ExecutorLink& link, const Job& job);

// The side channel: dropped without a word when the scheduler offers none.
void send_progress(ExecutorLink& link, const std::string& job_id, int32_t progress);
void send_task_log(ExecutorLink& link, const std::string& job_id, const std::string& task_name,
                   const std::string& level, const std::string& message, std::optional<std::string> extra);

// What the prefork pool reads of a job the link received: its disabled
// middleware (empty when none), and its step snapshot (empty when none; the
// stored text of one that did not decode as a text-only error). Entries stay.
std::vector<std::string> lookup_job_list(ExecutorLink& link, const std::string& job_id);
Result<std::vector<wire::RecordedStep>> lookup_job_list_or_error(ExecutorLink& link, const std::string& job_id);

// The reader thread's body: routes every scheduler frame until the intake
// ends, then winds the link down. The only user of `reader`.
void reader_loop(wire::FrameReader& reader, ExecutorLink& link, JobRunner& runner);

}  // namespace orvane::executor
