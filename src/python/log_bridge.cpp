// Native log records into Python `logging`.
//
// Locking rule: a thread that emits a record never waits for the interpreter
// lock. Emitters only append to a bounded in-memory queue under `mutex_` (held
// for a push, never while touching Python); one forwarding thread pops a batch,
// drops `mutex_`, then takes the interpreter lock and hands the batch to the
// loggers. So a native thread can log while it holds any native lock, and a
// Python thread holding the interpreter lock can wait on that native lock
// without deadlock. The forwarding thread holds no native lock while it waits
// for the interpreter lock.
//
// The logger cache is touched only by the forwarding thread with the
// interpreter lock held. At interpreter exit an atexit hook stops the thread
// (releasing the interpreter lock while joining) so that it never asks for the
// lock of a finalising interpreter; records after that are dropped.
#include "python/log_bridge.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/log/log.hpp"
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
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    default: return 10;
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

  void start() { thread_ = std::thread([this] { run(); }); }

  void write(const log::Record& r) override {
    if (r.level == log::Level::Trace || r.level == log::Level::Off) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(OwnedRecord{r.level, std::string(r.target), std::string(r.message),
                                 std::string(r.file), r.line});
    wake_.notify_one();
  }

  // Call with the interpreter lock held; releases it while joining.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      wake_.notify_one();
    }
    nb::gil_scoped_release released;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMaxQueued = 65536;

  struct CachedLogger {
    nb::object logger;
    std::array<int8_t, 6> enabled{-1, -1, -1, -1, -1, -1};  // by log::Level; -1 unknown
  };

  void run() {
    std::deque<OwnedRecord> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        batch.swap(queue_);
        if (batch.empty() && stopping_) return;
      }
      {
        nb::gil_scoped_acquire held;
        for (const auto& record : batch) forward(record);
        // Python objects of the batch die here, under the lock.
      }
      batch.clear();
    }
  }

  // Interpreter lock held.
  void forward(const OwnedRecord& r) {
    try {
      auto [it, fresh] = cache_.try_emplace(r.target);
      CachedLogger& cached = it->second;
      std::string name = logger_name(r.target);
      if (fresh) cached.logger = get_logger_(name);
      int level = python_level(r.level);
      int8_t& known = cached.enabled[static_cast<size_t>(r.level)];
      if (known < 0) known = nb::cast<bool>(cached.logger.attr("isEnabledFor")(level)) ? 1 : 0;
      if (known == 0) return;
      nb::object record = cached.logger.attr("makeRecord")(name, level, r.file, r.line, r.message,
                                                           nb::tuple(), nb::none());
      cached.logger.attr("handle")(record);
    } catch (nb::python_error& e) {
      // A failing handler must not end the forwarding thread.
      e.discard_as_unraisable("orvane log bridge");
    } catch (...) {
    }
  }

  nb::object get_logger_;
  std::unordered_map<std::string, CachedLogger> cache_;  // interpreter lock held

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OwnedRecord> queue_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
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
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { g_bridge->stop(); }));
}

}  // namespace orvane::python
