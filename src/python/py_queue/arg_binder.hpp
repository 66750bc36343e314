// Binding of vectorcall arguments against a method's signature, for methods
// registered as plain CPython method definitions. That keeps the text
// signature in the docstring (so `inspect.signature` sees it) and keeps every
// conversion in our own helpers rather than in an overload dispatcher.
// Thread-safety: interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <vector>

#include "python/py_queue/errors.hpp"

namespace orvane::py_queue {

namespace nb = nanobind;

// One parameter as Python sees it. Built once at registration and never
// freed: the default is a Python object every later call hands out.
struct Param {
  const char* name;
  const char* label;            // quoted by a failing conversion's note
  nb::object default_value;     // invalid: the argument is required
  const char* shown = nullptr;  // the default as the signature line writes it, when not its repr()
};

struct Signature {
  const char* method;         // for binding error texts
  std::vector<Param> params;  // in signature order
};

// Binds positional and keyword arguments; raises TypeError with the
// interpreter's wording. `out` (one slot per parameter) receives borrowed
// handles, defaults filled in.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<nb::handle> out);
// The same for tp_new's form: a positional tuple and a keyword dict (or null).
void bind_tuple_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<nb::handle> out);

// Translates whatever escaped a method body into the Python error state.
// Returns nullptr so callers can `return fail_from_current_exception();`.
PyObject* fail_from_current_exception();

}  // namespace orvane::py_queue
