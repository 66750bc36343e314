// Method definitions added to bound classes. Thread-safety: exec step only.
#include "python/py_queue/method_table.hpp"

namespace orvane::py_queue {

std::string text_signature(const Params& params, bool with_self) {
  std::string out = std::string(params.method) + "(";
  bool first = true;
  if (with_self) {
    out += "$self";
    first = false;
  }
  for (size_t i = 0; i < params.names.size(); ++i) {
    if (!first) out += ", ";
    first = false;
    out += params.names[i];
    if (params.defaults[i].is_valid()) {
      out += "=";
      out += nb::repr(params.defaults[i]).c_str();
    }
  }
  return out + ")";
}

void add_method_def(nb::handle cls, const char* name, PyCFunction fn, int flags, const std::string& doc) {
  auto* doc_copy = new std::string(doc);
  auto* def = new PyMethodDef{name, fn, flags, doc_copy->c_str()};
  nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid()) throw nb::python_error();
  if (PyObject_SetAttrString(cls.ptr(), name, descr.ptr()) != 0) throw nb::python_error();
}

}  // namespace orvane::py_queue
