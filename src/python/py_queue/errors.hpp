// The one crossing of errors into Python: argument checks become ValueError,
// CoreError becomes RuntimeError with its display text, broken invariants become
// the module's fault exception (derived from BaseException so that `except
// Exception` in user code does not swallow it). Each raiser sets the Python
// error and throws nb::python_error, which nanobind hands back to the caller.
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <utility>

#include "core/events/events_config.hpp"
#include "core/records/core_error.hpp"
#include "python/interpreter_exit.hpp"

namespace orvane::py_queue {

namespace nb = nanobind;

[[noreturn]] void value_error(std::string_view text);
[[noreturn]] void runtime_error_from_core(const CoreError& error);
// ValueError with the display text of an events configuration error.
[[noreturn]] void events_config_value_error(const events::EventsConfigError& error);
[[noreturn]] void fault(std::string_view text);

// The fault exception type; created once by register_error_mapping.
PyObject* fault_type();

// Creates the fault type and routes C++ exceptions that escape a binding into
// it (allocation failure into MemoryError). Called once from the exec step.
void register_error_mapping();

// Unwraps a core result, raising RuntimeError on failure.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result) runtime_error_from_core(result.error());
  return std::move(*result);
}
inline void unwrap(Status&& status) {
  if (!status) runtime_error_from_core(status.error());
}

// Runs `work` with the interpreter lock released and reacquires it before
// returning or propagating. `work` must not touch any Python object: take
// owned copies of everything it needs first. A daemon thread whose call is
// out when the interpreter exits parks there instead of aborting the process.
template <class F>
decltype(auto) without_gil(F&& work) {
  python::LockReleased released;
  return std::forward<F>(work)();
}

}  // namespace orvane::py_queue
