// Start-up of orvane._orvane: one exec step adds every name in a fixed order,
// appending each to `__all__` before setting it. Thread-safety: runs once per
// import with the interpreter lock held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/job_id.hpp"
#include "core/worker/frame_error.hpp"
#include "core/worker/messages.hpp"
#include "python/log_bridge.hpp"
#include "python/long_wait_hooks.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/arg_binder.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/workflow_ops/facts.hpp"
#include "python/sdk.hpp"
#include "workflows/states.hpp"

namespace nb = nanobind;

namespace orvane::python {
namespace {

nb::list reserved_setting_prefixes() {
  nb::list out;
  for (const char* prefix : {"auth:", "contract:", "middleware:disabled:", "quota:", "retention:", "orvane.webhooks",
                             "webhook:", "webhooks:"}) {
    out.append(nb::str(prefix));
  }
  return out;
}

// The stored names of one of the workflow engine's status sets, for the
// Python tracker, which decides over the same sets as the engine.
template <class Set>
nb::frozenset status_names(const Set& statuses) {
  nb::set names;
  for (const auto s : statuses) names.add(nb::str(std::string(workflows::as_str(s)).c_str()));
  return nb::frozenset(names);
}

// Diagnostic hook, deliberately left out of `__all__`: lets tests (and people
// checking a logging set-up) push a native record through the facade.
void emit_log_record(nb::handle level, nb::handle target, nb::handle message) {
  std::string word = py_queue::to_text(level, "level");
  log::Level lvl = log::Level::Off;
  if (word == "error")
    lvl = log::Level::Error;
  else if (word == "warn")
    lvl = log::Level::Warn;
  else if (word == "info")
    lvl = log::Level::Info;
  else if (word == "debug")
    lvl = log::Level::Debug;
  else if (word == "trace")
    lvl = log::Level::Trace;
  else
    py_queue::value_error("unknown log level '" + word + "'");
  std::string t = py_queue::to_text(target, "target");
  std::string m = py_queue::to_text(message, "message");
  log::emit(lvl, t, m, __FILE__, static_cast<uint32_t>(__LINE__));
}

// Diagnostic hook, left out of `__all__` like the one above: makes `count` job
// ids with the interpreter lock released, as the native threads of a run do,
// so tests can have threads make ids while another forks.
nb::list new_job_ids(nb::handle count) {
  const uint64_t n = py_queue::to_u64(count, "count");
  if (n > 1000000) py_queue::value_error("count must be at most 1000000");
  std::vector<std::string> ids;
  {
    nb::gil_scoped_release released;
    ids.reserve(n);
    for (uint64_t i = 0; i < n; ++i) ids.push_back(new_job_id());
  }
  nb::list out;
  for (const auto& id : ids) out.append(nb::str(id.data(), id.size()));
  return out;
}

PyObject* init_rust_logging_entry(PyObject* /*module*/, PyObject* /*unused*/) {
  try {
    install_log_bridge();
    Py_RETURN_NONE;
  } catch (...) {
    return py_queue::fail_from_current_exception();
  }
}

PyObject* reserved_setting_prefixes_entry(PyObject* /*module*/, PyObject* /*unused*/) {
  try {
    return reserved_setting_prefixes().release().ptr();
  } catch (...) {
    return py_queue::fail_from_current_exception();
  }
}

// Plain method definitions rather than nanobind functions, so the docstring
// carries a text signature `inspect.signature` can read.
PyMethodDef g_init_rust_logging_def{
    "_init_rust_logging", &init_rust_logging_entry, METH_NOARGS,
    "_init_rust_logging()\n--\n\n"
    "Activate the bridge of native log records into Python logging.\n\n"
    "Called explicitly from orvane.log_config.configure() rather than at import, so that an "
    "import that happens while a connection pool holds the interpreter lock on retries does "
    "not run the bridge's flush path."};

PyMethodDef g_reserved_setting_prefixes_def{
    "reserved_setting_prefixes", &reserved_setting_prefixes_entry, METH_NOARGS,
    "reserved_setting_prefixes()\n--\n\n"
    "The settings-key prefixes that the dashboard's generic key-value surface must hide, "
    "sourced from the core so that every shell hides the same keys."};

void add_function(nb::module_& m, PyMethodDef& def) {
  nb::object fn = nb::steal(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
  if (!fn.is_valid()) throw nb::python_error();
  add_object(m, def.ml_name, fn);
}

}  // namespace

void add_name(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) {
    PyErr_Clear();
    py_queue::fault("could not append __name__ to __all__");
  }
}

void add_object(nb::module_& m, const char* name, nb::handle value) {
  add_name(m, name);
  m.attr(name) = value;
}

void qualify_type_name(nb::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Never freed: the type object lives as long as the process.
  type->tp_name = (new std::string(std::string(kModuleName) + "." + type->tp_name))->c_str();
}

}  // namespace orvane::python

NB_MODULE(_orvane, m) {
  using namespace orvane::python;
  orvane::py_queue::register_error_mapping();
  install_long_wait_hooks();
  if (PyModule_SetDocString(m.ptr(), "") != 0) throw nb::python_error();

  add_function(m, g_init_rust_logging_def);
  add_function(m, g_reserved_setting_prefixes_def);
  add_object(m, "WORKER_PROTOCOL_VERSION", nb::int_(orvane::wire::WORKER_PROTOCOL_VERSION));
  add_object(m, "CAP_STEPS", nb::str(orvane::wire::CAP_STEPS.data(), orvane::wire::CAP_STEPS.size()));
  add_object(m, "CAP_LEASE", nb::str(orvane::wire::CAP_LEASE.data(), orvane::wire::CAP_LEASE.size()));
  // The prefork child (python -m orvane.prefork) greets and frames with
  // these, so that it cannot drift from the pool it speaks to; outside
  // `__all__` like the tracker's names below.
  m.attr("SDK") = nb::str(kSdkName.data(), kSdkName.size());
  m.attr("SDK_VERSION") = nb::str(kSdkVersion.data(), kSdkVersion.size());
  m.attr("FRAME_MAX_HEADER_BYTES") = nb::int_(orvane::wire::kMaxHeaderBytes);
  m.attr("FRAME_MAX_PAYLOAD_BYTES") = nb::int_(orvane::wire::kMaxPayloadBytes);

  register_classes_first(m);

  m.def("_emit_log_record", &emit_log_record, nb::arg("level"), nb::arg("target"), nb::arg("message"),
        "Emit one native log record (level: error, warn, info, debug or trace).");
  m.def("_new_job_ids", &new_job_ids, nb::arg("count"),
        "Make `count` job ids, in generation order, with the interpreter lock released.");
  // The package's own tracker reads these; like the hooks above they stay
  // out of `__all__`, whose names and order are fixed.
  m.attr("WORKFLOW_CLOSED_NODE_STATUSES") = status_names(orvane::workflows::kClosedNodeStatuses);
  m.attr("WORKFLOW_SETTLED_NODE_STATUSES") = status_names(orvane::workflows::kSettledNodeStatuses);
  m.attr("WORKFLOW_UNSTARTED_NODE_STATUSES") = status_names(orvane::workflows::kUnstartedNodeStatuses);
  m.attr("WORKFLOW_TERMINAL_RUN_STATES") = status_names(orvane::workflows::kTerminalRunStates);
  m.attr("WORKFLOW_OPEN_RUN_STATES") = status_names(orvane::workflows::kOpenRunStates);
  // How the error of a job the store took out for its dependency's end
  // begins: the tracker skips such a step rather than fail it, so it must
  // match what the store writes, not a copy of it.
  orvane::py_queue::workflow_ops::register_workflow_facts(m);
  m.attr("DEPENDENCY_TAKEN_OUT_REASONS") = nb::make_tuple(
      nb::str(orvane::storage::kReasonDependencyFailed.data(), orvane::storage::kReasonDependencyFailed.size()),
      nb::str(orvane::storage::kReasonDependencyCancelled.data(), orvane::storage::kReasonDependencyCancelled.size()));
  // How a job refused for its dependency's end (or absence) reads: the
  // tracker takes out a compensation whose predecessor ended before it was
  // made, as the cascade would have.
  m.attr("DEPENDENCY_REFUSED") = orvane::dependency_refused().message();
}
