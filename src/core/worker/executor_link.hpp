// ExecutorLink: the state one attached link shares between its reader, its
// runtime, heartbeat and results threads, the step-commit relays and the
// Python caller; and the link's operations on it: sending frames, stopping,
// declining jobs and the reader's intake loop.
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

#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/storage/job.hpp"
#include "core/worker/handshake.hpp"
#include "core/worker/step_snapshot.hpp"

namespace orvane::executor {

// What runs the link's jobs (the prefork pool). The reader hands it cancels
// and stops it when the intake ends.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void stop() = 0;
  // Queues `job_id` for cancellation, known to the runner or not.
  virtual void cancel(const std::string& job_id) = 0;
};

// A job's step snapshot as decoded, or the text of why it did not decode.
using SnapshotEntry = std::variant<std::vector<wire::RecordedStep>, std::string>;
using StepWaiterKey = std::pair<std::string, int32_t>;  // job id, seq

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
  void add_step_waiter(StepWaiterKey key, runtime::OneshotSender<wire::StepAck> waiter) EXCLUDES(waiters_mu_);
  std::optional<runtime::OneshotSender<wire::StepAck>> take_step_waiter(const StepWaiterKey& key) EXCLUDES(waiters_mu_);
  void drop_step_waiters() EXCLUDES(waiters_mu_);

  // free_slots = slots - jobs_in_flight (0 at least), unless stopping.
  void refresh_free_slots();
  // jobs_in_flight - 1, never below 0.
  void release_in_flight();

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
  std::map<StepWaiterKey, runtime::OneshotSender<wire::StepAck>> waiters_ GUARDED_BY(waiters_mu_);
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

// The reader thread's body: routes every scheduler frame until the intake
// ends, then winds the link down. The only user of `reader`.
void reader_loop(wire::FrameReader& reader, ExecutorLink& link, JobRunner& runner);

}  // namespace orvane::executor
