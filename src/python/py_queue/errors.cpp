// Error mapping into Python exceptions. Thread-safety: interpreter lock held.
#include "python/py_queue/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "core/records/core_error.hpp"

namespace orvane::py_queue {
namespace {
PyObject* g_fault_type = nullptr;  // immortal once created

[[noreturn]] void raise(PyObject* type, std::string_view text) {
  PyErr_SetObject(type, nb::str(text.data(), text.size()).ptr());
  throw nb::python_error();
}
}  // namespace

void value_error(std::string_view text) { raise(PyExc_ValueError, text); }

namespace {
// A class of orvane.exceptions by name, or `fallback` where the package's
// module cannot be read (an interpreter shutting down).
nb::object exception_class(const char* class_name, PyObject* fallback) {
  PyObject* module = PyImport_ImportModule("orvane.exceptions");
  PyObject* type = module != nullptr ? PyObject_GetAttrString(module, class_name) : nullptr;
  Py_XDECREF(module);
  if (type == nullptr || !PyExceptionClass_Check(type)) {
    PyErr_Clear();
    Py_XDECREF(type);
    return nb::borrow(fallback);
  }
  return nb::steal(type);
}
}  // namespace

// A store that could not be reached or did not answer is the one error a
// caller may wait out (what it asked may have been done): its own subclass
// of RuntimeError, by the rule the worker keeps results back by.
void runtime_error_from_core(const CoreError& error) {
  if (error.store_unavailable()) {
    nb::object type = exception_class("StoreUnavailable", PyExc_RuntimeError);
    raise(type.ptr(), error.message());
  }
  raise(PyExc_RuntimeError, error.message());
}

void events_config_value_error(const events::EventsConfigError& error) { raise(PyExc_ValueError, error.text()); }

void fault(std::string_view text) { raise(fault_type(), text); }

PyObject* fault_type() { return g_fault_type; }

void register_error_mapping() {
  if (g_fault_type != nullptr) return;
  g_fault_type = PyErr_NewExceptionWithDoc(
      "orvane._orvane.NativeFault",
      "An internal invariant of the native core was broken. Derived from BaseException so that "
      "broad `except Exception` handlers do not hide it.",
      PyExc_BaseException, nullptr);
  if (g_fault_type == nullptr) throw nb::python_error();
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const nb::builtin_exception&) {
      throw;  // nanobind's own mapping (TypeError, IndexError, ...) applies
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(g_fault_type, e.what());
    }
  });
}

}  // namespace orvane::py_queue
