// The one place a core error from step code becomes a Python exception: an
// instance of the step error classes of orvane.steps.errors, carrying whether
// the job should be retried; RuntimeError with the same text when those
// classes cannot be had. Thread-safety: call with the interpreter lock held.
#pragma once

#include "core/records/core_error.hpp"

namespace orvane::python::steps {

// Sets the exception and throws nb::python_error.
[[noreturn]] void raise_step_error(const CoreError& error);

}  // namespace orvane::python::steps
