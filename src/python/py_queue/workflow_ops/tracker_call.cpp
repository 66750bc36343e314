/*
 * Reaches the package's workflow tracker from native code: one function finds the module, the
 * other calls its decided hook and turns an ordinary Python failure into a log line.
 */
#include "python/py_queue/workflow_ops/tracker_call.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "core/log/log.hpp"

namespace orvane::py_queue::workflow_ops {

namespace nb = nanobind;

namespace {
constexpr std::string_view kTarget = "_orvane::py_queue::workflow_ops";
constexpr const char* kModule = "orvane.workflows.tracker";
}  // namespace

nb::object tracker_module() {
  PyObject* found = PyImport_GetModule(nb::str(kModule).ptr());
  // A None entry in sys.modules is no module, so it falls through to the import, which raises.
  if (found != nullptr && found != Py_None) return nb::steal(found);
  Py_XDECREF(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::module_::import_(kModule);
}

void advance_after_decision(nb::handle native_queue, std::string_view run_id) {
  if (!native_queue.is_valid()) return;
  try {
    tracker_module().attr("decided")(native_queue, nb::str(run_id.data(), run_id.size()));
  } catch (nb::python_error& e) {
    // SystemExit passes through as well, since logging it would swallow a request to exit.
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    ORVANE_LOG_WARN(kTarget, "[orvane] moving workflow run {} on after its decision failed: {}", run_id, e.what());
  }
}

}  // namespace orvane::py_queue::workflow_ops
