// The worker run: threads, channels, the result loop, stop and drain.
#include "core/worker_run/worker_run.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "core/log/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/storage_store.hpp"

namespace orvane::worker_run {

namespace {

constexpr std::string_view kTarget = "_orvane::py_queue::worker";
using Clock = std::chrono::steady_clock;
using scheduler::JobResult;

void unlocked(const RunHooks& hooks, const std::function<void()>& wait) {
  if (hooks.without_lock) {
    hooks.without_lock(wait);
  } else {
    wait();
  }
}

// Results that found the result channel closed; settled after the joins.
struct LateResults {
  std::mutex mutex;
  std::vector<JobResult> items;  // guarded by mutex
};

// Executor thread body: run jobs until the job channel is closed and empty.
void executor_loop(runtime::Receiver<Job> jobs, runtime::Sender<JobResult> results, const RunHooks& hooks,
                   LateResults& late) {
  Job job;
  for (;;) {
    const auto got = jobs.recv_for(job, std::chrono::milliseconds(100));
    if (got == runtime::RecvStatus::Closed) return;
    if (got != runtime::RecvStatus::Received) continue;
    JobResult result = hooks.execute(job);
    for (;;) {
      const auto sent = results.send_for(result, std::chrono::milliseconds(100));
      if (sent == runtime::SendStatus::Sent) break;
      if (sent == runtime::SendStatus::Closed) {
        // Kept rather than dropped: the attempt ran, and leaving its job
        // Running would have another worker run it again.
        std::lock_guard lock(late.mutex);
        late.items.push_back(std::move(result));
        break;
      }
    }
  }
}

}  // namespace

Result<RunReport> run_worker(const storage::Storage& storage, worker_presence::WorkerPresence& presence,
                             const RunOptions& options, const RunHooks& hooks) {
  const std::string& worker_id = options.registration.worker_id;
  if (auto st = presence.register_worker(options.registration, options.registration_retries,
                                         hooks.stop_requested);
      !st) {
    return fail(std::move(st.error()));
  }

  auto store = std::make_shared<scheduler::StorageStore>(storage.clone_handle());
  auto sched = std::make_shared<scheduler::Scheduler>(store, options.queues, options.config,
                                                      options.registration.ns, worker_id);
  if (options.configure) options.configure(*sched);

  const uint32_t n = std::max<uint32_t>(options.threads, 1);
  auto [job_tx, job_rx] = runtime::make_channel<Job>(2 * n);
  auto [result_tx, result_rx] = runtime::make_channel<JobResult>(2 * n);

  LateResults late;
  std::vector<std::thread> executors;
  executors.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    executors.emplace_back(executor_loop, job_rx, result_tx, std::cref(hooks), std::ref(late));
  }
  // From here only the executors hold senders: Closed on the result channel
  // means every executor has ended.
  result_tx.reset();

  auto rt = std::make_unique<runtime::Runtime>("orvane-worker-runtime");
  rt->spawn([sched, tx = std::move(job_tx)]() mutable { sched->run_loop(std::move(tx)); });

  RunReport report;
  std::optional<CoreError> signal_error;
  std::optional<Clock::time_point> deadline;
  auto begin_stop = [&](std::chrono::milliseconds drain) {
    if (deadline) {
      *deadline = std::min(*deadline, Clock::now() + drain);
      return;
    }
    sched->request_stop();
    deadline = Clock::now() + drain;
  };

  for (;;) {
    std::vector<JobResult> batch;
    bool closed = false;
    unlocked(hooks, [&] {
      JobResult r;
      const auto first = result_rx.recv_for(r, options.turn);
      if (first == runtime::RecvStatus::Closed) {
        closed = true;
        return;
      }
      if (first != runtime::RecvStatus::Received) return;
      batch.push_back(std::move(r));
      while (batch.size() < 2 * n && result_rx.try_recv(r) == runtime::RecvStatus::Received)
        batch.push_back(std::move(r));
    });
    if (!batch.empty()) {
      std::vector<Result<scheduler::ResultOutcome>> outcomes;
      unlocked(hooks, [&] { outcomes = scheduler::result_handler::handle_batch(*sched, std::move(batch)); });
      for (auto& o : outcomes) {
        ++report.handled;
        if (!o) {
          ORVANE_LOG_ERROR(kTarget, "[orvane] result handling failed: {}", o.error().message());
          continue;
        }
        if (hooks.on_outcome) hooks.on_outcome(*o);
      }
    }
    if (closed) break;  // every executor ended and everything sent was handled

    if (hooks.check_signals) {
      if (auto st = hooks.check_signals(); !st) {
        // Stop claiming before the error leaves, so no job is claimed that
        // nobody will settle.
        signal_error = std::move(st.error());
        begin_stop(options.signal_drain);
      }
    }
    if (!deadline && hooks.stop_requested && hooks.stop_requested()) begin_stop(options.drain_timeout);
    if (deadline) {
      // Once the loop has stopped, no new job reaches the channel: let the
      // executors finish what is buffered, then the result channel closes.
      job_rx.close();
      if (Clock::now() >= *deadline) {
        report.drained_in_time = false;
        break;
      }
    }
  }

  // End sequence: close both channels so nothing blocks on us, then join
  // without our lock (an executor may need it to finish its attempt).
  sched->request_stop();
  job_rx.close();
  result_rx.close();
  unlocked(hooks, [&] {
    rt->shutdown();
    for (auto& t : executors) t.join();
  });
  rt.reset();
  {
    // Results still buffered or sent after the close: settle them while the
    // worker is still registered, so no finished attempt is left Running.
    std::vector<JobResult> rest = std::move(late.items);  // executors joined: no lock needed
    JobResult r;
    while (result_rx.try_recv(r) == runtime::RecvStatus::Received) rest.push_back(std::move(r));
    report.late = rest.size();
    if (!rest.empty()) {
      std::vector<Result<scheduler::ResultOutcome>> outcomes;
      unlocked(hooks, [&] { outcomes = scheduler::result_handler::handle_batch(*sched, std::move(rest)); });
      for (auto& o : outcomes) {
        ++report.handled;
        if (!o) {
          ORVANE_LOG_ERROR(kTarget, "[orvane] result handling failed: {}", o.error().message());
          continue;
        }
        if (hooks.on_outcome) hooks.on_outcome(*o);
      }
    }
  }
  if (auto st = presence.unregister_worker(worker_id); !st) {
    ORVANE_LOG_WARN(kTarget, "[orvane] worker {} could not unregister: {}", worker_id, st.error().message());
  }
  if (signal_error) return fail(std::move(*signal_error));
  return report;
}

}  // namespace orvane::worker_run
