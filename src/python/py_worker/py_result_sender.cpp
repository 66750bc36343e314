// PyResultSender and its binding table. The class has no Python constructor:
// only the worker run creates one, around the run's result sink.
#include "python/py_worker/py_result_sender.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <string_view>
#include <utility>

#include "python/module_names.hpp"
#include "python/py_queue/convert.hpp"

namespace orvane::python {

using scheduler::JobCancelled;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSlept;
using scheduler::JobSuccess;

// Maps the sink's four answers onto the three values Python sees. The result is a local of this
// call, so after a False nothing of it remains here to send again.
nb::object PyResultSender::offer(JobResult result) {
  // A sender without a sink answers as if the run had ended, so the executor does not keep
  // retrying.
  if (!sink) return nb::none();
  switch (sink->try_send(result)) {
    case worker_run::ResultSink::Offer::Sent:
    // Kept must share the answer of Sent: a False here would have the executor report the same
    // attempt a second time.
    case worker_run::ResultSink::Offer::Kept:
      return nb::bool_(true);
    case worker_run::ResultSink::Offer::Full:
      return nb::bool_(false);
    case worker_run::ResultSink::Offer::Dropped:
      break;
  }
  // The run is over: None, so the executor never takes a lost result for a
  // delivered one.
  return nb::none();
}

// The temporary is moved into an instance that Python owns, so this share of the sink is released
// when that object is destroyed.
nb::object new_py_result_sender(std::shared_ptr<worker_run::ResultSink> sink) {
  return nb::cast(PyResultSender{std::move(sink)}, nb::rv_policy::move);
}

std::optional<std::vector<uint8_t>> result_bytes(nb::handle value) {
  // None becomes an absent value, which stays distinct from empty bytes: those give a vector that
  // is present but has no elements.
  if (value.is_none()) return std::nullopt;
  // Tested ahead of the general conversion because a str is itself a Python sequence and needs its
  // own refusal message.
  if (PyUnicode_Check(value.ptr()))
    py_queue::conversion_error(PyExc_TypeError, "Can't extract `str` to `Vec`", "result");
  const std::string bytes = py_queue::payload_from_py(value, "result");
  // Copies byte by byte into unsigned elements; a byte 0xFF held in a signed char as -1 arrives as
  // 255.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// A bool or a numpy boolean; the integer 1 is refused.
bool verdict_flag(nb::handle value) {
  // Python's bool cannot be subclassed and has just two instances, so comparing identity with
  // Py_True is enough.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  // The numpy type is recognised by its name, so this code needs neither numpy's headers nor an
  // import of it. NumPy 1 calls the scalar numpy.bool_, NumPy 2 numpy.bool.
  const std::string_view type_name = Py_TYPE(value.ptr())->tp_name;
  if (type_name == "numpy.bool_" || type_name == "numpy.bool") {
    const int truth = PyObject_IsTrue(value.ptr());
    // A negative answer means that the truth test itself raised; the pending Python error is
    // carried on instead of being read as a verdict.
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // Truthiness is not consulted for other types, since a non-empty string such as "False" would
  // count as true and ask for a retry.
  py_queue::conversion_error(PyExc_TypeError, std::string("expected bool, got '") + Py_TYPE(value.ptr())->tp_name + "'",
                             "should_retry");
}

}  // namespace

// The four report methods share one shape: convert the arguments into the record for that kind of
// outcome, wrap it with the attempt's epoch, and make a single offer. Parameters are taken as bare
// handles so that the conversions in the bodies, which know each argument's name, produce the
// errors.
void register_py_result_sender(nb::module_& m) {
  add_name(m, "PyResultSender");
  nb::class_<PyResultSender>(
      m, "PyResultSender", nb::is_final(),
      "Python-accessible sender for reporting task results back to the native scheduler.\n\n"
      "The async executor calls try_report_success, try_report_failure or try_report_cancelled to "
      "push results into the same channel that synchronous tasks use. Async callers must use these "
      "non-blocking try_report_* methods: a report that waited on a full channel would park the "
      "executor's event-loop thread while it holds the interpreter lock, and the result loop, which "
      "takes that lock on every turn, could then never drain the channel.")
      .def(
          "try_report_success",
          [](PyResultSender& self, nb::handle job_id, nb::handle task_name, nb::handle result, nb::handle wall_time_ns,
             nb::handle epoch) {
            JobSuccess r;
            r.job_id = py_queue::to_text(job_id, "job_id");
            r.task_name = py_queue::to_text(task_name, "task_name");
            r.result = result_bytes(result);
            r.wall_time_ns = py_queue::to_i64(wall_time_ns, "wall_time_ns");
            // Braced initialisers are evaluated left to right, so the epoch is converted after the
            // record has been moved in. If that conversion throws, the record is destroyed and
            // offer is never reached.
            return self.offer(JobResult{std::move(r), py_queue::to_opt_u64(epoch, "epoch")});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("result").none(), nb::arg("wall_time_ns"), nb::kw_only(),
          nb::arg("epoch").none() = nb::none(),
          "Report a successful task execution.\n\n`false` means \"channel full, retry\". `epoch` is the "
          "attempt's `PyJobPermit.epoch`.")
      .def(
          "try_report_failure",
          [](PyResultSender& self, nb::handle job_id, nb::handle task_name, nb::handle error, nb::handle retry_count,
             nb::handle max_retries, nb::handle wall_time_ns, nb::handle should_retry, nb::handle epoch) {
            JobFailure r;
            r.job_id = py_queue::to_text(job_id, "job_id");
            r.task_name = py_queue::to_text(task_name, "task_name");
            r.error = py_queue::to_text(error, "error");
            // Both retry counters go through the 32-bit conversion, while the wall time below uses
            // the 64-bit one, as nanoseconds pass the 32-bit range after about 2.1 seconds.
            r.retry_count = py_queue::to_i32(retry_count, "retry_count");
            r.max_retries = py_queue::to_i32(max_retries, "max_retries");
            r.wall_time_ns = py_queue::to_i64(wall_time_ns, "wall_time_ns");
            // Stricter than the numeric arguments around it: True or a numpy boolean passes, the
            // integer 1 raises TypeError.
            r.should_retry = verdict_flag(should_retry);
            // The method has no parameter for a timeout, so a failure reported this way is always
            // marked as not timed out.
            r.timed_out = false;
            return self.offer(JobResult{std::move(r), py_queue::to_opt_u64(epoch, "epoch")});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("error"), nb::arg("retry_count"), nb::arg("max_retries"),
          nb::arg("wall_time_ns"), nb::arg("should_retry"), nb::kw_only(), nb::arg("epoch").none() = nb::none(),
          "Report a failed task execution.\n\n`false` means \"channel full, retry\". `epoch` is the "
          "attempt's `PyJobPermit.epoch`.")
      .def(
          "try_report_cancelled",
          [](PyResultSender& self, nb::handle job_id, nb::handle task_name, nb::handle wall_time_ns, nb::handle epoch) {
            // A cancellation carries no error text, retry counters or retry verdict; the record's
            // type alone tells the receiver what happened.
            JobCancelled r;
            r.job_id = py_queue::to_text(job_id, "job_id");
            r.task_name = py_queue::to_text(task_name, "task_name");
            r.wall_time_ns = py_queue::to_i64(wall_time_ns, "wall_time_ns");
            return self.offer(JobResult{std::move(r), py_queue::to_opt_u64(epoch, "epoch")});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("wall_time_ns"), nb::kw_only(),
          nb::arg("epoch").none() = nb::none(),
          "Report a cancelled task.\n\n`false` means \"channel full, retry\". `epoch` is the attempt's "
          "`PyJobPermit.epoch`.")
      .def(
          "try_report_slept",
          [](PyResultSender& self, nb::handle job_id, nb::handle task_name, nb::handle wake_at, nb::handle wall_time_ns,
             nb::handle epoch) {
            JobSlept r;
            r.job_id = py_queue::to_text(job_id, "job_id");
            r.task_name = py_queue::to_text(task_name, "task_name");
            // Forwarded without being compared to the clock, so a wake time already in the past is
            // not refused here.
            r.wake_at = py_queue::to_i64(wake_at, "wake_at");
            r.wall_time_ns = py_queue::to_i64(wall_time_ns, "wall_time_ns");
            // A False here concerns only the report: offering it again later repeats the message,
            // not the sleep.
            return self.offer(JobResult{std::move(r), py_queue::to_opt_u64(epoch, "epoch")});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("wake_at"), nb::arg("wall_time_ns"), nb::kw_only(),
          nb::arg("epoch").none() = nb::none(),
          "Report an attempt that ended in a `step.sleep`.\n\nIt is neither a success nor a failure: by "
          "the time it is sent the sleep row is committed, the claim released and the job already "
          "pending at `wake_at`, the deadline storage settled on (on a replay, not necessarily the one "
          "this attempt proposed). `epoch` is the attempt's `PyJobPermit.epoch`.");
}

}  // namespace orvane::python
