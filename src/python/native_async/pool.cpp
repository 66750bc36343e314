// NativeAsyncPool: see pool.hpp.
#include "python/native_async/pool.hpp"

#include <nanobind/stl/string.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/native_async/py_job_permit.hpp"
#include "python/py_worker/task_outcome.hpp"

namespace orvane::native_async {

namespace {

constexpr std::string_view kTarget = "_orvane::native_async::pool";
using scheduler::JobResult;

nb::object opt_str(const std::optional<std::string>& s) {
  if (!s) return nb::none();
  return nb::str(s->data(), s->size());
}

}  // namespace

// N threads fed through a queue of jobs handed on but not yet started. The
// blocking slots (2 * N) are taken before a push and given back after the
// result was sent, so up to N jobs wait in the queue beside the N running:
// a thread that finishes takes the next one at once, with no wake-up of the
// run task or of another thread in between. The run task is woken for free
// slots once N / 2 of them are free (it then hands on that many in one
// wake-up), or at once when a thread finds the queue empty: no thread idles
// while a job waits for the run task. Shared by the pool and its threads, so
// a thread abandoned to a task that never returns keeps the queue, the
// executor and the sink it uses alive.
class NativeAsyncPool::BlockingThreads : public std::enable_shared_from_this<BlockingThreads> {
 public:
  // Slots for `n` threads: one running and one waiting job each.
  static size_t slots_for(size_t n) { return 2 * n; }

  void start(size_t n, std::shared_ptr<const TaskExecutor> executor, std::shared_ptr<Semaphore> slots,
             std::shared_ptr<worker_run::AttemptWatchdog> watchdog, std::shared_ptr<worker_run::StartGate> gate) {
    threads_.reserve(n);
    {
      runtime::MutexLock lock(mutex_);
      live_ = n;
    }
    const size_t wake_at = std::max<size_t>(n / 2, 1);
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([self = shared_from_this(), executor, slots, watchdog, gate, wake_at]() mutable {
        pthread_setname_np(pthread_self(), "orvane-blocking");
        python::park_if_ended([&] {
          {
            // The thread's Python state lives as long as it does (LockHeld
            // keeps the first one it makes), not one per job.
            self->serve(*executor, *slots, *watchdog, gate.get(), wake_at);
            // The last owner frees the executor's Python references: with the lock.
            python::LockHeld gil;
            executor.reset();
          }
          self->ended();
        });
      });
    }
  }
  void push(Attempt attempt) {
    {
      runtime::MutexLock lock(mutex_);
      queue_.push_back(std::move(attempt));
      // Every thread busy: the first to finish takes it, no wake-up needed.
      if (idle_ == 0) return;
    }
    ready_.notify_one();
  }
  // No job starts from here on (the pool stopped); what waits is taken back
  // with take_unstarted().
  void halt() {
    runtime::MutexLock lock(mutex_);
    halted_ = true;
  }
  std::deque<Attempt> take_unstarted() {
    runtime::MutexLock lock(mutex_);
    return std::exchange(queue_, {});
  }
  // No more pushes; the threads end once the queue is empty.
  void close() {
    {
      runtime::MutexLock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // True when every thread ended by `deadline` (and was joined); otherwise
  // the threads are detached and run on.
  bool join_until(std::chrono::steady_clock::time_point deadline) {
    bool all = false;
    {
      runtime::MutexLock lock(mutex_);
      while (live_ != 0) {
        if (ended_cv_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
      }
      all = live_ == 0;
    }
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    return all;
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  // The slot is given back only once the task has returned: an attempt the
  // watchdog reported timed out still holds its thread.
  void serve(const TaskExecutor& executor, Semaphore& slots, worker_run::AttemptWatchdog& watchdog,
             worker_run::StartGate* gate, size_t wake_at) {
    for (;;) {
      Attempt attempt;
      {
        runtime::MutexLock lock(mutex_);
        if (!startable() && !closed_) {
          // About to idle: the run task hands on the next job now rather
          // than once wake_at slots are free.
          slots.nudge();
          ++idle_;
          while (!startable() && !closed_) ready_.wait(mutex_);
          --idle_;
        }
        if (!startable()) return;
        attempt = std::move(queue_.front());
        queue_.pop_front();
      }
      using Verdict = worker_run::StartGate::Verdict;
      const Job& job = attempt.job;
      switch (gate ? gate->admit(job, attempt.epoch) : Verdict::Start) {
        case Verdict::Start: {
          const auto id = watchdog.begin(job, attempt.epoch);
          watchdog.finish(id, executor.run_job(job));
          break;
        }
        case Verdict::Cancelled: {
          ORVANE_LOG_INFO(kTarget, "[orvane] job {} was cancelled while it waited for a thread; not running it",
                          job.id);
          const auto id = watchdog.begin(job, attempt.epoch);
          watchdog.finish(id, JobResult{scheduler::JobCancelled{job.id, job.task_name, 0}, attempt.epoch});
          break;
        }
        case Verdict::Superseded:
          ORVANE_LOG_INFO(kTarget, "[orvane] job {} was settled while it waited for a thread; not running it", job.id);
          break;
      }
      slots.release_batched(wake_at);
    }
  }
  void ended() {
    {
      runtime::MutexLock lock(mutex_);
      --live_;
    }
    ended_cv_.notify_all();
  }
  bool startable() const REQUIRES(mutex_) { return !queue_.empty() && !halted_; }

  mutable runtime::Mutex mutex_;
  runtime::CondVar ready_;
  runtime::CondVar ended_cv_;
  // State below is protected by mutex_.
  std::deque<Attempt> queue_ GUARDED_BY(mutex_);  // handed on, not yet started
  size_t idle_ GUARDED_BY(mutex_) = 0;            // threads waiting for a job
  bool halted_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  size_t live_ GUARDED_BY(mutex_) = 0;  // threads not yet ended
  std::vector<std::thread> threads_;    // touched by the owner's thread only
};

namespace {
// A deleter that takes the interpreter lock: the executor holds Python
// references and its last owner may be any thread.
void free_executor(const TaskExecutor* executor) {
  python::LockHeld gil;
  delete executor;
}
}  // namespace

NativeAsyncPool::NativeAsyncPool(PoolConfig config)
    : blocking_limit_(std::max<size_t>(config.blocking_limit, 1)),
      async_limit_(std::max<size_t>(config.async_limit, 1)),
      watchdog_(std::move(config.watchdog)),
      async_executor_(std::move(config.async_executor)),
      blocking_slots_(std::make_shared<Semaphore>(BlockingThreads::slots_for(blocking_limit_))),
      async_slots_(std::make_shared<Semaphore>(async_limit_)) {
  executor_ = std::shared_ptr<const TaskExecutor>(
      new TaskExecutor(std::move(config.registry), std::move(config.retry_filters), std::move(config.worker_steps)),
      &free_executor);
  submit_job_ = async_executor_.attr("submit_job");
}

NativeAsyncPool::~NativeAsyncPool() {
  std::shared_ptr<BlockingThreads> threads;
  {
    runtime::MutexLock lock(mutex_);
    threads = threads_;
  }
  if (threads) {
    threads->close();
    // Normally joined (or abandoned) already; never wait for the threads
    // holding the lock that their attempts need.
    if (PyGILState_Check()) {
      nb::gil_scoped_release unlocked;
      threads->join();
    } else {
      threads->join();
    }
  }
  python::LockHeld gil;
  submit_job_ = nb::object();
  async_executor_ = nb::object();
  // The deleter takes the lock again, which the holder of it may do.
  executor_.reset();
}

bool NativeAsyncPool::stop() {
  const bool previous = stop_.exchange(true);
  give_back_unstarted();
  // Wakes a run task waiting for a slot, so it gives its job back instead of
  // holding the run's end sequence until a slot frees.
  blocking_slots_->interrupt();
  async_slots_->interrupt();
  return previous;
}

bool NativeAsyncPool::join(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<BlockingThreads> threads;
  {
    runtime::MutexLock lock(mutex_);
    threads = threads_;
  }
  const bool joined = !threads || threads->join_until(deadline);
  // The run is over: nothing left running is reported any more.
  watchdog_->stop();
  // Abandoned attempts (hung threads, coroutines deaf to their cancellation)
  // keep their Python objects for as long as they run, maybe past the
  // interpreter's end; nanobind would report those at exit as reference
  // leaks of the binding, which they are not.
  if (!joined || !watchdog_->running_jobs().empty()) nb::set_leak_warnings(false);
  return joined;
}

std::vector<std::string> NativeAsyncPool::running_jobs() const { return watchdog_->running_jobs(); }

void NativeAsyncPool::set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) {
  runtime::MutexLock lock(mutex_);
  leases_ = std::move(table);
}

void NativeAsyncPool::set_start_gate(std::shared_ptr<worker_run::StartGate> gate) {
  runtime::MutexLock lock(mutex_);
  gate_ = std::move(gate);
}

void NativeAsyncPool::cancel(const std::string& job_id) {
  std::shared_ptr<worker_run::StartGate> gate;
  {
    runtime::MutexLock lock(mutex_);
    gate = gate_;
  }
  if (gate) gate->note_cancel(job_id);
}

bool NativeAsyncPool::lease(const Job& job, std::optional<uint64_t>& epoch) {
  std::shared_ptr<scheduler::ClaimEpochs> table;
  {
    runtime::MutexLock lock(mutex_);
    table = leases_;
  }
  epoch.reset();
  if (!table) return true;  // a pool run without a scheduler: nothing to fence on
  auto text = table->get(job.id);
  if (!text) {
    ORVANE_LOG_WARN(kTarget, "[orvane] job {} was settled while it waited for a slot; not running it", job.id);
    return false;
  }
  epoch = scheduler::decode_epoch(*text);
  return true;
}

NativeAsyncPool::Kind NativeAsyncPool::classify_locked(const Job& job) {
  // Only the exact name counts: a task reached through the "__main__."
  // fallback runs on the blocking path.
  Kind kind = Kind::Blocking;
  PyObject* registry = executor_->registry().ptr();
  if (PyDict_Check(registry)) {
    nb::str key(job.task_name.data(), job.task_name.size());
    if (PyObject* fn = PyDict_GetItemWithError(registry, key.ptr())) {
      if (PyObject* flag = PyObject_GetAttrString(fn, "_orvane_is_async")) {
        if (flag == Py_True) kind = Kind::Async;
        Py_DECREF(flag);
      }
    }
    PyErr_Clear();
  }
  kinds_.emplace(job.task_name, kind);
  return kind;
}

NativeAsyncPool::Kind NativeAsyncPool::classify(const Job& job) {
  if (auto it = kinds_.find(job.task_name); it != kinds_.end()) return it->second;
  python::LockHeld gil;
  return classify_locked(job);
}

std::optional<JobResult> NativeAsyncPool::submit(const Attempt& attempt) {
  const Job& job = attempt.job;
  // The attempt starts here: the deadline counts from the submission.
  const auto id = watchdog_->begin(job, attempt.epoch);
  nb::object permit;
  std::string text;
  try {
    // Ends the attempt's record when the coroutine lets its slot go, also
    // on a way out that reported nothing.
    auto ended = [watchdog = std::weak_ptr<worker_run::AttemptWatchdog>(watchdog_), id] {
      if (auto w = watchdog.lock()) w->end(id);
    };
    // Asked by the coroutine before its body: the loop may have been held
    // long past this submission, and the attempt timed out or cancelled.
    std::shared_ptr<worker_run::StartGate> gate;
    {
      runtime::MutexLock lock(mutex_);
      gate = gate_;
    }
    std::shared_ptr<const Job> starting;
    if (gate) {
      starting = std::make_shared<const Job>(
          gate->start_notice(job.id, job.task_name, job.queue, job.retry_count, job.namespace_, job.payload));
    }
    auto begins = [watchdog = std::weak_ptr<worker_run::AttemptWatchdog>(watchdog_), gate, id, starting,
                   epoch = attempt.epoch]() -> python::PyJobPermit::Begin {
      using Begin = python::PyJobPermit::Begin;
      auto w = watchdog.lock();
      if (!w || !w->may_begin(id)) return Begin::Ended;
      if (!gate) return Begin::Start;
      switch (gate->admit(*starting, epoch)) {
        case worker_run::StartGate::Verdict::Start:
          return Begin::Start;
        case worker_run::StartGate::Verdict::Cancelled:
          return Begin::Cancelled;
        case worker_run::StartGate::Verdict::Superseded:
          break;
      }
      return Begin::Ended;
    };
    permit =
        python::new_py_job_permit(async_slots_, attempt.epoch, job.timeout_ms, std::move(ended), std::move(begins));
    python::park_if_ended([&] {
      submit_job_(nb::str(job.id.data(), job.id.size()), nb::str(job.task_name.data(), job.task_name.size()),
                  nb::bytes(reinterpret_cast<const char*>(job.payload.data()), job.payload.size()), job.retry_count,
                  job.max_retries, nb::str(job.queue.data(), job.queue.size()), permit, opt_str(job.metadata));
    });
    return std::nullopt;
  } catch (nb::python_error& e) {
    text = python::py_worker::exception_text(e.type(), e.value());
  } catch (const std::exception& e) {
    text = e.what();
  }
  ORVANE_LOG_ERROR(kTarget, "[orvane] Failed to submit async task {}[{}]: {}", job.task_name, job.id, text);
  // Now rather than whenever the exception's frames let the object go.
  if (permit.is_valid()) python::release_py_job_permit(permit);
  watchdog_->end(id);
  return JobResult{scheduler::JobFailure{job.id, "async submit error: " + text, job.task_name, 0, job.retry_count,
                                         job.max_retries, true, false},
                   attempt.epoch};
}

void NativeAsyncPool::run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) {
  auto threads = std::make_shared<BlockingThreads>();
  {
    runtime::MutexLock lock(mutex_);
    threads_ = threads;
    results_ = results;
  }
  std::shared_ptr<worker_run::StartGate> gate;
  {
    runtime::MutexLock lock(mutex_);
    gate = gate_;
  }
  threads->start(blocking_limit_, executor_, blocking_slots_, watchdog_, gate);
  std::optional<Attempt> carried;  // taken from the channel, not yet handed on
  for (;;) {
    Attempt attempt;
    if (carried) {
      attempt = std::move(*carried);
      carried.reset();
    } else {
      const auto got = jobs.recv_for(attempt.job, std::chrono::milliseconds(100));
      if (got == runtime::RecvStatus::Closed) break;
      if (got != runtime::RecvStatus::Received) {
        if (stop_.load()) break;  // what the channel gets later, the run's end takes back
        continue;
      }
      if (!lease(attempt.job, attempt.epoch)) continue;
    }
    if (stop_.load()) {
      results->give_back(std::move(attempt.job));
      break;
    }
    const Kind kind = classify(attempt.job);
    Semaphore& slots = kind == Kind::Async ? *async_slots_ : *blocking_slots_;
    if (!slots.acquire()) {  // interrupted: stop() came while we waited
      results->give_back(std::move(attempt.job));
      break;
    }
    if (kind == Kind::Blocking) {
      threads->push(std::move(attempt));
      continue;
    }

    // Submit, then, while the lock is ours anyway, whatever else is already
    // waiting and finds a free slot at once: one lock round per burst rather
    // than per job. Order is kept: the first job that must wait is carried.
    std::vector<JobResult> refused;
    bool stopping = false;
    {
      python::LockHeld gil;
      if (auto failure = submit(attempt)) refused.push_back(std::move(*failure));
      Attempt next;
      while (jobs.try_recv(next.job) == runtime::RecvStatus::Received) {
        if (!lease(next.job, next.epoch)) continue;
        if (stop_.load()) {
          carried = std::move(next);
          stopping = true;
          break;
        }
        auto it = kinds_.find(next.job.task_name);
        const Kind k = it != kinds_.end() ? it->second : classify_locked(next.job);
        if (k == Kind::Async && async_slots_->try_acquire()) {
          if (auto failure = submit(next)) refused.push_back(std::move(*failure));
        } else if (k == Kind::Blocking && blocking_slots_->try_acquire()) {
          threads->push(std::move(next));
        } else {
          carried = std::move(next);
          break;
        }
      }
    }
    // Sent without the lock: the send may wait for the result loop, which
    // needs the lock to run its hooks.
    for (auto& r : refused) results->send(std::move(r));
    if (stopping) {
      results->give_back(std::move(carried->job));
      break;
    }
  }
  // A job pushed after stop() took the waiting ones back.
  if (stop_.load()) give_back_unstarted();
  threads->close();
}

void NativeAsyncPool::give_back_unstarted() {
  std::shared_ptr<BlockingThreads> threads;
  std::shared_ptr<worker_run::ResultSink> results;
  {
    runtime::MutexLock lock(mutex_);
    threads = threads_;
    results = results_;
  }
  if (!threads || !results) return;
  // Halted first, so no thread starts one of them while they are taken.
  threads->halt();
  for (auto& unstarted : threads->take_unstarted()) results->give_back(std::move(unstarted.job));
}

}  // namespace orvane::native_async
