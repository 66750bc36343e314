// NativeAsyncPool: see pool.hpp.
#include "python/native_async/pool.hpp"

#include <pthread.h>

#include <nanobind/stl/string.h>

#include <chrono>

#include "core/log/log.hpp"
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

// One Python thread state for the whole life of a pool thread: each later
// acquisition of the interpreter lock reuses it instead of creating and
// deleting one per job. Holds the lock only while constructing and destroying.
class ThreadStateScope {
 public:
  ThreadStateScope() : state_(PyGILState_Ensure()), saved_(PyEval_SaveThread()) {}
  ~ThreadStateScope() {
    PyEval_RestoreThread(saved_);
    PyGILState_Release(state_);
  }
  ThreadStateScope(const ThreadStateScope&) = delete;
  ThreadStateScope& operator=(const ThreadStateScope&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* saved_;
};

}  // namespace

// N threads fed through a queue that never holds more than N jobs: the
// blocking slots are taken before a push and given back after the result was
// sent, so a pushed job always finds a free thread.
class NativeAsyncPool::BlockingThreads {
 public:
  BlockingThreads(size_t n, const TaskExecutor& executor, std::shared_ptr<Semaphore> slots,
                  std::shared_ptr<worker_run::ResultSink> results) {
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, &executor, slots, results] {
        pthread_setname_np(pthread_self(), "orvane-blocking");
        ThreadStateScope python_thread;
        for (;;) {
          Job job;
          {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
          }
          results->send(executor.run_job(job));
          slots->release();
        }
      });
    }
  }
  void push(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  // No more pushes; the threads end once the queue is empty.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;  // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
  std::vector<std::thread> threads_;
};

NativeAsyncPool::NativeAsyncPool(PoolConfig config)
    : blocking_limit_(std::max<size_t>(config.blocking_limit, 1)),
      async_limit_(std::max<size_t>(config.async_limit, 1)),
      async_executor_(std::move(config.async_executor)),
      blocking_slots_(std::make_shared<Semaphore>(blocking_limit_)),
      async_slots_(std::make_shared<Semaphore>(async_limit_)) {
  executor_.emplace(std::move(config.registry), std::move(config.retry_filters), std::move(config.worker_steps));
  submit_job_ = async_executor_.attr("submit_job");
}

NativeAsyncPool::~NativeAsyncPool() {
  if (threads_) {
    threads_->close();
    // Normally joined already; never wait for the threads holding the lock
    // that their attempts need.
    if (PyGILState_Check()) {
      nb::gil_scoped_release unlocked;
      threads_->join();
    } else {
      threads_->join();
    }
  }
  nb::gil_scoped_acquire gil;
  submit_job_ = nb::object();
  async_executor_ = nb::object();
  executor_.reset();
}

bool NativeAsyncPool::stop() {
  const bool previous = stop_.exchange(true);
  // Wakes a run task waiting for a slot, so it gives its job back instead of
  // holding the run's end sequence until a slot frees.
  blocking_slots_->interrupt();
  async_slots_->interrupt();
  return previous;
}

void NativeAsyncPool::join() {
  if (threads_) threads_->join();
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
  nb::gil_scoped_acquire gil;
  return classify_locked(job);
}

std::optional<JobResult> NativeAsyncPool::submit(Job& job) {
  nb::object permit;
  std::string text;
  try {
    permit = python::new_py_job_permit(async_slots_);
    submit_job_(nb::str(job.id.data(), job.id.size()), nb::str(job.task_name.data(), job.task_name.size()),
                nb::bytes(reinterpret_cast<const char*>(job.payload.data()), job.payload.size()), job.retry_count,
                job.max_retries, nb::str(job.queue.data(), job.queue.size()), permit, opt_str(job.metadata));
    return std::nullopt;
  } catch (nb::python_error& e) {
    text = python::py_worker::exception_text(e.type(), e.value());
  } catch (const std::exception& e) {
    text = e.what();
  }
  ORVANE_LOG_ERROR(kTarget, "[orvane] Failed to submit async task {}[{}]: {}", job.task_name, job.id, text);
  // Now rather than whenever the exception's frames let the object go.
  if (permit.is_valid()) python::release_py_job_permit(permit);
  return JobResult{scheduler::JobFailure{job.id, "async submit error: " + text, job.task_name, 0, job.retry_count,
                                         job.max_retries, true, false}};
}

void NativeAsyncPool::run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) {
  ThreadStateScope python_thread;
  threads_ = std::make_unique<BlockingThreads>(blocking_limit_, *executor_, blocking_slots_, results);
  std::optional<Job> carried;  // taken from the channel, not yet handed on
  for (;;) {
    Job job;
    if (carried) {
      job = std::move(*carried);
      carried.reset();
    } else {
      const auto got = jobs.recv_for(job, std::chrono::milliseconds(100));
      if (got == runtime::RecvStatus::Closed) break;
      if (got != runtime::RecvStatus::Received) continue;
    }
    if (stop_.load()) {
      results->give_back(std::move(job));
      break;
    }
    const Kind kind = classify(job);
    Semaphore& slots = kind == Kind::Async ? *async_slots_ : *blocking_slots_;
    if (!slots.acquire()) {  // interrupted: stop() came while we waited
      results->give_back(std::move(job));
      break;
    }
    if (kind == Kind::Blocking) {
      threads_->push(std::move(job));
      continue;
    }

    // Submit, then, while the lock is ours anyway, whatever else is already
    // waiting and finds a free slot at once: one lock round per burst rather
    // than per job. Order is kept: the first job that must wait is carried.
    std::vector<JobResult> refused;
    bool stopping = false;
    {
      nb::gil_scoped_acquire gil;
      if (auto failure = submit(job)) refused.push_back(std::move(*failure));
      Job next;
      while (jobs.try_recv(next) == runtime::RecvStatus::Received) {
        if (stop_.load()) {
          carried = std::move(next);
          stopping = true;
          break;
        }
        auto it = kinds_.find(next.task_name);
        const Kind k = it != kinds_.end() ? it->second : classify_locked(next);
        if (k == Kind::Async && async_slots_->try_acquire()) {
          if (auto failure = submit(next)) refused.push_back(std::move(*failure));
        } else if (k == Kind::Blocking && blocking_slots_->try_acquire()) {
          threads_->push(std::move(next));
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
      results->give_back(std::move(*carried));
      break;
    }
  }
  threads_->close();
}

}  // namespace orvane::native_async
