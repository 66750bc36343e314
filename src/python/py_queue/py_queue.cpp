// PyQueue construction and configuration. Thread-safety: open() is called with
// the interpreter lock held and releases it around storage work.
#include "python/py_queue/py_queue.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/events/events_config.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/time_convert.hpp"

namespace orvane::py_queue {
namespace {

// Builds a queue from its options: arguments are checked first, then the store is opened, and only
// then are the remaining settings copied in, so refused options never open a store. The opening
// runs without the interpreter lock and reports failure as a result, which is raised once the lock
// is back. With automatic migration off, a store that lacks some migrations still opens, but
// behind a schema gate. The helpers serve the checks and defaults; the processor count stands in
// for a worker count of 0 and falls back to 4 when the system reports no positive number.
uint64_t processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 4;
}

}  // namespace

// Writes a number without an exponent, for error texts. fmt's text is split into digits and
// exponent, and the decimal point is then moved by the exponent.
std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", x);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  bool negative = mantissa.front() == '-';
  // The sign is taken off so that positions count digits only, and is put back at the end.
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  // Without a '.' in the mantissa the point sits after its last digit, which is this starting
  // value.
  int point = static_cast<int>(mantissa.size());
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') {
      point = static_cast<int>(i);
    } else {
      digits.push_back(mantissa[i]);
    }
  }
  // For 1.5e-07 the digits are "15" and the point goes from 1 to -6, giving "0.", six zeros and
  // "15". For 1e+20 it goes from 1 to 21, so the single digit is followed by 20 zeros.
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

// Tables that are not named keep their field unset, which differs from a window of 0. A table
// named twice ends up with its last value. Example: ("task_logs", 86400) sets task_logs_ttl_ms to
// 86400000.
RetentionConfig retention_config(const std::vector<std::pair<std::string, int64_t>>& entries) {
  RetentionConfig config;
  for (const auto& [table, seconds] : entries) {
    if (seconds < 0) value_error("retention windows must be non-negative");
    auto ms = seconds_to_ms("retention window", seconds);
    if (!ms) value_error("retention window too large, would overflow");
    // Points at the field to fill, so one assignment serves every table. It is still null in the
    // unknown-table branch, which must therefore leave through value_error.
    std::optional<int64_t>* slot = nullptr;
    if (table == "archived_jobs")
      slot = &config.archived_jobs_ttl_ms;
    else if (table == "dead_letter")
      slot = &config.dead_letter_ttl_ms;
    else if (table == "task_logs")
      slot = &config.task_logs_ttl_ms;
    else if (table == "task_metrics")
      slot = &config.task_metrics_ttl_ms;
    else if (table == "job_errors")
      slot = &config.job_errors_ttl_ms;
    else
      value_error("unknown retention table '" + table + "'");
    *slot = *ms;
  }
  return config;
}

namespace {

enum class Backend { Sqlite, Postgres, Redis };

// Which backend the options name, checked against its location arguments;
// raises ValueError when they do not fit. The backend is judged before its
// arguments, so an unknown name says so whatever else is given. A db_url
// beside the sqlite backend (or a db_path beside a server backend) is refused
// rather than ignored: the application would otherwise write to a local file
// while its workers read the server.
Backend backend_checks(const QueueOptions& o) {
  // Sqlite is the starting value, so the last branch only has to reject names that match nothing.
  Backend backend = Backend::Sqlite;
  if (o.backend == "postgres" || o.backend == "postgresql") {
    backend = Backend::Postgres;
  } else if (o.backend == "redis") {
    backend = Backend::Redis;
  } else if (o.backend != "sqlite") {
    value_error("Unknown backend: '" + o.backend + "'. Available backends: sqlite, postgres, redis.");
  }
  if (backend == Backend::Sqlite && o.db_url) {
    value_error(
        "db_url is given but backend='sqlite' (the default) opens the file db_path and ignores it; pass "
        "backend='postgres' or backend='redis' to connect to db_url");
  }
  if (backend != Backend::Sqlite && o.db_path) {
    value_error("db_path is given but backend='" + o.backend +
                "' connects to db_url and ignores it; leave db_path out, or pass backend='sqlite' to open the file");
  }
  if (backend == Backend::Postgres && !o.db_url) value_error("db_url is required for postgres backend");
  if (backend == Backend::Redis && !o.db_url) value_error("db_url is required for redis backend");
  return backend;
}

}  // namespace

PyQueue PyQueue::open(QueueOptions o) {
  PyQueue out;
  PyQueue* q = &out;

  // Event sinks: the drain time first, then the document.
  const double drain = o.event_sinks_drain;
  // The upper bound is 2^64: converting a double that large to uint64_t below would be undefined,
  // as it would for NaN or a negative number.
  if (std::isnan(drain) || std::isinf(drain) || drain < 0.0 || drain >= 18446744073709551616.0) {
    value_error("event_sinks_drain must be a finite, non-negative number of seconds, got " + plain_decimal(drain));
  }
  double whole = std::floor(drain);
  q->event_sinks_drain_secs_ = static_cast<uint64_t>(whole);
  // A drain of 2.25 becomes 2 seconds and 250000000 nanoseconds. The cap matters for a fraction
  // just below 1, which could round up to a full 1000000000 and no longer be a valid nanosecond
  // part.
  q->event_sinks_drain_nanos_ = static_cast<uint32_t>(std::min(999999999.0, std::round((drain - whole) * 1e9)));
  if (o.event_sinks) {
    // Checked early so a fault surfaces here; workers read the text again.
    if (auto c = events::EventsConfig::from_json(*o.event_sinks); !c) events_config_value_error(c.error());
    q->event_sinks_ = o.event_sinks;
  }

  if (o.result_ttl && *o.result_ttl < 0) value_error("result_ttl must be non-negative");
  if (o.dlq_auto_retry_delay && *o.dlq_auto_retry_delay < 0) {
    value_error("dlq_auto_retry_delay must be non-negative");
  }
  if (o.dlq_auto_retry_max < 0) value_error("dlq_auto_retry_max must be non-negative");
  if (o.result_ttl) q->result_ttl_ms_ = ms_from_seconds("result_ttl", *o.result_ttl);
  if (o.retention) q->retention_ = retention_config(*o.retention);
  if (o.dlq_auto_retry_delay) {
    q->dlq_auto_retry_delay_ms_ = ms_from_seconds("dlq_auto_retry_delay", *o.dlq_auto_retry_delay);
  }

  const Backend backend = backend_checks(o);
  // Only an explicit 0 is refused; a missing pool size takes the default when the store is opened.
  if (backend == Backend::Postgres && o.pool_size && *o.pool_size == 0) value_error("pool_size must be at least 1");
  // A server backend has no db_path at this point, so `path` is then the default and serves only
  // as the value that repr() shows.
  const std::string path = o.db_path.value_or(std::string(kDefaultDbPath));
  if (backend == Backend::Sqlite) {
    if (auto refused = storage::Storage::sqlite_path_refusal(path)) value_error(*refused);
  }

  const bool auto_migrate = o.auto_migrate;
  std::vector<std::string> pending;
  // Nothing in here may raise a Python exception or touch a Python object, since the lock is
  // released. Errors return as results, and `pending` is filled by reference for use afterwards.
  auto opened = without_gil([&]() -> Result<storage::Storage> {
    auto storage = [&]() -> Result<storage::Storage> {
      if (backend == Backend::Postgres) {
        return storage::Storage::open_postgres(
            *o.db_url, o.pool_size.value_or(storage::Storage::kDefaultPostgresPoolSize), o.schema, auto_migrate);
      }
      // Redis has no schema: auto_migrate, schema and pool_size do not apply.
      if (backend == Backend::Redis) return storage::Storage::open_redis(*o.db_url);
      // Only the default location gets its directory made, and only one level of it; for a path
      // the caller chose, nothing is created here.
      if (path == kDefaultDbPath) {
        // Failure is left to the open, which names the directory.
        std::error_code ignored;
        std::filesystem::create_directory(std::filesystem::path(kDefaultDbPath).parent_path(), ignored);
      }
      return storage::Storage::open_sqlite(path, auto_migrate);
    }();
    ORVANE_TRY(storage);
    // Without automatic migration there are three cases: a store never migrated is returned at
    // once, before the contract check; one that is behind fills `pending`; a current one leaves it
    // empty. The last two still go through the contract check.
    if (!auto_migrate) {
      auto migrated = storage->is_migrated();
      ORVANE_TRY(migrated);
      if (!*migrated) return storage;  // empty: migrate() later
      auto missing = pending_migrations(*storage);
      ORVANE_TRY(missing);
      pending = std::move(*missing);
    }
    ORVANE_TRY(storage->check_contract());
    return storage;
  });
  if (!opened) runtime_error_from_core(opened.error());
  q->storage_.emplace(std::move(*opened));
  if (!pending.empty()) q->schema_gate_ = std::make_shared<SchemaGate>(pending);
  // Needs storage_ to be set already, as it works on a clone of that handle.
  q->presence_ = std::make_shared<worker_presence::WorkerPresence>(q->storage_->clone_handle());

  q->db_path_ = path;
  q->workers_ = o.workers == 0 ? processor_count() : o.workers;
  q->default_retry_ = o.default_retry;
  q->default_priority_ = o.default_priority;
  q->default_timeout_ = o.default_timeout;
  q->scheduler_poll_interval_ms_ = o.scheduler_poll_interval_ms;
  q->scheduler_reap_interval_ = o.scheduler_reap_interval;
  q->scheduler_cleanup_interval_ = o.scheduler_cleanup_interval;
  // A batch size of 0 is raised to 1, while a missing one keeps the member's initial value.
  if (o.scheduler_batch_size) q->scheduler_batch_size_ = std::max<uint64_t>(1, *o.scheduler_batch_size);
  q->namespace_ = std::move(o.namespace_);
  q->push_dispatch_ = o.push_dispatch;
  q->dlq_auto_retry_max_ = o.dlq_auto_retry_max;
  q->auto_migrate_ = o.auto_migrate;
  return out;
}

// Reads its message from the gate, so schema_gate_ must be set when this is called.
void PyQueue::refuse_behind_schema() const { runtime_error_from_core(schema_gate_->refusal()); }

std::string PyQueue::repr() const { return fmt::format("PyQueue(db_path='{}', workers={})", db_path_, workers_); }

}  // namespace orvane::py_queue
