// PyJob and its binding table. Thread-safety: interpreter lock held.
#include "python/py_job/py_job.hpp"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "python/module_names.hpp"

namespace orvane::python {
namespace {

// Exposes a job record to Python as a read-only object. new_py_job moves a record into such an
// object, and the property getters registered below read from that held copy, so later changes in
// storage do not show. Payload and result go out as raw bytes, with decoding left to Python.
nb::object bytes_of(const std::vector<uint8_t>& v) {
  // The length is passed explicitly, so zero bytes inside the data do not cut it short, and Python
  // gets its own copy.
  return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

std::string PyJob::repr() const {
  // Shows only short identifying fields; payload, result and error text stay out of the printed
  // form.
  return fmt::format("PyJob(id={}, task={}, status={}, priority={})", job.id, job.task_name,
                     job_status_word(job.status), job.priority);
}

// The temporary is moved into the Python object, which then owns the record. The class must
// already be registered, or the cast fails.
nb::object new_py_job(Job job) { return nb::cast(PyJob{std::move(job)}); }

void register_py_job(nb::module_& m) {
  add_name(m, "PyJob");
  // No constructor is bound, so Python code cannot create one itself, and is_final bars
  // subclassing. The properties have no setters, which keeps the snapshot unchanged once it is
  // handed out.
  nb::class_<PyJob>(m, "PyJob", nb::is_final(), "Python-visible handle to a queued job.")
      .def_prop_ro("id", [](const PyJob& j) { return j.job.id; })
      .def_prop_ro("queue", [](const PyJob& j) { return j.job.queue; })
      .def_prop_ro("task_name", [](const PyJob& j) { return j.job.task_name; })
      .def_prop_ro("priority", [](const PyJob& j) { return j.job.priority; })
      .def_prop_ro("retry_count", [](const PyJob& j) { return j.job.retry_count; })
      .def_prop_ro("max_retries", [](const PyJob& j) { return j.job.max_retries; })
      .def_prop_ro("created_at", [](const PyJob& j) { return j.job.created_at; })
      .def_prop_ro("scheduled_at", [](const PyJob& j) { return j.job.scheduled_at; })
      .def_prop_ro("started_at", [](const PyJob& j) { return j.job.started_at; })
      .def_prop_ro("completed_at", [](const PyJob& j) { return j.job.completed_at; })
      .def_prop_ro("error", [](const PyJob& j) { return j.job.error; })
      .def_prop_ro("timeout_ms", [](const PyJob& j) { return j.job.timeout_ms; })
      .def_prop_ro("unique_key", [](const PyJob& j) { return j.job.unique_key; })
      .def_prop_ro("progress", [](const PyJob& j) { return j.job.progress; })
      .def_prop_ro("metadata", [](const PyJob& j) { return j.job.metadata; })
      .def_prop_ro(
          "notes", [](const PyJob& j) { return j.job.notes; },
          "Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
          "Python wraps this with `json.loads` via `JobResult.notes`.")
      .def_prop_ro("namespace", [](const PyJob& j) { return j.job.namespace_; })
      .def_prop_ro(
          "enqueued_by", [](const PyJob& j) { return j.job.enqueued_by; },
          "Public id of the token that submitted the job through a server door;\n"
          "`None` for an in-process enqueue.")
      .def_prop_ro("status", [](const PyJob& j) { return std::string(job_status_word(j.job.status)); })
      .def_prop_ro(
          "payload_bytes", [](const PyJob& j) { return bytes_of(j.job.payload); },
          "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
          "job. Use the queue's per-task serializer to decode.")
      .def_prop_ro("result_bytes",
                   [](const PyJob& j) -> nb::object {
                     // A job with no stored result gives None, while a stored result of zero
                     // length gives empty bytes, so callers should test for None and not for
                     // truth.
                     if (!j.job.result) return nb::none();
                     return bytes_of(*j.job.result);
                   })
      .def("__repr__", &PyJob::repr);
}

}  // namespace orvane::python
