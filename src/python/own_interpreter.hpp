// The interpreter prefork children run when ORVANE_PYTHON names none: this
// process's own (`sys.executable`), so that a service started as
// `.venv/bin/python main.py` gets children of that environment rather than
// whatever `python` comes first on PATH.
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace orvane::python {

// "python" when the interpreter does not know its own path (embedded).
inline std::string own_interpreter() {
  namespace nb = nanobind;
  nb::object executable = nb::module_::import_("sys").attr("executable");
  if (!nb::isinstance<nb::str>(executable)) return "python";
  std::string path = nb::cast<std::string>(executable);
  return path.empty() ? std::string("python") : path;
}

}  // namespace orvane::python
