// The refusal kinds' classes. Thread-safety: interpreter lock held.
#include "python/py_queue/workflow_ops/refusals.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <string>
#include <utility>

#include "python/py_queue/errors.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

namespace nb = nanobind;
using workflows::RefusalKind;

// Every kind once, in the enumeration's order (checked below), so a kind
// added without its class fails to compile rather than reaching Python as a
// plain ValueError.
constexpr std::array<std::pair<RefusalKind, const char*>, workflows::kRefusalKindCount> kClasses = {{
    {RefusalKind::RunClosed, "WorkflowRunClosed"},
    {RefusalKind::AlreadyExpanded, "FanOutAlreadyExpanded"},
    {RefusalKind::NodeHasJob, "WorkflowNodeHasJob"},
    {RefusalKind::NodeNotFound, "WorkflowNodeNotFound"},
    {RefusalKind::NotAGate, "NotAGate"},
    {RefusalKind::GateNotWaiting, "GateNotWaiting"},
    {RefusalKind::GateDecided, "GateAlreadyDecided"},
    {RefusalKind::Value, nullptr},
}};

constexpr bool in_order() {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (static_cast<size_t>(kClasses[i].first) != i) return false;
  }
  return true;
}
static_assert(in_order(), "kClasses lists every refusal kind once, in order");

[[noreturn]] void raise_as(PyObject* type, std::string_view text) {
  PyErr_SetObject(type, nb::str(text.data(), text.size()).ptr());
  throw nb::python_error();
}

}  // namespace

const char* refusal_class_name(RefusalKind kind) { return kClasses[static_cast<size_t>(kind)].second; }

// Only an interpreter that cannot import the package's exceptions any more
// (one shutting down) gets a plain ValueError for a kind with a class; a
// class missing from an importable module is a broken build, and says so.
void raise_refusal(const workflows::Refusal& refusal) {
  if (refusal.core) runtime_error_from_core(*refusal.core);
  const char* name = refusal_class_name(refusal.kind);
  if (name == nullptr) value_error(refusal.text);
  nb::object module = nb::steal(PyImport_ImportModule("orvane.exceptions"));
  if (!module.is_valid()) {
    PyErr_Clear();
    value_error(refusal.text);
  }
  nb::object type = nb::steal(PyObject_GetAttrString(module.ptr(), name));
  if (!type.is_valid() || !PyExceptionClass_Check(type.ptr())) {
    PyErr_Clear();
    fault(std::string("orvane.exceptions has no exception class ") + name);
  }
  raise_as(type.ptr(), refusal.text);
}

}  // namespace orvane::py_queue::workflow_ops
