// PyJob: a read-only snapshot of one job, taken when the queue API read or
// wrote it. Plain value; the Python object built around it never changes.
// Thread-safety: immutable after construction.
#pragma once

#include <nanobind/nanobind.h>

#include "core/records/job.hpp"

namespace orvane::python {

namespace nb = nanobind;

struct PyJob {
  // The job's expiry, result time-to-live, cancel flag, dependency flag and
  // debounce key are not shown to Python.
  Job job;

  std::string repr() const;
};

// Wraps a job into a new Python object (interpreter lock held).
nb::object new_py_job(Job job);

// Adds PyJob to the module (exec step).
void register_py_job(nb::module_& m);

}  // namespace orvane::python
