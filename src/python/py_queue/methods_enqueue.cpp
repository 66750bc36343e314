// PyQueue enqueue methods. Both pass the quota gate and the queue's
// namespace. Thread-safety: bodies convert their arguments with the
// interpreter lock held and release it around the store's write, which may
// wait as long as the server takes (a table another transaction locked).
#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/results.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Both bodies turn call arguments into NewJob records, fill gaps from the queue's defaults, and
// hand the records to the quota gate with the interpreter lock released. Every check and
// conversion comes before the release, and Python results are built only after the lock is held
// again. The single enqueue then takes one of three routes: debounced if there is a debounce key,
// unique if there is only a unique key, plain otherwise. The batch form reads parallel lists by
// index through entry and writes all its jobs in one call.
nb::object enqueue(PyQueue& q, string task_name, string payload, string queue, optional<int32_t> priority,
                   optional<double> delay, optional<int32_t> max_retries, optional<int64_t> timeout,
                   optional<string> unique_key, optional<string> metadata, optional<string> notes,
                   optional<std::vector<string>> depends_on, optional<double> expires, optional<int64_t> result_ttl,
                   optional<string> debounce_key, optional<int64_t> window, optional<int64_t> max_wait,
                   bool replace_payload, optional<int64_t> max_pending) {
  constexpr const char* kTogether =
      "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together";
  // The key, window and maximum wait are all given or all absent. A window of 500 without a key
  // fails with kTogether, as does a key with only one of the two times. max_pending stays optional
  // even with a key. Once this block passes, a present key guarantees that window and max_wait
  // hold values.
  if (!debounce_key) {
    if (window || max_wait) value_error(kTogether);
    if (max_pending || replace_payload) {
      value_error(
          "debounce_replace_payload and debounce_max_pending require debounce_key, "
          "debounce_window_ms and "
          "debounce_max_wait_ms");
    }
  } else if (!window || !max_wait) {
    value_error(kTogether);
  }

  // One clock reading serves both deadlines, so the expiry counts from this call and not from the
  // delayed start.
  const int64_t now = now_ms();
  NewJob job;
  job.scheduled_at = delay ? deadline_from_seconds("delay_seconds", *delay, now) : now;
  if (expires) job.expires_at = deadline_from_seconds("expires", *expires, now);
  if (result_ttl) job.result_ttl_ms = ms_from_seconds("result_ttl", *result_ttl);
  // The queue's default takes the same path as an explicit timeout, so it too is in seconds and
  // becomes milliseconds here.
  job.timeout_ms = ms_from_seconds("timeout", timeout.value_or(q.default_timeout()));
  job.queue = std::move(queue);
  job.task_name = std::move(task_name);
  job.payload = to_bytes(std::move(payload));
  if (depends_on) job.depends_on = std::move(*depends_on);
  job.unique_key = std::move(unique_key);
  job.metadata = std::move(metadata);
  job.notes = std::move(notes);
  job.namespace_ = q.ns();
  // Copied, not moved, because the lambda below still tests the parameter to choose its route.
  job.debounce_key = debounce_key;
  // Only None falls back to the queue's default; an explicit 0 is kept, here and for max_retries.
  job.priority = priority.value_or(q.default_priority());
  job.max_retries = max_retries.value_or(q.default_retry());

  const storage::Storage& storage = q.storage();
  // The lambda runs without the interpreter lock, so it must touch C++ values only, never a Python
  // object. The return type is spelled out because the unique route returns a bare Job while an
  // error returns through ORVANE_TRY.
  Result<Job> written = without_gil([&]() -> Result<Job> {
    // Tested before unique_key, so a job with both keys goes the debounced way, still carrying its
    // unique_key.
    if (debounce_key) {
      storage::DebounceOptions options;
      options.window_ms = *window;
      options.max_wait_ms = *max_wait;
      options.replace_payload = replace_payload;
      options.max_pending = max_pending;
      return quota_gate::enqueue_debounced(storage, std::move(job), options);
    }
    if (job.unique_key) {
      // The gate returns a pair here; only the job is passed on, and the second member is dropped.
      auto r = quota_gate::enqueue_unique(storage, std::move(job));
      ORVANE_TRY(r);
      return std::move(r->first);
    }
    return quota_gate::enqueue(storage, std::move(job));
  });
  // unwrap may raise a Python exception and new_py_job creates a Python object, so both wait until
  // the lock is held again.
  return python::new_py_job(unwrap(std::move(written)));
}

// Entry i of an optional list argument, or None when absent, short or None.
nb::handle entry(nb::handle list, size_t i) {
  // None must be ruled out first, as the size and item macros accept only a list or tuple. The
  // item is a borrowed reference, valid only while its list holds it. With queues=["a"] and three
  // tasks, index 0 gives "a" and indexes 1 and 2 give None.
  if (list.is_none()) return nb::none();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
  if (static_cast<Py_ssize_t>(i) >= n) return nb::none();
  return PySequence_Fast_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
}

// A batch delay or expiry: refused like enqueue's when NaN, infinite or
// negative; a huge value saturates instead of failing.
int64_t batch_deadline(const char* name, double x, int64_t now) {
  // NaN needs its own test, since x < 0.0 is false for it.
  if (std::isnan(x) || std::isinf(x) || x < 0.0) {
    value_error(std::string(name) + " must be a finite non-negative number");
  }
  const double product = x * 1000.0;
  // The bound is 2^63, the first double above the int64 range; casting such a value would be
  // undefined, so it is compared before the cast. 1.5 gives 1500, 0.0004 truncates to 0, and 1e300
  // becomes the int64 maximum, whose sum with now then overflows and is clamped below.
  int64_t ms = product >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(product);
  int64_t sum = 0;
  if (__builtin_add_overflow(now, ms, &sum)) sum = std::numeric_limits<int64_t>::max();
  return sum;
}

// The list arguments arrive as fast sequences (or None); each item is
// converted below with its list's name in the note.
nb::object enqueue_batch(PyQueue& q, nb::object task_names, nb::object payloads, nb::object queues,
                         nb::object priorities, nb::object max_retries, nb::object timeouts, nb::object delays,
                         nb::object unique_keys, nb::object metadata, nb::object notes, nb::object expires,
                         nb::object ttls) {
  const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(task_names.ptr()));
  // Only these two lists must agree in length. Optional lists may be shorter, their missing
  // entries counting as None, and entries past n are never read.
  if (static_cast<Py_ssize_t>(n) != PySequence_Fast_GET_SIZE(payloads.ptr())) {
    value_error("task_names and payloads must have the same length");
  }

  const int64_t now = now_ms();
  std::vector<NewJob> jobs;
  jobs.reserve(n);
  // All jobs are built before anything is written, so a bad value at any index raises with nothing
  // enqueued.
  for (size_t i = 0; i < n; ++i) {
    NewJob job;
    job.task_name = to_text(entry(task_names, i), "task_names");
    job.payload = to_bytes(payload_from_py(entry(payloads, i), "payloads"));
    // This literal repeats the default declared for enqueue's queue parameter; change the two
    // together.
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
      // On overflow the builtin leaves a wrapped number in ms, so it is replaced by the limit on
      // the side of the ttl's sign. A ttl of 60 gives 60000.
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
  const storage::Storage& storage = q.storage();
  // jobs is moved into the gate and must not be used afterwards.
  auto written = without_gil([&] { return quota_gate::enqueue_batch(storage, std::move(jobs)); });
  return job_list(unwrap(std::move(written)));
}

}  // namespace

// Bodies receive values by position, so the Python names may differ from the C++ ones:
// delay_seconds arrives as delay, debounce_window_ms as window. Neighbours of one kind, such as
// unique_key, metadata and notes, can be swapped without a compile error.
void def_enqueue_methods(nb::handle cls) {
  using namespace kind;
  def_method<&enqueue>(
      cls, "enqueue",
      params(arg<Text>("task_name"), arg<Bytes>("payload"), arg<Text>("queue", "default"),
             arg<OptI32>("priority", kNone), arg<OptF64>("delay_seconds", kNone), arg<OptI32>("max_retries", kNone),
             arg<OptI64>("timeout", kNone), arg<OptText>("unique_key", kNone), arg<OptText>("metadata", kNone),
             arg<OptText>("notes", kNone), arg<OptTextList>("depends_on", kNone), arg<OptF64>("expires", kNone),
             arg<OptI64>("result_ttl", kNone), arg<OptText>("debounce_key", kNone),
             arg<OptI64>("debounce_window_ms", kNone), arg<OptI64>("debounce_max_wait_ms", kNone),
             arg<Flag>("debounce_replace_payload", false), arg<OptI64>("debounce_max_pending", kNone)),
      "Enqueue one job and return it as a PyJob.");
  // The twelve parameters all reach the body as nb::object, so the compile-time check cannot catch
  // a wrong order here; keep this list and the body's parameters in step.
  def_method<&enqueue_batch>(
      cls, "enqueue_batch",
      params(arg<Sequence>("task_names"), arg<Sequence>("payloads"), arg<OptSequence>("queues", kNone),
             arg<OptSequence>("priorities", kNone), arg<OptSequence>("max_retries_list", kNone),
             arg<OptSequence>("timeouts", kNone), arg<OptSequence>("delay_seconds_list", kNone),
             arg<OptSequence>("unique_keys", kNone), arg<OptSequence>("metadata_list", kNone),
             arg<OptSequence>("notes_list", kNone), arg<OptSequence>("expires_list", kNone),
             arg<OptSequence>("result_ttl_list", kNone)),
      "Enqueue many jobs in one storage call; returns the PyJobs in input order.");
}

}  // namespace orvane::py_queue
