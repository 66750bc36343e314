// Registers methods of a nanobind-bound class as plain CPython method
// definitions (vectorcall, or no-arguments) whose docstrings begin with the
// text signature, so `inspect.signature` reads them. Every entry runs through
// one trampoline: bind, convert in signature order, run, convert the result,
// and turn anything that escaped into the Python error state.
// Thread-safety: registration in the exec step; calls with the interpreter lock.
#pragma once

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/py_queue/arg_binder.hpp"

namespace orvane::py_queue {

template <class T>
using BodyWithArgs = nb::object (*)(T&, const std::vector<nb::handle>&);
template <class T>
using BodyNoArgs = nb::object (*)(T&);

// Per-body parameter description, set once at registration and never freed
// (it holds Python default values that must outlive every call).
template <auto Body>
inline Params* g_params = nullptr;

// The native record of `self`; refuses an instance whose constructor never ran.
template <class T>
T& record_of(PyObject* self) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "the object was never initialised");
    throw nb::python_error();
  }
  return *nb::inst_ptr<T>(self);
}

template <class T, BodyWithArgs<T> Body>
PyObject* vectorcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    std::vector<nb::handle> bound;
    bind_arguments(*g_params<Body>, args, nargs, kwnames, bound);
    return Body(record_of<T>(self), bound).release().ptr();
  } catch (...) {
    return fail_from_current_exception();
  }
}

template <class T, BodyNoArgs<T> Body>
PyObject* noargs_trampoline(PyObject* self, PyObject* /*unused*/) {
  try {
    return Body(record_of<T>(self)).release().ptr();
  } catch (...) {
    return fail_from_current_exception();
  }
}

// The text-signature line of a method from its parameters: repr() of each default.
std::string text_signature(const Params& params, bool with_self);

// Adds one method definition to the class object (leaks the definition, as
// the type lives for the whole process).
void add_method_def(nb::handle cls, const char* name, PyCFunction fn, int flags, const std::string& doc);

template <class T, BodyWithArgs<T> Body>
void def_method(nb::handle cls, const char* name, std::vector<const char*> names,
                std::vector<nb::object> defaults, const char* doc) {
  auto* params = new Params{name, std::move(names), std::move(defaults)};
  g_params<Body> = params;
  add_method_def(cls, name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vectorcall_trampoline<T, Body>)),
                 METH_FASTCALL | METH_KEYWORDS, text_signature(*params, true) + "\n--\n\n" + doc);
}

template <class T, BodyNoArgs<T> Body>
void def_noargs(nb::handle cls, const char* name, const char* doc) {
  add_method_def(cls, name, &noargs_trampoline<T, Body>, METH_NOARGS,
                 std::string(name) + "($self)\n--\n\n" + doc);
}

}  // namespace orvane::py_queue
