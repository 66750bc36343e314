// Vectorcall argument binding. Thread-safety: interpreter lock held.
#include "python/py_queue/arg_binder.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace orvane::py_queue {
namespace {
// Matches a call's positional and keyword arguments to a signature's parameters, leaving one
// borrowed handle per parameter. Calls in tp_new form are first flattened into the vectorcall
// layout and then take the same path, so both report binding errors alike. A slot's validity is
// the only record of what is bound; the duplicate check, the defaults and the missing list all
// read it. Binding failures set the Python error and throw, and a separate translator turns the
// exception in flight into an error state and a null return.
[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}
}  // namespace

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<nb::handle> out) {
  const size_t n = sig.params.size();
  // Slots must start invalid, since a valid one later means the parameter is already filled. `out`
  // needs at least n slots.
  for (nb::handle& slot : out) slot = nb::handle();
  const std::string fn = std::string(sig.method) + "()";
  if (static_cast<size_t>(nargs) > n) {
    type_error(n == 0 ? fn + " takes no arguments (" + std::to_string(nargs) + " given)"
                      : fn + " takes at most " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + " (" +
                            std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* name = PyUnicode_AsUTF8(key);
      if (name == nullptr) throw nb::python_error();
      size_t slot = n;
      for (size_t j = 0; j < n; ++j) {
        if (std::strcmp(sig.params[j].name, name) == 0) {
          slot = j;
          break;
        }
      }
      if (slot == n) type_error(fn + " got an unexpected keyword argument '" + name + "'");
      // With parameters (a, b), the call f(1, a=2) finds slot 0 filled by the positional 1 and
      // stops here.
      if (out[slot].is_valid()) type_error(fn + " got multiple values for argument '" + name + "'");
      // Vectorcall puts keyword values right after the positional ones, in kwnames order: with
      // nargs 2, the first keyword's value is args[2].
      out[slot] = args[nargs + k];
    }
  }
  std::vector<const char*> missing;
  for (size_t j = 0; j < n; ++j) {
    if (out[j].is_valid()) continue;
    if (sig.params[j].default_value.is_valid()) {
      out[j] = sig.params[j].default_value;
    } else {
      missing.push_back(sig.params[j].name);
    }
  }
  if (!missing.empty()) {
    type_error(fn + " missing " + std::to_string(missing.size()) + " required argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

void bind_tuple_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<nb::handle> out) {
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  nb::object kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames.is_valid()) throw nb::python_error();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next lends the key but PyTuple_SET_ITEM takes over a reference, so the tuple needs
      // one of its own.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
      flat.push_back(value);
    }
  }
  bind_arguments(sig, flat.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr, out);
}

// Call only from inside a catch block: the bare throw needs an exception in flight and terminates
// the process without one. The specific handlers must stay ahead of std::exception, which would
// otherwise catch them first.
PyObject* fail_from_current_exception() {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    // nanobind's typed exceptions (cast failures and the like).
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(fault_type(), e.what());
  } catch (...) {
    PyErr_SetString(fault_type(), "unknown native fault");
  }
  return nullptr;
}

}  // namespace orvane::py_queue
