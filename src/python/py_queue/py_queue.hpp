// PyQueue: the native record behind the Python class. Immutable after
// construction apart from the shared run-control state.
// Thread-safety: the storage handle is safe from any thread; methods below are
// called with the interpreter lock held unless they say otherwise, and never
// touch Python objects (the binding table converts arguments and results).
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audit/recorder.hpp"
#include "core/events/event_hub.hpp"
#include "core/migrations/migration.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/runtime/mutex.hpp"
#include "core/scheduler/retention.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_presence/worker_presence.hpp"
#include "python/py_queue/cancel_notifier.hpp"
#include "python/py_queue/run_control.hpp"
#include "python/py_queue/schema_gate.hpp"
// Python workflows: the store slot
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace orvane::py_queue {

// Retention windows in milliseconds, by table: the scheduler's own record, so
// the worker hands the queue's setting on unchanged.
using RetentionConfig = scheduler::retention::RetentionConfig;

// The default database file; its directory is created when missing, since
// nobody asked for it to live elsewhere. Any other path needs its directory.
inline constexpr std::string_view kDefaultDbPath = ".orvane/orvane.db";

struct QueueOptions {
  // None when the caller gave none: the sqlite backend then opens
  // kDefaultDbPath, and a server backend knows no path was meant for it.
  std::optional<std::string> db_path;
  uint64_t workers = 0;
  int32_t default_retry = 3;
  int64_t default_timeout = 300;
  int32_t default_priority = 0;
  std::optional<int64_t> result_ttl;
  std::string backend = "sqlite";
  std::optional<std::string> db_url;
  std::string schema = "orvane";
  std::optional<uint32_t> pool_size;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  std::optional<uint64_t> scheduler_batch_size;
  std::optional<std::string> namespace_;
  std::optional<bool> push_dispatch;
  std::optional<int64_t> dlq_auto_retry_delay;
  int32_t dlq_auto_retry_max = 1;
  // The retention dict's entries in its iteration order; checked by open().
  std::optional<std::vector<std::pair<std::string, int64_t>>> retention;
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  double event_sinks_drain = 5.0;
};

// Shortest round-trip decimal text of `x` without an exponent ("-1", "0.5",
// "inf", "NaN"), as the drain error quotes it.
std::string plain_decimal(double x);

// The retention dict's entries as windows; raises ValueError on a negative,
// overflowing or unknown entry (the first failing entry decides).
RetentionConfig retention_config(const std::vector<std::pair<std::string, int64_t>>& entries);

// A mutex-guarded slot holding the events hub of the latest run.
class LatestHub {
 public:
  void set(std::shared_ptr<events::EventHub> hub) {
    runtime::MutexLock lock(mutex_);
    hub_ = std::move(hub);
  }
  std::shared_ptr<events::EventHub> get() const {
    runtime::MutexLock lock(mutex_);
    return hub_;
  }

 private:
  mutable runtime::Mutex mutex_;
  std::shared_ptr<events::EventHub> hub_ GUARDED_BY(mutex_);
};

class PyQueue {
 public:
  // Checks the options (ValueError texts), opens storage with the interpreter
  // lock released and runs the readiness check. Raises on failure.
  static PyQueue open(QueueOptions options);

  PyQueue(PyQueue&&) noexcept = default;
  PyQueue& operator=(PyQueue&&) noexcept = default;

  std::string repr() const;

  // Raises RuntimeError (call it with the interpreter lock held) while the
  // queue, opened with auto_migrate=False, finds its store behind this
  // build. Every accessor that reaches the store runs it; a method that
  // reaches none (a constant, this process's counters) runs it itself, so
  // that a refused queue answers nothing at all.
  void require_current_schema() const {
    if (schema_gate_->closed()) refuse_behind_schema();
  }
  // The store, for every call but migrate() and is_migrated(); behind the
  // schema gate.
  const storage::Storage& storage() const {
    require_current_schema();
    return *storage_;
  }
  // The store whatever its schema: for migrate() and is_migrated() alone.
  const storage::Storage& storage_any_schema() const { return *storage_; }
  SchemaGate& schema_gate() const { return *schema_gate_; }
  const std::optional<std::string>& ns() const { return namespace_; }
  RunControl& run_control() const { return *run_control_; }
  CancelNotifier& cancel_notifier() const { return *cancel_notifier_; }
  // Shared by every run and heartbeat of this queue, so a heartbeat can write
  // back the row of a worker it registered. Behind the schema gate, as it
  // holds a store handle of its own.
  worker_presence::WorkerPresence& presence() const {
    require_current_schema();
    return *presence_;
  }
  // The dashboard audit of this queue object; not recording until started.
  audit::AuditRecorder& audit_recorder() const { return *audit_recorder_; }

  // The events configuration text as given (checked), and the drain time.
  const std::optional<std::string>& event_sinks() const { return event_sinks_; }
  std::chrono::nanoseconds event_sinks_drain() const {
    return std::chrono::seconds(std::min<uint64_t>(event_sinks_drain_secs_, INT64_MAX / 1'000'000'000 - 1)) +
           std::chrono::nanoseconds(event_sinks_drain_nanos_);
  }
  // The hub of the latest run that started event sinks; replaced by
  // run_worker, read by event_sink_stats.
  LatestHub& latest_hub() const { return *latest_hub_; }

  // Settings read by the workers.
  const std::string& db_path() const { return db_path_; }
  uint64_t workers() const { return workers_; }
  int32_t default_retry() const { return default_retry_; }
  int32_t default_priority() const { return default_priority_; }
  int64_t default_timeout() const { return default_timeout_; }
  // The default timeout in milliseconds; a setting too large to scale
  // saturates rather than wrapping into a negative timeout.
  int64_t default_timeout_ms() const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    if (default_timeout_ > kMax / 1000) return kMax;
    if (default_timeout_ < kMin / 1000) return kMin;
    return default_timeout_ * 1000;
  }
  std::optional<int64_t> result_ttl_ms() const { return result_ttl_ms_; }
  std::optional<uint64_t> scheduler_batch_size() const { return scheduler_batch_size_; }
  const std::optional<RetentionConfig>& retention() const { return retention_; }
  uint64_t scheduler_poll_interval_ms() const { return scheduler_poll_interval_ms_; }
  uint32_t scheduler_reap_interval() const { return scheduler_reap_interval_; }
  uint32_t scheduler_cleanup_interval() const { return scheduler_cleanup_interval_; }
  std::optional<int64_t> dlq_auto_retry_delay_ms() const { return dlq_auto_retry_delay_ms_; }
  int32_t dlq_auto_retry_max() const { return dlq_auto_retry_max_; }
  std::optional<bool> push_dispatch() const { return push_dispatch_; }

  // Python workflows: the store slot. Empty until the first workflow call;
  // shared by moved copies of this record.
  bool auto_migrate() const { return auto_migrate_; }
  workflow_ops::WorkflowStoreSlot& workflow_store_slot() const { return *workflow_store_slot_; }

 private:
  PyQueue() = default;
  [[noreturn]] void refuse_behind_schema() const;

  std::optional<storage::Storage> storage_;
  std::string db_path_;
  uint64_t workers_ = 1;
  int32_t default_retry_ = 3;
  int32_t default_priority_ = 0;
  int64_t default_timeout_ = 300;
  std::optional<int64_t> result_ttl_ms_;
  uint64_t scheduler_poll_interval_ms_ = 50;
  uint32_t scheduler_reap_interval_ = 100;
  uint32_t scheduler_cleanup_interval_ = 1200;
  std::optional<uint64_t> scheduler_batch_size_;
  std::optional<std::string> namespace_;
  std::optional<bool> push_dispatch_;
  std::optional<int64_t> dlq_auto_retry_delay_ms_;
  int32_t dlq_auto_retry_max_ = 1;
  std::optional<RetentionConfig> retention_;
  bool auto_migrate_ = true;
  std::optional<std::string> event_sinks_;
  uint64_t event_sinks_drain_secs_ = 5;
  uint32_t event_sinks_drain_nanos_ = 0;
  // Shared by moved copies; opened by migrate().
  std::shared_ptr<SchemaGate> schema_gate_ = std::make_shared<SchemaGate>();
  std::shared_ptr<RunControl> run_control_ = std::make_shared<RunControl>();
  std::shared_ptr<CancelNotifier> cancel_notifier_ = std::make_shared<CancelNotifier>();
  std::shared_ptr<LatestHub> latest_hub_ = std::make_shared<LatestHub>();
  std::shared_ptr<worker_presence::WorkerPresence> presence_;
  std::shared_ptr<audit::AuditRecorder> audit_recorder_ = std::make_shared<audit::AuditRecorder>();
  // Python workflows: the store slot
  std::shared_ptr<workflow_ops::WorkflowStoreSlot> workflow_store_slot_ =
      std::make_shared<workflow_ops::WorkflowStoreSlot>();
};

}  // namespace orvane::py_queue
