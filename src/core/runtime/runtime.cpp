// Runtime over a standalone Asio io_context; see runtime.hpp for the contract.
#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <optional>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

struct Runtime::Impl {
  asio::io_context io;
  // Counts as work, so io.run() does not return while the queue is empty; resetting it lets the
  // workers end once queued handlers and timers are done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::atomic<bool> stopping{false};
  // Serialises shutdown callers: the host thread is joined or detached once.
  Mutex shutdown_mutex;
  std::thread host GUARDED_BY(shutdown_mutex);
  Mutex done_mutex;
  CondVar done_cv;
  bool done GUARDED_BY(done_mutex) = false;  // every worker thread has ended
};

Runtime::Runtime(std::string name) : impl_(std::make_shared<Impl>()) {
  // The hosting thread keeps the state alive: an abandoned runtime's threads
  // outlive the Runtime object.
  MutexLock lock(impl_->shutdown_mutex);
  impl_->host = std::thread([impl = impl_, name = std::move(name)] {
    // Linux refuses a thread name over 15 characters, so it is cut here; a worker's is at most 12
    // + 2 = 14.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkerThreads; ++i) {
      workers.emplace_back([impl, name] {
        pthread_setname_np(pthread_self(), (name.substr(0, 12) + "-w").c_str());
        impl->io.run();
      });
    }
    // Returns only when each worker has left io.run(), so `done` below means that no task is still
    // running.
    for (auto& t : workers) t.join();
    {
      MutexLock lock(impl->done_mutex);
      impl->done = true;
    }
    impl->done_cv.notify_all();
  });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  if (impl_->stopping.load(std::memory_order_acquire)) return false;
  asio::post(impl_->io, std::move(task));
  return true;
}

bool Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->stopping.load(std::memory_order_acquire)) return false;
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  // The handler holds the timer's shared_ptr because destroying the timer would cancel the wait; a
  // cancelled wait arrives with `ec` set and skips the task.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
  return true;
}

void Runtime::shutdown() {
  MutexLock lock(impl_->shutdown_mutex);
  // After a join or detach the host is no longer joinable, so a repeated call, the destructor's
  // included, returns here.
  if (!impl_->host.joinable()) return;
  impl_->stopping.store(true, std::memory_order_release);
  impl_->guard.reset();
  impl_->host.join();
}

bool Runtime::shutdown_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(impl_->shutdown_mutex);
  if (!impl_->host.joinable()) return true;
  impl_->stopping.store(true, std::memory_order_release);
  impl_->guard.reset();
  bool ended = false;
  {
    MutexLock done(impl_->done_mutex);
    ended = impl_->done_cv.wait_until(impl_->done_mutex, deadline,
                                      [&]() REQUIRES(impl_->done_mutex) { return impl_->done; });
  }
  if (ended) {
    // `done` is set near the end of the host thread, so this join is short even with the deadline
    // already past.
    impl_->host.join();
  } else {
    // Destroying a std::thread that is still joinable would terminate the process; the detached
    // thread's own copy of `impl` keeps the io_context alive.
    impl_->host.detach();
  }
  return ended;
}

}  // namespace orvane::runtime
