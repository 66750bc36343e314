// Start-up of orvane._orvane: one exec step adds every name in a fixed order,
// appending each to `__all__` before setting it. Thread-safety: runs once per
// import with the interpreter lock held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "core/log/log.hpp"
#include "python/log_bridge.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"

namespace nb = nanobind;

namespace orvane::python {
namespace {

nb::list reserved_setting_prefixes() {
  nb::list out;
  for (const char* prefix : {"auth:", "contract:", "middleware:disabled:", "quota:", "retention:",
                             "orvane.webhooks", "webhook:", "webhooks:"}) {
    out.append(nb::str(prefix));
  }
  return out;
}

// Diagnostic hook, deliberately left out of `__all__`: lets tests (and people
// checking a logging set-up) push a native record through the facade.
void emit_log_record(nb::handle level, nb::handle target, nb::handle message) {
  std::string word = py_queue::to_text(level, "level");
  log::Level lvl = log::Level::Off;
  if (word == "error") lvl = log::Level::Error;
  else if (word == "warn") lvl = log::Level::Warn;
  else if (word == "info") lvl = log::Level::Info;
  else if (word == "debug") lvl = log::Level::Debug;
  else if (word == "trace") lvl = log::Level::Trace;
  else py_queue::value_error("unknown log level '" + word + "'");
  std::string t = py_queue::to_text(target, "target");
  std::string m = py_queue::to_text(message, "message");
  log::emit(lvl, t, m, __FILE__, static_cast<uint32_t>(__LINE__));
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

}  // namespace orvane::python

NB_MODULE(_orvane, m) {
  using namespace orvane::python;
  orvane::py_queue::register_error_mapping();

  add_name(m, "_init_rust_logging");
  m.def("_init_rust_logging", &install_log_bridge,
        "Activate the bridge of native log records into Python logging.\n\n"
        "Called explicitly from orvane.log_config.configure() rather than at import, so that an "
        "import that happens while a connection pool holds the interpreter lock on retries does "
        "not run the bridge's flush path.");
  add_name(m, "reserved_setting_prefixes");
  m.def("reserved_setting_prefixes", &reserved_setting_prefixes,
        "The settings-key prefixes that the dashboard's generic key-value surface must hide, "
        "sourced from the core so that every shell hides the same keys.");
  add_object(m, "WORKER_PROTOCOL_VERSION", nb::int_(1));
  add_object(m, "CAP_STEPS", nb::str("steps"));
  add_object(m, "CAP_LEASE", nb::str("lease"));

  register_classes_first(m);

  m.def("_emit_log_record", &emit_log_record, nb::arg("level"), nb::arg("target"), nb::arg("message"),
        "Emit one native log record (level: error, warn, info, debug or trace).");
}
