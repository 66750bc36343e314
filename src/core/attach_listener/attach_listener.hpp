// The attach listener: the scheduler side that remote executors attach to.
// It serves one worker run as that run's pool: jobs the run's scheduler
// claims go to attached executors that announced their task (never more at
// once than an executor's slots), each under the lease of its claim; a job
// whose executors are all busy waits for one without holding back the jobs
// of other tasks, and one that no attached executor runs is failed for a
// retry; results come back and are settled only when their job id and lease
// match a dispatch the link holds; step commits are written to storage under the dispatch's fence; a link
// that is lost answers every job it held with a retryable failure.
//
//   start: bound, accepting --run()--> dispatching --stop()--> the jobs in
//       hand go back; run() returns (also when the job channel closes)
//   --join(deadline)--> no new attach; waits for the links' jobs until the
//       deadline, then a shutdown frame to each executor and every
//       connection closed; what was still held is reported lost
//
// A connection, from accept to its end (its own thread ends the handshake
// and marks it finished; the accept thread makes the other transitions, and
// join() takes over the reaping once that thread has ended):
//
//   accepted --max_handshakes already in their handshake--> closed at once
//       (refusals are counted by reason into one log line per interval)
//   accepted --its thread cannot start--> closed, logged; accepting goes on
//   handshaking --admit() succeeds by the deadline--> attached (a link)
//   handshaking --admit() fails--> finished
//   handshaking --deadline passed: reap_connections() shuts the socket-->
//       expired: admit() fails on the closed socket --> finished
//   attached --the link ends--> finished
//   finished --reap_connections() joins its thread--> gone
//
// Threads: "orvane-accept" accepts and reaps; one "orvane-link" thread per
// connection shakes hands and reads its frames, and is joined soon after it
// returns, so finished connections keep no stack. run() dispatches on the
// caller's thread (the worker run's runtime). Every public call is safe from
// any thread; mu_ guards the link and connection tables and is never held
// across a write, a storage call, a result send or a join.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/attach_listener/listener_config.hpp"
#include "core/attach_listener/remote_link.hpp"
#include "core/log/tally_line.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/storage.hpp"
#include "core/worker/attach_transport.hpp"
#include "core/worker/tls.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::attach_listener {

// What a test may replace; production uses the defaults.
struct ListenerSeams {
  // Starts the thread that serves one accepted connection; throws
  // std::system_error when it cannot, as std::thread does.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
  // Refused connections are summarised once per this interval.
  std::chrono::milliseconds refusal_report_interval = log::TallyLine::kInterval;
};

class AttachListener final : public worker_run::WorkerPool {
 public:
  // Checks the config, loads the TLS files, binds and starts accepting.
  // `storage` is where relayed step commits and job steps are read and
  // written.
  static Result<std::shared_ptr<AttachListener>> start(ListenerConfig config, storage::Storage storage,
                                                       ListenerSeams seams = {});
  ~AttachListener() override;

  // "host:port" actually bound (the kernel's port when 0 was asked for).
  const std::string& address() const { return bound_; }
  // Executors attached right now.
  size_t attached() const;
  // Connection threads started and not yet joined (in their handshake,
  // attached, or finished and about to be reaped).
  size_t connection_threads() const;

  void run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) override;
  bool stop() override { return stop_.exchange(true); }
  void cancel(const std::string& job_id) override;
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) override;
  void set_start_gate(std::shared_ptr<worker_run::StartGate> gate) override;
  bool join(std::chrono::steady_clock::time_point deadline) override;
  std::vector<std::string> running_jobs() const override;
  // Some attached executor has a free slot. While none has (none attached,
  // or all busy) the run claims nothing: its jobs wait Pending.
  bool has_room() const override;

  // Closes everything now (join with a deadline already passed).
  void shutdown();

 private:
  struct Held;
  struct Connection {
    std::shared_ptr<executor::Socket> socket;
    std::chrono::steady_clock::time_point deadline;  // of its handshake
    bool handshaking = true;
    bool expired = false;  // its deadline passed in its handshake
    bool finished = false;
    std::thread thread;
  };
  AttachListener(ListenerConfig config, storage::Storage storage, std::optional<tls::ServerConfig> tls, int fd,
                 std::string bound, ListenerSeams seams);

  void accept_loop();
  // Takes one accepted connection in, or refuses it over the bound.
  void take(std::shared_ptr<executor::Socket> socket);
  // Joins the threads of finished connections and closes the handshakes
  // whose deadline has passed. Accept thread only (and join() after it).
  void reap_connections();
  void refuse(std::string_view from, std::string_view why);
  void log_refusals(bool force);
  // Ends connection `id`'s handshake; whether it was still in time.
  bool end_handshake(uint64_t id);
  void serve(uint64_t id);
  void read_frames(RemoteLink& link, wire::FrameReader& reader);
  void on_step_commit(RemoteLink& link, const wire::StepCommit& commit, std::string payload);
  void on_outcome(RemoteLink& link, wire::ExecutorMessage message, std::string payload);
  void report(scheduler::JobResult result);
  void lose(RemoteLink& link, const std::string& why);

  // The attached executor with the most free slots that runs the task.
  std::shared_ptr<RemoteLink> pick(const std::string& task_name, bool needs_steps) const;
  // Some attached executor runs the task, free or not.
  bool served(const std::string& task_name, bool needs_steps) const;
  bool wait_for_room(std::chrono::milliseconds timeout);
  bool dispatch(Held& held);
  // Sends a cancel to each link holding the job; whether one did.
  bool forward_cancel(const std::string& job_id);
  enum class Placed { Sent, Waits, Failed };
  // Sends the job, keeps it waiting for a busy executor that runs its task,
  // or fails it for a retry when no attached executor does.
  Placed place(Held& held, std::set<std::string>& unserved);
  std::optional<Held> prepare(Job job);
  void notify_room();

  const ListenerConfig config_;
  const storage::Storage storage_;
  const std::optional<tls::ServerConfig> tls_;
  const int listen_fd_;
  const std::string bound_;
  const ListenerSeams seams_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> joined_{false};
  std::thread accept_thread_;

  // Every refused connection (over the handshake bound, or its handshake
  // failed), counted by reason for one summary line per interval; the accept
  // thread writes the summaries that fall due between refusals.
  log::TallyLine refusals_;

  // State below is protected by mu_.
  mutable runtime::Mutex mu_;
  runtime::CondVar room_;  // a link attached, or a slot was freed
  uint64_t room_seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<RemoteLink>> links_ GUARDED_BY(mu_);
  std::map<uint64_t, Connection> connections_ GUARDED_BY(mu_);  // every connection whose thread is not yet joined
  uint64_t next_connection_ GUARDED_BY(mu_) = 0;
  size_t handshaking_ GUARDED_BY(mu_) = 0;  // connections_ still in their handshake
  std::shared_ptr<worker_run::ResultSink> sink_ GUARDED_BY(mu_);
  std::shared_ptr<scheduler::ClaimEpochs> leases_ GUARDED_BY(mu_);
  std::shared_ptr<worker_run::StartGate> gate_ GUARDED_BY(mu_);
  // Cancel requests for jobs no link held when they came: run() answers the
  // ones waiting for a slot and forwards the ones sent meanwhile.
  std::set<std::string> cancels_ GUARDED_BY(mu_);
};

}  // namespace orvane::attach_listener
