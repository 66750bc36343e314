// PyResultSender and its binding table. The class has no Python constructor:
// only the worker run creates one, around the run's result sink.
#include "python/py_worker/py_result_sender.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "python/module_names.hpp"

namespace orvane::python {

using scheduler::JobCancelled;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSlept;
using scheduler::JobSuccess;

nb::object PyResultSender::offer(JobResult result) {
  if (!sink) return nb::none();
  switch (sink->try_send(result)) {
    case worker_run::ResultSink::Offer::Sent:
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

nb::object new_py_result_sender(std::shared_ptr<worker_run::ResultSink> sink) {
  return nb::cast(PyResultSender{std::move(sink)}, nb::rv_policy::move);
}

std::optional<std::vector<uint8_t>> result_bytes(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) throw nb::type_error("Can't extract `str` to `Vec`");
  if (PyBytes_Check(value.ptr())) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value.ptr()));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(value.ptr()));
  }
  if (PyByteArray_Check(value.ptr())) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(value.ptr()));
    return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(value.ptr()));
  }
  std::vector<uint8_t> out;
  for (nb::handle item : nb::iter(value)) {
    // nb::cast refuses values outside 0..255 (and non-integers) with a cast error.
    out.push_back(nb::cast<uint8_t>(item));
  }
  return out;
}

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
          [](PyResultSender& self, std::string job_id, std::string task_name, nb::handle result,
             int64_t wall_time_ns) {
            return self.offer(
                JobResult{JobSuccess{std::move(job_id), std::move(task_name), result_bytes(result), wall_time_ns}});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("result").none(), nb::arg("wall_time_ns"),
          "Report a successful task execution.\n\n`false` means \"channel full, retry\".")
      .def(
          "try_report_failure",
          [](PyResultSender& self, std::string job_id, std::string task_name, std::string error,
             int32_t retry_count, int32_t max_retries, int64_t wall_time_ns, bool should_retry) {
            return self.offer(JobResult{JobFailure{std::move(job_id), std::move(error), std::move(task_name),
                                                   wall_time_ns, retry_count, max_retries, should_retry, false}});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("error"), nb::arg("retry_count"),
          nb::arg("max_retries"), nb::arg("wall_time_ns"), nb::arg("should_retry").noconvert(),
          "Report a failed task execution.\n\n`false` means \"channel full, retry\".")
      .def(
          "try_report_cancelled",
          [](PyResultSender& self, std::string job_id, std::string task_name, int64_t wall_time_ns) {
            return self.offer(JobResult{JobCancelled{std::move(job_id), std::move(task_name), wall_time_ns}});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("wall_time_ns"),
          "Report a cancelled task.\n\n`false` means \"channel full, retry\".")
      .def(
          "try_report_slept",
          [](PyResultSender& self, std::string job_id, std::string task_name, int64_t wake_at,
             int64_t wall_time_ns) {
            return self.offer(
                JobResult{JobSlept{std::move(job_id), std::move(task_name), wake_at, wall_time_ns}});
          },
          nb::arg("job_id"), nb::arg("task_name"), nb::arg("wake_at"), nb::arg("wall_time_ns"),
          "Report an attempt that ended in a `step.sleep`.\n\nIt is neither a success nor a failure: by "
          "the time it is sent the sleep row is committed, the claim released and the job already "
          "pending at `wake_at`, the deadline storage settled on (on a replay, not necessarily the one "
          "this attempt proposed).");
}

}  // namespace orvane::python
