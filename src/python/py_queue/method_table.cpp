// Method definitions added to bound classes. Thread-safety: exec step only.
#include "python/py_queue/method_table.hpp"

namespace orvane::py_queue {
namespace {

// A default as written in the signature line: plain strings in double quotes
// (the documented form), anything else as its repr(). Both parse the same
// when `inspect` reads the line back.
std::string default_text(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    std::string text = nb::str(value).c_str();
    bool plain = true;
    for (unsigned char c : text) {
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) plain = false;
    }
    if (plain) return "\"" + text + "\"";
  }
  return nb::repr(value).c_str();
}

}  // namespace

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
      out += default_text(params.defaults[i]);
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
