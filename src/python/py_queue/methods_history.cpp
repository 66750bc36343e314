// PyQueue history methods: a job's error history, the task metrics, the task
// log, the preview of what retention would delete and the windows in force. Every call passes the
// queue's namespace; a window counts whole seconds back from now
// (saturating), rows at or after it qualify.
// Thread-safety: bodies run with the interpreter lock held, which
// dry_run_retention releases around its counts.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/clock.hpp"
#include "core/scheduler/retention.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/page_args.hpp"
#include "python/py_queue/py_queue.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Reads the stored history through the queue's storage and copies the rows, field by field, into
// new Python lists and dicts. The bodies share one path: build the cutoff or check the limit where
// there is one, make the storage or scheduler call, take the value out of its result with unwrap,
// then convert. The two log readers meet in one converter, and the two window readers return
// report text as it was produced. def_history_methods attaches the bodies to the Python class and
// holds their defaults, which the C++ signatures do not have.
nb::object opt_str(const optional<string>& s) { return s ? nb::object(nb::str(s->c_str())) : nb::none(); }

// Turns a relative window into the absolute millisecond time that storage compares with. With the
// clock at 10,000,000 ms, a window of 3600 seconds gives a cutoff of 6,400,000 ms.
int64_t since_of(int64_t since_seconds) { return cutoff_from_seconds(since_seconds, now_ms()); }

// Used by both get_task_logs and query_task_logs, so their entries carry the same keys. Rows keep
// the order storage gave them.
nb::list log_list(const std::vector<LogEntry>& lines) {
  nb::list out;
  for (const LogEntry& e : lines) {
    // A new dict for each row: the list stores a reference, so one dict reused across rows would
    // show the last row everywhere.
    nb::dict d;
    d["id"] = nb::str(e.id.c_str());
    d["job_id"] = nb::str(e.job_id.c_str());
    d["task_name"] = nb::str(e.task_name.c_str());
    d["level"] = nb::str(e.level.c_str());
    d["message"] = nb::str(e.message.c_str());
    // The key is present even when the entry has no extra data; its value is then None.
    d["extra"] = opt_str(e.extra);
    d["logged_at"] = nb::int_(e.logged_at);
    out.append(d);
  }
  return out;
}

// Finding no rows gives an empty list, not None, so a caller can loop over the result without a
// test.
nb::object get_job_errors(PyQueue& q, string job_id) {
  nb::list out;
  for (const storage::JobErrorEntry& e : unwrap(q.storage().get_job_errors(job_id, q.ns()))) {
    nb::dict d;
    d["id"] = nb::str(e.id.c_str());
    d["job_id"] = nb::str(e.job_id.c_str());
    d["attempt"] = nb::int_(e.attempt);
    d["error"] = nb::str(e.error.c_str());
    d["failed_at"] = nb::int_(e.failed_at);
    out.append(d);
  }
  return out;
}

nb::object get_metrics(PyQueue& q, optional<string> task_name, int64_t since_seconds) {
  nb::list out;
  // A missing task name is passed on as it is, which leaves the metrics unfiltered by task.
  for (const MetricEntry& e : unwrap(q.storage().get_metrics(task_name, since_of(since_seconds), q.ns()))) {
    nb::dict d;
    d["id"] = nb::str(e.id.c_str());
    d["task_name"] = nb::str(e.task_name.c_str());
    d["job_id"] = nb::str(e.job_id.c_str());
    d["wall_time_ns"] = nb::int_(e.wall_time_ns);
    d["memory_bytes"] = nb::int_(e.memory_bytes);
    d["succeeded"] = nb::bool_(e.succeeded);
    d["recorded_at"] = nb::int_(e.recorded_at);
    out.append(d);
  }
  return out;
}

nb::object write_task_log(PyQueue& q, string job_id, string task_name, string level, string message,
                          optional<string> extra) {
  // The level goes to storage as the caller wrote it; no list of accepted words is applied here.
  // unwrap is called only so that a failed write is not passed over in silence.
  unwrap(q.storage().write_task_log(job_id, task_name, level, message, extra, q.ns()));
  return nb::none();
}

nb::object get_task_logs(PyQueue& q, string job_id) {
  return log_list(unwrap(q.storage().get_task_logs(job_id, q.ns())));
}

nb::object query_task_logs(PyQueue& q, optional<string> task_name, optional<string> level, int64_t since_seconds,
                           int64_t limit) {
  // Runs before the storage call, so a refused limit costs no query.
  check_limit(limit);
  return log_list(unwrap(q.storage().query_task_logs(task_name, level, since_of(since_seconds), limit, q.ns())));
}

// An explicit dict (an empty one too) replaces the queue's configuration and
// its result time-to-live.
nb::object dry_run_retention(PyQueue& q, optional<std::vector<std::pair<string, int64_t>>> retention) {
  // Local copies, so an override changes this one preview and leaves the queue's own settings
  // alone.
  optional<RetentionConfig> config = q.retention();
  optional<int64_t> result_ttl = q.result_ttl_ms();
  // Tests whether a dict was given, not whether it holds anything: an empty dict enters the
  // branch, None does not.
  if (retention) {
    config = retention_config(*retention);
    // Left set, the queue's result time-to-live would still reach the report beside the caller's
    // windows, and an empty dict would not show a disabled policy.
    result_ttl.reset();
  }
  // Bound while the lock is still held, so the lambda below uses C++ values only and no Python
  // object.
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  // Only the counting runs without the lock. unwrap and the string conversion come after it is
  // taken back, because raising an error or creating a Python object needs it.
  string report = unwrap(
      without_gil([&] { return scheduler::retention::dry_run_report(storage, config, result_ttl, ns, now_ms()); }));
  return nb::str(report.c_str());
}

// The windows this namespace's schedulers last published, which the elected
// cleaner purges the namespace by.
nb::object effective_retention(PyQueue& q) {
  // Reads what was published to storage and not q.retention(), so the answer can differ from this
  // queue object's own configuration.
  return opt_str(unwrap(scheduler::retention::effective_for(q.storage(), q.ns())));
}

}  // namespace

// The parameter lists must follow the C++ signatures in order and type, leaving out the leading
// PyQueue. A default changed here changes what Python callers get when they omit the argument.
void def_history_methods(nb::handle cls) {
  using namespace kind;
  def_method<&get_job_errors>(cls, "get_job_errors", params(arg<Text>("job_id")),
                              "List the recorded failed attempts of a job, lowest attempt first.");
  def_method<&get_metrics>(cls, "get_metrics",
                           params(arg<OptText>("task_name", kNone), arg<I64>("since_seconds", 3600)),
                           "List task metrics recorded in the last `since_seconds`, newest first.");
  def_method<&write_task_log>(cls, "write_task_log",
                              params(arg<Text>("job_id"), arg<Text>("task_name"), arg<Text>("level"),
                                     arg<Text>("message"), arg<OptText>("extra", kNone)),
                              "Write one structured task log entry.");
  def_method<&get_task_logs>(cls, "get_task_logs", params(arg<Text>("job_id")),
                             "List the task log entries of a job, oldest first.");
  def_method<&query_task_logs>(cls, "query_task_logs",
                               params(arg<OptText>("task_name", kNone), arg<OptText>("level", kNone),
                                      arg<I64>("since_seconds", 3600), arg<I64>("limit", 100)),
                               "Search task log entries of the last `since_seconds`, newest first, at most `limit`.");
  def_method<&dry_run_retention>(
      cls, "dry_run_retention", params(arg<OptTextIntEntries>("retention", kNone)),
      "Count what a retention purge would delete now, without deleting, as a JSON report.\n\n"
      "`retention` (table -> seconds) replaces the queue's own windows; an empty dict\n"
      "previews a disabled policy.");
  def_method<&effective_retention>(cls, "effective_retention", params(),
                                   "The retention windows last published for this queue's namespace, as a JSON\n"
                                   "document, or None when no worker has published any yet.");
}

}  // namespace orvane::py_queue
