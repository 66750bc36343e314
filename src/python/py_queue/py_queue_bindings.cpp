// The binding table of PyQueue: parameter lists, defaults, docstrings and the
// argument conversions of each method, in signature order.
// Thread-safety: registration in the exec step; every body runs with the
// interpreter lock held and releases it only where noted (without_gil).
#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/quota/quota_gate.hpp"
#include "core/storage/clock.hpp"
#include "python/module_names.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/py_queue.hpp"

namespace orvane::python::py_worker {
void def_worker_methods(nanobind::handle cls);  // py_worker/run_worker_binding.cpp
}

namespace orvane::py_queue {
namespace {

using Args = std::vector<nb::handle>;
nb::object none() { return nb::none(); }

nb::list str_list(const std::vector<std::string>& items) {
  nb::list out;
  for (const auto& s : items) out.append(nb::str(s.data(), s.size()));
  return out;
}

nb::list job_list(std::vector<Job>&& jobs) {
  nb::list out;
  for (auto& job : jobs) out.append(python::new_py_job(std::move(job)));
  return out;
}

std::vector<uint8_t> to_bytes(std::string&& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---- Construction -----------------------------------------------------------

Params* g_init_params = nullptr;

std::vector<std::pair<std::string, int64_t>> retention_entries(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, std::string("expected dict, got '") + Py_TYPE(value.ptr())->tp_name + "'",
                     name);
  }
  std::vector<std::pair<std::string, int64_t>> out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    std::string k = to_text(key, name);
    out.emplace_back(std::move(k), to_i64(item, name));
  }
  return out;
}

QueueOptions options_from(const Args& a) {
  QueueOptions o;
  o.db_path = to_text(a[0], "db_path");
  o.workers = to_u64(a[1], "workers");
  o.default_retry = to_i32(a[2], "default_retry");
  o.default_timeout = to_i64(a[3], "default_timeout");
  o.default_priority = to_i32(a[4], "default_priority");
  o.result_ttl = to_opt_i64(a[5], "result_ttl");
  o.backend = to_text(a[6], "backend");
  o.db_url = to_opt_text(a[7], "db_url");
  o.schema = to_text(a[8], "schema");
  o.pool_size = to_opt_u32(a[9], "pool_size");
  o.scheduler_poll_interval_ms = to_u64(a[10], "scheduler_poll_interval_ms");
  o.scheduler_reap_interval = to_u32(a[11], "scheduler_reap_interval");
  o.scheduler_cleanup_interval = to_u32(a[12], "scheduler_cleanup_interval");
  o.scheduler_batch_size = to_opt_u64(a[13], "scheduler_batch_size");
  o.namespace_ = to_opt_text(a[14], "namespace");
  if (!a[15].is_none()) o.push_dispatch = to_flag(a[15], "push_dispatch");
  o.dlq_auto_retry_delay = to_opt_i64(a[16], "dlq_auto_retry_delay");
  o.dlq_auto_retry_max = to_i32(a[17], "dlq_auto_retry_max");
  if (!a[18].is_none()) o.retention = retention_entries(a[18], "retention");
  o.auto_migrate = to_flag(a[19], "auto_migrate");
  o.event_sinks = to_opt_text(a[20], "event_sinks");
  o.event_sinks_drain = to_f64(a[21], "event_sinks_drain");
  return o;
}

// The constructor is a plain vectorcall method too, so its text signature
// reaches inspect. nanobind allocated the instance; we construct the record in
// place and mark it ready (a second __init__ on a live object is refused).
PyObject* init_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    if (nb::inst_ready(self)) {
      PyErr_SetString(PyExc_TypeError, "PyQueue.__init__ cannot run on an existing queue");
      return nullptr;
    }
    Args a;
    bind_arguments(*g_init_params, args, nargs, kwnames, a);
    new (nb::inst_ptr<PyQueue>(self)) PyQueue(PyQueue::open(options_from(a)));
    nb::inst_mark_ready(self);
    Py_RETURN_NONE;
  } catch (...) {
    return fail_from_current_exception();
  }
}

// ---- Migration and run control ---------------------------------------------

nb::object migrate(PyQueue& q) {
  storage::Storage storage = q.storage().clone_handle();
  // The facade checks the contract floor after the migrations ran.
  migrations::MigrationReport r = unwrap(without_gil([&] { return storage.migrate(); }));
  nb::dict out;
  out["applied"] = str_list(r.applied);
  out["workflow_applied"] = nb::list();
  out["archived_jobs"] = nb::int_(r.archived_jobs);
  out["schemaless"] = nb::bool_(r.schemaless);
  return out;
}

nb::object is_migrated(PyQueue& q) {
  storage::Storage storage = q.storage().clone_handle();
  return nb::bool_(unwrap(without_gil([&]() -> Result<bool> {
    if (const auto* sqlite = storage.sqlite()) return sqlite->is_migrated();
    return true;  // a backend without SQL schema
  })));
}

nb::object begin_run(PyQueue& q) {
  q.run_control().begin_run();
  return nb::none();
}
nb::object end_run(PyQueue& q) {
  q.run_control().end_run();
  return nb::none();
}
nb::object request_shutdown(PyQueue& q) {
  q.run_control().request_shutdown();
  return nb::none();
}
nb::object repr(PyQueue& q) { return nb::str(q.repr().c_str()); }

// ---- Enqueue ------------------------------------------------------------------

nb::object enqueue(PyQueue& q, const Args& a) {
  std::string task_name = to_text(a[0], "task_name");
  std::string payload = payload_from_py(a[1], "payload");
  std::string queue = to_text(a[2], "queue");
  auto priority = to_opt_i32(a[3], "priority");
  auto delay = to_opt_f64(a[4], "delay_seconds");
  auto max_retries = to_opt_i32(a[5], "max_retries");
  auto timeout = to_opt_i64(a[6], "timeout");
  auto unique_key = to_opt_text(a[7], "unique_key");
  auto metadata = to_opt_text(a[8], "metadata");
  auto notes = to_opt_text(a[9], "notes");
  auto depends_on = to_opt_text_list(a[10], "depends_on");
  auto expires = to_opt_f64(a[11], "expires");
  auto result_ttl = to_opt_i64(a[12], "result_ttl");
  auto debounce_key = to_opt_text(a[13], "debounce_key");
  auto window = to_opt_i64(a[14], "debounce_window_ms");
  auto max_wait = to_opt_i64(a[15], "debounce_max_wait_ms");
  bool replace_payload = to_flag(a[16], "debounce_replace_payload");
  auto max_pending = to_opt_i64(a[17], "debounce_max_pending");

  constexpr const char* kTogether =
      "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together";
  if (!debounce_key) {
    if (window || max_wait) value_error(kTogether);
    if (max_pending || replace_payload) {
      value_error(
          "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
          "debounce_max_wait_ms");
    }
  } else if (!window || !max_wait) {
    value_error(kTogether);
  }

  const int64_t now = now_ms();
  NewJob job;
  job.scheduled_at = delay ? deadline_from_seconds("delay_seconds", *delay, now) : now;
  if (expires) job.expires_at = deadline_from_seconds("expires", *expires, now);
  if (result_ttl) job.result_ttl_ms = ms_from_seconds("result_ttl", *result_ttl);
  job.timeout_ms = ms_from_seconds("timeout", timeout.value_or(q.default_timeout()));
  job.queue = std::move(queue);
  job.task_name = std::move(task_name);
  job.payload = to_bytes(std::move(payload));
  if (depends_on) job.depends_on = std::move(*depends_on);
  job.unique_key = std::move(unique_key);
  job.metadata = std::move(metadata);
  job.notes = std::move(notes);
  job.namespace_ = q.ns();
  job.debounce_key = debounce_key;
  job.priority = priority.value_or(q.default_priority());
  job.max_retries = max_retries.value_or(q.default_retry());

  const storage::Storage& storage = q.storage();
  Result<Job> written = [&]() -> Result<Job> {
    if (debounce_key) {
      storage::DebounceOptions options;
      options.window_ms = *window;
      options.max_wait_ms = *max_wait;
      options.replace_payload = replace_payload;
      options.max_pending = max_pending;
      return quota_gate::enqueue_debounced(storage, std::move(job), options);
    }
    if (job.unique_key) {
      auto r = quota_gate::enqueue_unique(storage, std::move(job));
      if (!r) return fail(std::move(r.error()));
      return std::move(r->first);
    }
    return quota_gate::enqueue(storage, std::move(job));
  }();
  return python::new_py_job(unwrap(std::move(written)));
}

// Entry i of an optional list argument, or None when absent, short or None.
nb::handle entry(nb::handle list, size_t i) {
  if (list.is_none()) return nb::none();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
  if (static_cast<Py_ssize_t>(i) >= n) return nb::none();
  return PySequence_Fast_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
}

// A list argument as a fast sequence (a str is refused), or None.
nb::object fast_list(nb::handle value, const char* name) {
  if (value.is_none()) return nb::none();
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, std::string("expected a sequence, got '") + Py_TYPE(value.ptr())->tp_name + "'",
                     name);
  }
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  return fast;
}

nb::object required_list(nb::handle value, const char* name) {
  if (value.is_none()) conversion_error(PyExc_TypeError, "expected a sequence, got 'NoneType'", name);
  return fast_list(value, name);
}

// A batch delay or expiry: refused like enqueue's when NaN, infinite or
// negative; a huge value saturates instead of failing.
int64_t batch_deadline(const char* name, double x, int64_t now) {
  if (std::isnan(x) || std::isinf(x) || x < 0.0) {
    value_error(std::string(name) + " must be a finite non-negative number");
  }
  const double product = x * 1000.0;
  int64_t ms = product >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max()
                                                : static_cast<int64_t>(product);
  int64_t sum = 0;
  if (__builtin_add_overflow(now, ms, &sum)) sum = std::numeric_limits<int64_t>::max();
  return sum;
}

nb::object enqueue_batch(PyQueue& q, const Args& a) {
  nb::object task_names = required_list(a[0], "task_names");
  nb::object payloads = required_list(a[1], "payloads");
  nb::object queues = fast_list(a[2], "queues");
  nb::object priorities = fast_list(a[3], "priorities");
  nb::object max_retries = fast_list(a[4], "max_retries_list");
  nb::object timeouts = fast_list(a[5], "timeouts");
  nb::object delays = fast_list(a[6], "delay_seconds_list");
  nb::object unique_keys = fast_list(a[7], "unique_keys");
  nb::object metadata = fast_list(a[8], "metadata_list");
  nb::object notes = fast_list(a[9], "notes_list");
  nb::object expires = fast_list(a[10], "expires_list");
  nb::object ttls = fast_list(a[11], "result_ttl_list");
  const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(task_names.ptr()));
  if (static_cast<Py_ssize_t>(n) != PySequence_Fast_GET_SIZE(payloads.ptr())) {
    value_error("task_names and payloads must have the same length");
  }

  const int64_t now = now_ms();
  std::vector<NewJob> jobs;
  jobs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    NewJob job;
    job.task_name = to_text(entry(task_names, i), "task_names");
    job.payload = to_bytes(payload_from_py(entry(payloads, i), "payloads"));
    job.queue = to_opt_text(entry(queues, i), "queues").value_or("default");
    job.priority = to_opt_i32(entry(priorities, i), "priorities").value_or(q.default_priority());
    job.max_retries = to_opt_i32(entry(max_retries, i), "max_retries_list").value_or(q.default_retry());
    // A bad delay or expiry raises the same texts as enqueue instead of being
    // taken as absent, which would silently run the job at once or forever.
    auto delay = to_opt_f64(entry(delays, i), "delay_seconds_list");
    job.scheduled_at = delay ? batch_deadline("delay_seconds", *delay, now) : now;
    auto expiry = to_opt_f64(entry(expires, i), "expires_list");
    if (expiry) job.expires_at = batch_deadline("expires", *expiry, now);
    if (auto ttl = to_opt_i64(entry(ttls, i), "result_ttl_list")) {
      int64_t ms = 0;
      if (__builtin_mul_overflow(*ttl, int64_t{1000}, &ms)) {
        ms = *ttl > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      }
      job.result_ttl_ms = ms;
    }
    job.timeout_ms =
        ms_from_seconds("timeout", to_opt_i64(entry(timeouts, i), "timeouts").value_or(q.default_timeout()));
    job.unique_key = to_opt_text(entry(unique_keys, i), "unique_keys");
    job.metadata = to_opt_text(entry(metadata, i), "metadata_list");
    job.notes = to_opt_text(entry(notes, i), "notes_list");
    job.namespace_ = q.ns();
    jobs.push_back(std::move(job));
  }
  return job_list(unwrap(quota_gate::enqueue_batch(q.storage(), std::move(jobs))));
}

// ---- Inspection ---------------------------------------------------------------

nb::object get_job(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  std::optional<Job> job = unwrap(q.storage().get_job(id, q.ns()));
  if (!job) return nb::none();
  return python::new_py_job(std::move(*job));
}

nb::object cancel_job(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  return nb::bool_(unwrap(q.storage().cancel_job(id, q.ns())).first);
}

nb::object request_cancel(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  bool recorded = unwrap(q.storage().request_cancel(id, q.ns()));
  if (recorded) q.cancel_notifier().notify(id);
  return nb::bool_(recorded);
}

nb::object is_cancel_requested(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  return nb::bool_(unwrap(q.storage().is_cancel_requested(id, q.ns())));
}

nb::object get_dependencies(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  return str_list(unwrap(q.storage().get_dependencies(id, q.ns())));
}

nb::object get_dependents(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  return str_list(unwrap(q.storage().get_dependents(id, q.ns())));
}

nb::object update_progress(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  int32_t progress = to_i32(a[1], "progress");
  if (progress < 0 || progress > 100) value_error("progress must be between 0 and 100");
  unwrap(q.storage().update_progress(id, progress, q.ns()));
  return nb::none();
}

nb::object pause_queue(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "queue_name");
  unwrap(q.storage().pause_queue(name, q.ns()));
  return nb::none();
}

nb::object resume_queue(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "queue_name");
  unwrap(q.storage().resume_queue(name, q.ns()));
  return nb::none();
}

nb::object list_paused_queues(PyQueue& q) { return str_list(unwrap(q.storage().list_paused_queues(q.ns()))); }

// The destructive calls below pass the queue's namespace: a queue bound to
// one never touches another namespace's jobs; a queue without one acts on all.
// A negative age would put the cutoff in the future and widen the call to
// every finished job, so it is refused.
int64_t age_seconds(nb::handle value, const char* name) {
  int64_t n = to_i64(value, name);
  if (n < 0) value_error(std::string(name) + " must be non-negative");
  return n;
}

nb::object purge_queue(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "queue_name");
  return nb::int_(unwrap(q.storage().purge_queue(name, q.ns())));
}

nb::object revoke_task(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "task_name");
  return nb::int_(unwrap(q.storage().revoke_task(name, q.ns())));
}

nb::object purge_completed(PyQueue& q, const Args& a) {
  int64_t age = age_seconds(a[0], "older_than_seconds");
  int64_t cutoff = cutoff_from_seconds(age, now_ms());
  return nb::int_(unwrap(q.storage().purge_completed_with_ttl(cutoff, q.ns())));
}

nb::object archive_old_jobs(PyQueue& q, const Args& a) {
  int64_t age = age_seconds(a[0], "older_than_seconds");
  int64_t cutoff = cutoff_from_seconds(age, now_ms());
  return nb::int_(unwrap(q.storage().archive_old_jobs(cutoff, q.ns())));
}

nb::object requeue_job(PyQueue& q, const Args& a) {
  std::string id = to_text(a[0], "job_id");
  return nb::bool_(unwrap(q.storage().requeue_job(id, now_ms(), q.ns())));
}

// ---- Listings and statistics --------------------------------------------------

std::optional<int32_t> status_filter(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  static constexpr std::pair<const char*, int32_t> kWords[] = {
      {"pending", 0}, {"running", 1}, {"complete", 2}, {"completed", 2},
      {"failed", 3},  {"dead", 4},    {"cancelled", 5}};
  for (const auto& [text, number] : kWords) {
    if (*word == text) return number;
  }
  value_error("Invalid status: " + *word + ". Use: pending, running, complete, failed, dead, cancelled");
}

std::optional<storage::KeysetCursor> cursor_from(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  auto parsed = storage::parse_cursor(*after);
  if (!parsed) value_error(parsed.error().message());
  return storage::KeysetCursor{parsed->first, std::move(parsed->second)};
}

void check_page(int64_t limit, int64_t offset) {
  if (limit < 0 || offset < 0) value_error("limit and offset must be non-negative");
}
void check_limit(int64_t limit) {
  if (limit < 0) value_error("limit must be non-negative");
}

nb::object page_result(std::vector<Job>&& jobs, std::optional<std::string> next) {
  nb::object cursor = next ? nb::object(nb::str(next->c_str())) : nb::none();
  return nb::make_tuple(job_list(std::move(jobs)), cursor);
}

nb::object list_jobs(PyQueue& q, const Args& a) {
  auto status = to_opt_text(a[0], "status");
  auto queue = to_opt_text(a[1], "queue");
  auto task = to_opt_text(a[2], "task_name");
  int64_t limit = to_i64(a[3], "limit");
  int64_t offset = to_i64(a[4], "offset");
  auto ns = to_opt_text(a[5], "namespace");
  check_page(limit, offset);
  auto st = status_filter(status);
  return job_list(unwrap(q.storage().list_jobs(st, queue, task, limit, offset, ns)));
}

nb::object list_jobs_after(PyQueue& q, const Args& a) {
  auto status = to_opt_text(a[0], "status");
  auto queue = to_opt_text(a[1], "queue");
  auto task = to_opt_text(a[2], "task_name");
  int64_t limit = to_i64(a[3], "limit");
  auto after = to_opt_text(a[4], "after");
  auto ns = to_opt_text(a[5], "namespace");
  check_limit(limit);
  auto st = status_filter(status);
  auto cursor = cursor_from(after);
  storage::JobPage page = unwrap(q.storage().list_jobs_after(st, queue, task, limit, cursor, ns));
  return page_result(std::move(page.jobs), std::move(page.next_cursor));
}

// The filter arguments in signature order; the status word is returned apart
// because it is checked only after the limit.
storage::JobListFilter filter_from(const Args& a, std::optional<std::string>& status) {
  storage::JobListFilter f;
  status = to_opt_text(a[0], "status");
  f.queue = to_opt_text(a[1], "queue");
  f.task_name = to_opt_text(a[2], "task_name");
  f.metadata_like = to_opt_text(a[3], "metadata_like");
  f.error_like = to_opt_text(a[4], "error_like");
  f.created_after = to_opt_i64(a[5], "created_after");
  f.created_before = to_opt_i64(a[6], "created_before");
  return f;
}

nb::object list_jobs_filtered(PyQueue& q, const Args& a) {
  std::optional<std::string> status;
  storage::JobListFilter f = filter_from(a, status);
  int64_t limit = to_i64(a[7], "limit");
  int64_t offset = to_i64(a[8], "offset");
  f.namespace_ = to_opt_text(a[9], "namespace");
  check_page(limit, offset);
  f.status = status_filter(status);
  return job_list(unwrap(q.storage().list_jobs_filtered(f, limit, offset)));
}

nb::object list_jobs_filtered_after(PyQueue& q, const Args& a) {
  std::optional<std::string> status;
  storage::JobListFilter f = filter_from(a, status);
  int64_t limit = to_i64(a[7], "limit");
  auto after = to_opt_text(a[8], "after");
  f.namespace_ = to_opt_text(a[9], "namespace");
  check_limit(limit);
  f.status = status_filter(status);
  auto cursor = cursor_from(after);
  storage::JobPage page = unwrap(q.storage().list_jobs_filtered_after(f, limit, cursor));
  return page_result(std::move(page.jobs), std::move(page.next_cursor));
}

nb::object list_archived(PyQueue& q, const Args& a) {
  int64_t limit = to_i64(a[0], "limit");
  int64_t offset = to_i64(a[1], "offset");
  check_page(limit, offset);
  return job_list(unwrap(q.storage().list_archived(limit, offset, q.ns())));
}

nb::object list_archived_after(PyQueue& q, const Args& a) {
  int64_t limit = to_i64(a[0], "limit");
  auto after = to_opt_text(a[1], "after");
  check_limit(limit);
  auto cursor = cursor_from(after);
  std::vector<Job> jobs = unwrap(q.storage().list_archived_after(limit, cursor, q.ns()));
  std::optional<std::string> next;
  if (!jobs.empty() && static_cast<int64_t>(jobs.size()) >= limit) {
    const Job& last = jobs.back();
    next = std::to_string(last.completed_at.value_or(last.created_at)) + ":" + last.id;
  }
  return page_result(std::move(jobs), std::move(next));
}

nb::dict stats_dict(const storage::QueueStats& s) {
  nb::dict d;
  d["pending"] = nb::int_(s.pending);
  d["running"] = nb::int_(s.running);
  d["completed"] = nb::int_(s.completed);
  d["failed"] = nb::int_(s.failed);
  d["dead"] = nb::int_(s.dead);
  d["cancelled"] = nb::int_(s.cancelled);
  return d;
}

nb::object stats(PyQueue& q) { return stats_dict(unwrap(q.storage().stats(q.ns()))); }

nb::object stats_by_queue(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "queue_name");
  return stats_dict(unwrap(q.storage().stats_by_queue(name, q.ns())));
}

nb::object stats_all_queues(PyQueue& q) {
  storage::QueueStatsMap all = unwrap(q.storage().stats_all_queues(q.ns()));
  nb::dict out;
  for (const auto& [queue, s] : all) out[nb::str(queue.c_str())] = stats_dict(s);
  return out;
}

nb::object count_pending_by_queue(PyQueue& q, const Args& a) {
  std::string name = to_text(a[0], "queue_name");
  return nb::int_(unwrap(q.storage().count_pending_by_queue(name)));
}

}  // namespace

void register_py_queue(nb::module_& m) {
  g_init_params = new Params{
      "PyQueue",
      {"db_path", "workers", "default_retry", "default_timeout", "default_priority", "result_ttl", "backend",
       "db_url", "schema", "pool_size", "scheduler_poll_interval_ms", "scheduler_reap_interval",
       "scheduler_cleanup_interval", "scheduler_batch_size", "namespace", "push_dispatch",
       "dlq_auto_retry_delay", "dlq_auto_retry_max", "retention", "auto_migrate", "event_sinks",
       "event_sinks_drain"},
      {nb::str(".orvane/orvane.db"), nb::int_(0), nb::int_(3), nb::int_(300), nb::int_(0), none(),
       nb::str("sqlite"), none(), nb::str("orvane"), none(), nb::int_(50), nb::int_(100), nb::int_(1200),
       none(), none(), none(), none(), nb::int_(1), none(), nb::bool_(true), none(), nb::float_(5.0)}};
  static const std::string doc =
      text_signature(*g_init_params, false) + "\n--\n\nThe core queue engine exposed to Python.";

  python::add_name(m, "PyQueue");
  auto cls = nb::class_<PyQueue>(m, "PyQueue", nb::is_final(), doc.c_str());
  // Allocation of an unready instance; __init__ (below) builds the record.
  // nanobind's own __new__ would refuse, as the class has no nanobind __init__.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
  type->tp_new = [](PyTypeObject* t, PyObject*, PyObject*) -> PyObject* {
    try {
      return nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(t))).release().ptr();
    } catch (...) {
      return fail_from_current_exception();
    }
  };
  // nanobind's fast construction path would look for its own __init__; the
  // ordinary type call runs tp_new and then our __init__.
  type->tp_vectorcall = nullptr;
  PyType_Modified(type);
  add_method_def(cls, "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_queue)),
                 METH_FASTCALL | METH_KEYWORDS,
                 "__init__" + text_signature(*g_init_params, true).substr(7) +
                     "\n--\n\nOpen the queue's storage; see the class documentation.");

  def_noargs<PyQueue, &repr>(cls, "__repr__", "Return repr(self).");
  def_noargs<PyQueue, &migrate>(
      cls, "migrate",
      "Apply any pending schema changes and report what ran, as a dict:\n"
      "applied, workflow_applied, archived_jobs, schemaless.\n"
      "Idempotent \u2014 a current database reports empty lists.");
  def_noargs<PyQueue, &is_migrated>(
      cls, "is_migrated",
      "Whether the core schema has been applied.\n\n"
      "A catalog read, never DDL, so a queue gating its own migrations can tell an empty database\n"
      "from one another process already migrated.");
  def_noargs<PyQueue, &begin_run>(cls, "begin_run", "Register a `run_worker` call as live.");
  def_noargs<PyQueue, &end_run>(cls, "end_run",
                                "Retire a `run_worker` call, clearing the request once the last one ends.");
  def_noargs<PyQueue, &request_shutdown>(cls, "request_shutdown", "Signal the worker to shut down gracefully.");
  python::py_worker::def_worker_methods(cls);

  def_method<PyQueue, &enqueue>(
      cls, "enqueue",
      {"task_name", "payload", "queue", "priority", "delay_seconds", "max_retries", "timeout", "unique_key",
       "metadata", "notes", "depends_on", "expires", "result_ttl", "debounce_key", "debounce_window_ms",
       "debounce_max_wait_ms", "debounce_replace_payload", "debounce_max_pending"},
      {required(), required(), nb::str("default"), none(), none(), none(), none(), none(), none(), none(),
       none(), none(), none(), none(), none(), none(), nb::bool_(false), none()},
      "Enqueue one job and return it as a PyJob.");
  def_method<PyQueue, &enqueue_batch>(
      cls, "enqueue_batch",
      {"task_names", "payloads", "queues", "priorities", "max_retries_list", "timeouts", "delay_seconds_list",
       "unique_keys", "metadata_list", "notes_list", "expires_list", "result_ttl_list"},
      {required(), required(), none(), none(), none(), none(), none(), none(), none(), none(), none(), none()},
      "Enqueue many jobs in one storage call; returns the PyJobs in input order.");
  def_method<PyQueue, &get_job>(cls, "get_job", {"job_id"}, {required()},
                                "Get a job by ID.");

  auto job_id = [] { return std::vector<const char*>{"job_id"}; };
  auto one_required = [] { return std::vector<nb::object>{required()}; };
  def_method<PyQueue, &cancel_job>(cls, "cancel_job", job_id(), one_required(),
                                   "Cancel a pending job. Returns True if cancelled, False if not pending.");
  def_method<PyQueue, &request_cancel>(
      cls, "request_cancel", job_id(), one_required(),
      "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
      "Sets the storage cancel flag and, if a worker pool is currently running,\n"
      "notifies it via a side channel so out-of-process pools (prefork) can\n"
      "observe the cancel without polling storage.");
  def_method<PyQueue, &is_cancel_requested>(cls, "is_cancel_requested", job_id(), one_required(),
                                            "Check if cancellation has been requested for a job.");
  def_method<PyQueue, &get_dependencies>(cls, "get_dependencies", job_id(), one_required(),
                                         "Get the IDs of jobs that a given job depends on.");
  def_method<PyQueue, &get_dependents>(cls, "get_dependents", job_id(), one_required(),
                                       "Get the IDs of jobs that depend on a given job.");
  def_method<PyQueue, &update_progress>(cls, "update_progress", {"job_id", "progress"},
                                        {required(), required()}, "Update progress for a running job (0-100).");
  def_method<PyQueue, &purge_completed>(cls, "purge_completed", {"older_than_seconds"}, one_required(),
                                        "Purge completed jobs older than given seconds ago. Returns count deleted.");
  def_method<PyQueue, &pause_queue>(cls, "pause_queue", {"queue_name"}, one_required(),
                                    "Pause a queue in this queue's namespace (no jobs will be dispatched\n"
                                    "from it).");
  def_method<PyQueue, &resume_queue>(cls, "resume_queue", {"queue_name"}, one_required(),
                                     "Resume a paused queue in this queue's namespace.");
  def_noargs<PyQueue, &list_paused_queues>(cls, "list_paused_queues", "List this namespace's paused queues.");
  def_method<PyQueue, &purge_queue>(cls, "purge_queue", {"queue_name"}, one_required(),
                                    "Cancel all pending jobs in a queue. Returns count cancelled.");
  def_method<PyQueue, &revoke_task>(cls, "revoke_task", {"task_name"}, one_required(),
                                    "Cancel all pending jobs for a task name. Returns count cancelled.");
  def_method<PyQueue, &archive_old_jobs>(cls, "archive_old_jobs", {"older_than_seconds"}, one_required(),
                                         "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).");
  def_method<PyQueue, &requeue_job>(cls, "requeue_job", job_id(), one_required(),
                                    "Force a stuck running job back to pending, due now; True when it was put back.");

  def_noargs<PyQueue, &stats>(cls, "stats", "Get queue statistics.");
  def_method<PyQueue, &stats_by_queue>(cls, "stats_by_queue", {"queue_name"}, one_required(),
                                       "Get queue statistics for a specific queue.");
  def_method<PyQueue, &count_pending_by_queue>(cls, "count_pending_by_queue", {"queue_name"}, one_required(),
                                               "Count pending jobs on a queue \u2014 the lean primitive behind the\n"
                                               "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).");
  def_noargs<PyQueue, &stats_all_queues>(cls, "stats_all_queues", "Get queue statistics broken down by queue name.");
  def_method<PyQueue, &list_jobs>(cls, "list_jobs", {"status", "queue", "task_name", "limit", "offset", "namespace"},
                                  {none(), none(), none(), nb::int_(50), nb::int_(0), none()},
                                  "List jobs with optional filters and pagination.");
  def_method<PyQueue, &list_jobs_after>(cls, "list_jobs_after",
                                        {"status", "queue", "task_name", "limit", "after", "namespace"},
                                        {none(), none(), none(), nb::int_(50), none(), none()},
                                        "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
                                        "`next_cursor` back as `after` for the following page (`None` when the\n"
                                        "page was the last). O(page) at any depth, stable under inserts.");
  def_method<PyQueue, &list_jobs_filtered>(
      cls, "list_jobs_filtered",
      {"status", "queue", "task_name", "metadata_like", "error_like", "created_after", "created_before", "limit",
       "offset", "namespace"},
      {none(), none(), none(), none(), none(), none(), none(), nb::int_(50), nb::int_(0), none()},
      "List jobs with extended filters.");
  def_method<PyQueue, &list_jobs_filtered_after>(
      cls, "list_jobs_filtered_after",
      {"status", "queue", "task_name", "metadata_like", "error_like", "created_after", "created_before", "limit",
       "after", "namespace"},
      {none(), none(), none(), none(), none(), none(), none(), nb::int_(50), none(), none()},
      "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.");
  def_method<PyQueue, &list_archived>(cls, "list_archived", {"limit", "offset"}, {nb::int_(50), nb::int_(0)},
                                      "List archived jobs with pagination.");
  def_method<PyQueue, &list_archived_after>(cls, "list_archived_after", {"limit", "after"}, {nb::int_(50), none()},
                                            "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
                                            "`(jobs, next_cursor)`; pass `next_cursor` back as `after`.");
}

}  // namespace orvane::py_queue
