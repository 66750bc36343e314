// Step errors into Python. Interpreter lock held.
#include "python/steps/step_errors.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace nb = nanobind;

namespace orvane::python::steps {
namespace {

struct StepClass {
  const char* name;
  bool should_retry;
};

// The classification is the core error's own; this only names its classes.
StepClass class_of(const CoreError& e) {
  switch (e.step_failure_class()) {
    case StepFailureClass::Permanent:
      return {"StepError", false};
    case StepFailureClass::Superseded:
      return {"StepSupersededError", false};
    case StepFailureClass::Diverged:
      return {"StepDivergedError", false};
    case StepFailureClass::Limit:
      return {"StepLimitExceededError", false};
    case StepFailureClass::Temporary:
      break;
  }
  return {"StepUnavailableError", true};
}

}  // namespace

void raise_step_error(const CoreError& error) {
  const std::string message = error.message();
  const StepClass cls = class_of(error);
  try {
    nb::object module = nb::module_::import_("orvane.steps.errors");
    nb::object type = module.attr(cls.name);
    nb::dict kwargs;
    kwargs["should_retry"] = nb::bool_(cls.should_retry);
    PyObject* args = PyTuple_Pack(1, nb::str(message.data(), message.size()).ptr());
    if (!args) throw nb::python_error();
    PyObject* exc = PyObject_Call(type.ptr(), args, kwargs.ptr());
    Py_DECREF(args);
    if (!exc) throw nb::python_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  } catch (nb::python_error&) {
    // The classes are out of reach: the caller still learns what failed.
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
  }
  throw nb::python_error();
}

}  // namespace orvane::python::steps
