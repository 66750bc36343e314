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

nb::object py_value(NoneValue) { return nb::none(); }
nb::object py_value(const char* text) { return nb::str(text); }
nb::object py_value(const std::string& text) { return nb::str(text.data(), text.size()); }
nb::object py_value(bool flag) { return nb::bool_(flag); }
nb::object py_value(double x) { return nb::float_(x); }

std::string text_signature(const Signature& sig, bool with_self) {
  std::string out = std::string(sig.method) + "(";
  bool first = true;
  if (with_self) {
    out += "$self";
    first = false;
  }
  for (const Param& p : sig.params) {
    if (!first) out += ", ";
    first = false;
    out += p.name;
    if (p.shown != nullptr) {
      out += "=";
      out += p.shown;
    } else if (p.default_value.is_valid()) {
      out += "=";
      out += default_text(p.default_value);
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
