// Binding of vectorcall arguments against a static parameter description, for
// methods registered as plain CPython method definitions. That keeps the text
// signature in the docstring (so `inspect.signature` sees it) and keeps every
// conversion in our own helpers rather than in an overload dispatcher.
// Thread-safety: interpreter lock held.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/py_queue/errors.hpp"

namespace orvane::py_queue {

namespace nb = nanobind;

struct Params {
  const char* method;                // for binding error texts
  std::vector<const char*> names;    // in signature order
  std::vector<nb::object> defaults;  // same length; invalid object = required
};

// Binds positional and keyword arguments; raises TypeError with the
// interpreter's wording. `out` receives borrowed handles, defaults filled in.
void bind_arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::vector<nb::handle>& out);

// Builds the defaults of a Params from Python literals; nb::object() for required.
inline nb::object required() { return nb::object(); }

// Translates whatever escaped a method body into the Python error state.
// Returns nullptr so callers can `return fail_from_current_exception();`.
PyObject* fail_from_current_exception();

}  // namespace orvane::py_queue
