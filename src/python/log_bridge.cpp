// Native log records into Python `logging`.
//
// Locking rule: a thread that emits a record never waits for the interpreter
// lock. Emitters only append to a bounded in-memory queue under the channel's
// mutex (held for a push, never while touching Python); one forwarding thread
// pops a batch, drops the mutex, then takes the interpreter lock and hands the
// batch to the loggers. So a native thread can log while it holds any native
// lock, and a Python thread holding the interpreter lock can wait on that
// native lock without deadlock. The forwarding thread holds no native lock
// while it waits for the interpreter lock.
//
// Levels: every record is checked against its logger's isEnabledFor when it is
// forwarded, so a level the application sets at any time (before or after the
// first record) is the one that filters; the answer is asked once per logger
// and level within a batch. Logger objects are resolved once per target.
//
// Batches: a worker emits a few records per job, most of them below the
// level in force. Taking the interpreter lock for each would make the
// forwarding thread a contender for it thousands of times a second, beside
// the threads that run tasks; so an emitter wakes the thread only when the
// queue was empty, and the thread waits kGap after each batch, taking the
// lock at most once per gap. A record reaches `logging` at most kGap plus
// one batch after it was emitted.
//
// The logger cache is touched only by the forwarding thread with the
// interpreter lock held. At interpreter exit an atexit hook stops the thread
// (releasing the interpreter lock while joining) so that it never asks for the
// lock of a finalising interpreter; records after that are dropped.
//
// Fork: the fork holds the channel's mutex across it, so no emitter is
// mid-push. The child has no forwarding thread: it abandons the inherited
// channel and thread objects (their state describes threads of the parent)
// and starts its own; records the parent had queued are the parent's to send.
#include "python/log_bridge.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log/log.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/storage/fork_hooks.hpp"
#include "python/interpreter_exit.hpp"
#include "python/py_queue/errors.hpp"

namespace orvane::python {
namespace {

namespace nb = nanobind;

struct OwnedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::string file;
  uint32_t line;
};

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return 40;
    case log::Level::Warn:
      return 30;
    case log::Level::Info:
      return 20;
    default:
      return 10;
  }
}

std::string logger_name(const std::string& target) {
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

class PythonLogBridge final : public log::Sink {
 public:
  explicit PythonLogBridge(nb::object get_logger) : get_logger_(std::move(get_logger)) {}

  // Interpreter lock held.
  void start() {
    thread_ = new std::thread([this, c = channel_] { run(c); });
  }

  void write(const log::Record& r) override {
    if (r.level == log::Level::Trace || r.level == log::Level::Off) return;
    Channel* c = channel_;
    runtime::MutexLock lock(c->mutex);
    if (c->stopping || c->queue.size() >= kMaxQueued) return;
    const bool was_empty = c->queue.empty();
    c->queue.push_back(
        OwnedRecord{r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
    if (was_empty) c->wake.notify_one();
  }

  // Call with the interpreter lock held; releases it while joining.
  void stop() {
    Channel* c = channel_;
    {
      runtime::MutexLock lock(c->mutex);
      if (c->stopping) return;
      c->stopping = true;
      c->wake.notify_one();
    }
    nb::gil_scoped_release released;
    if (thread_->joinable()) thread_->join();
  }

  // Fork hooks, run by the forking thread (core/storage/fork_hooks.hpp): the channel's
  // mutex is held across the fork, taken once the process's SQLite work has
  // drained (a thread inside it may log, and must be let finish). No holder
  // of the mutex waits for anything else, so taking it cannot deadlock.
  void before_fork() ACQUIRE(channel_->mutex) { channel_->mutex.lock(); }
  void after_fork_in_parent() RELEASE(channel_->mutex) { channel_->mutex.unlock(); }
  // The child's only thread, before the interpreter knows of the fork: a
  // fresh channel takes what is logged from here on. Leaked on purpose:
  // destroying the old one, or the thread object, would touch threads that
  // do not exist here. The old channel's mutex, which this thread took in
  // before_fork, goes with them unreleased; the analysis cannot see that
  // hold, so it is off here.
  void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
    const bool stopped = channel_->stopping;
    channel_ = new Channel();
    channel_->stopping = stopped;
  }
  // os.register_at_fork's, once the interpreter is set up in the child:
  // the forwarding thread of the child's own.
  void start_in_child() {
    bool stopped = false;
    {
      runtime::MutexLock lock(channel_->mutex);
      stopped = channel_->stopping;
    }
    if (!stopped) start();
  }

 private:
  static constexpr size_t kMaxQueued = 65536;
  static constexpr std::chrono::milliseconds kGap{10};

  struct Channel {
    runtime::Mutex mutex;
    runtime::CondVar wake;
    std::deque<OwnedRecord> queue GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
  };

  // isEnabledFor answers by (target, level), valid for one batch.
  using Enabled = std::map<std::pair<std::string_view, int>, bool>;

  void run(Channel* c) {
    std::deque<OwnedRecord> batch;
    for (;;) {
      {
        runtime::MutexLock lock(c->mutex);
        while (!c->stopping && c->queue.empty()) c->wake.wait(c->mutex);
        batch.swap(c->queue);
        if (batch.empty() && c->stopping) return;
      }
      {
        LockHeld held;
        Enabled enabled;  // of this batch
        for (const auto& record : batch) forward(record, enabled);
        // Python objects of the batch die here, under the lock.
      }
      batch.clear();
      runtime::MutexLock lock(c->mutex);
      const auto gap_end = std::chrono::steady_clock::now() + kGap;
      while (!c->stopping) {
        if (c->wake.wait_until(c->mutex, gap_end) == std::cv_status::timeout) break;
      }
    }
  }

  // Interpreter lock held.
  void forward(const OwnedRecord& r, Enabled& enabled) {
    try {
      auto [it, fresh] = loggers_.try_emplace(r.target);
      if (fresh) it->second = get_logger_(logger_name(r.target));
      const nb::object& logger = it->second;
      int level = python_level(r.level);
      auto [known, first] = enabled.try_emplace({r.target, level}, false);
      if (first) known->second = nb::cast<bool>(logger.attr("isEnabledFor")(level));
      if (!known->second) return;
      std::string name = logger_name(r.target);
      nb::object record = logger.attr("makeRecord")(name, level, r.file, r.line, r.message, nb::tuple(), nb::none());
      // Handlers are Python code, which the interpreter's exit may end.
      park_if_ended([&] { logger.attr("handle")(record); });
    } catch (nb::python_error& e) {
      // A failing handler must not end the forwarding thread.
      e.discard_as_unraisable("orvane log bridge");
    } catch (abi::__forced_unwind&) {
      park_forever();  // the interpreter's exit ended a call into Python: never swallowed
    } catch (...) {
    }
  }

  nb::object get_logger_;
  std::unordered_map<std::string, nb::object> loggers_;  // by target; interpreter lock held

  // Replaced only by after_fork_in_child, while the child has no other thread.
  Channel* channel_ = new Channel();
  std::thread* thread_ = nullptr;
};

PythonLogBridge* g_bridge = nullptr;  // interpreter lock held; never freed

}  // namespace

void install_log_bridge() {
  if (g_bridge != nullptr) return;
  nb::object logging;
  try {
    logging = nb::module_::import_("logging");
  } catch (nb::python_error&) {
    py_queue::fault("Failed to initialize python logging");
  }
  // Leaked on purpose: the sink slot keeps it for the life of the process.
  auto* bridge = new PythonLogBridge(logging.attr("getLogger"));
  if (!log::install_sink(bridge, log::Level::Debug)) {
    delete bridge;  // another sink was installed first; it stays in force
    return;
  }
  g_bridge = bridge;
  bridge->start();
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { g_bridge->stop(); }));
  // The channel's mutex is held from one hook to the next, across fork(): the
  // analysis follows a lock within one function only.
  storage::add_fork_hooks({[]() NO_THREAD_SAFETY_ANALYSIS { g_bridge->before_fork(); },
                           []() NO_THREAD_SAFETY_ANALYSIS { g_bridge->after_fork_in_parent(); },
                           [] { g_bridge->after_fork_in_child(); }});
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") =
                                                          nb::cpp_function([] { g_bridge->start_in_child(); }));
}

}  // namespace orvane::python
