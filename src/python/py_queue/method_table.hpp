// Declarative method tables. A method is declared once, as its name, its
// parameters (name, conversion kind, default; a failing conversion's "while
// processing" note quotes the name) and its description; from that one
// declaration come the text
// signature in the docstring (which `inspect.signature` reads), the binding
// of positional and keyword arguments, and the conversions, run in signature
// order before the body sees typed values:
//
//   nb::object get_job(PyQueue& q, std::string job_id);
//   def_method<&get_job>(cls, "get_job", params(arg<kind::Text>("job_id")), "Get a job by ID.");
//
// The body's parameters must be the declared kinds' types, in order (checked
// at compile time). A constructor declares fields of an options record
// instead, whose defaults are the record's own member initialisers.
//
// Every entry runs through one trampoline: bind, convert, run, convert the
// result, and turn anything that escaped into the Python error state.
// Thread-safety: registration in the exec step; calls with the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/py_queue/arg_binder.hpp"
#include "python/py_queue/kinds.hpp"

namespace orvane::py_queue {

// ---- Defaults as Python values ----------------------------------------------

struct NoneValue {};
inline constexpr NoneValue kNone{};

nb::object py_value(NoneValue);
nb::object py_value(const char* text);
nb::object py_value(const std::string& text);
nb::object py_value(bool flag);
nb::object py_value(double x);
template <std::integral I>
  requires(!std::same_as<I, bool>)
nb::object py_value(I n) {
  return nb::int_(n);
}
template <class T>
nb::object py_value(const std::optional<T>& value) {
  if constexpr (requires(const T& v) { py_value(v); }) {
    if (value) return py_value(*value);
  } else if (value) {
    fault("a default of this type must be None");
  }
  return nb::none();
}

// ---- Declarations -------------------------------------------------------------

// A parameter passed to the body as the value its kind converts to.
template <class K>
struct Arg {
  using kind = K;
  Param param;
};

template <class K>
Arg<K> arg(const char* name) {
  return {Param{name, name, nb::object()}};
}
template <class K, class D>
Arg<K> arg(const char* name, const D& default_value) {
  return {Param{name, name, py_value(default_value)}};
}

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

// A parameter stored into a member of an options record; its default is the
// member's initialiser, unless the field is required.
template <class K, auto Member>
struct Field {
  using kind = K;
  using record = typename member_of<decltype(Member)>::record;
  static constexpr auto member = Member;
  Param param;

  Field required() const {
    Field f = *this;
    f.param.default_value = nb::object();
    return f;
  }
  // The default as the signature line writes it, where that is not its repr().
  Field shown_as(const char* text) const {
    Field f = *this;
    f.param.shown = text;
    return f;
  }
  // The attribute's docstring, for records whose fields are also attributes.
  Field doc(const char* text) const {
    Field f = *this;
    f.attribute_doc = text;
    return f;
  }
  const char* attribute_doc = nullptr;
};

template <class K, auto Member>
Field<K, Member> field(const char* name) {
  using M = member_of<decltype(Member)>;
  static_assert(std::is_same_v<typename M::type, typename K::type>, "a field's kind converts to the member's own type");
  return {Param{name, name, py_value(typename M::record{}.*Member)}};
}

template <class... A>
std::tuple<A...> params(A... declared) {
  return std::tuple<A...>{std::move(declared)...};
}

// ---- Entry points ---------------------------------------------------------------

// The text-signature line: the name, then each parameter with its default.
std::string text_signature(const Signature& sig, bool with_self);

// Adds one method definition to the class object (leaks the definition, as
// the type lives for the whole process).
void add_method_def(nb::handle cls, const char* name, PyCFunction fn, int flags, const std::string& doc);

// The native record of `self`; refuses an instance whose constructor never ran.
template <class T>
T& record_of(PyObject* self) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "the object was never initialised");
    throw nb::python_error();
  }
  return *nb::inst_ptr<T>(self);
}

template <class F>
struct body_traits;
template <class Self, class... P>
struct body_traits<nb::object (*)(Self&, P...)> {
  using self = Self;
  using params = std::tuple<std::remove_cvref_t<P>...>;
};

// Set once when the method is registered.
template <auto Body>
inline const Signature* g_signature = nullptr;

namespace detail {

template <auto Body, class... K, size_t... I>
nb::object call_body(typename body_traits<decltype(Body)>::self& self, const Signature& sig,
                     std::span<const nb::handle> bound, std::index_sequence<I...>) {
  // A braced initialiser runs the conversions left to right, so the first
  // failing argument in signature order is the one reported.
  std::tuple<typename K::type...> values{K::convert(bound[I], sig.params[I].label)...};
  return Body(self, std::move(std::get<I>(values))...);
}

template <auto Body, class... K>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Self = typename body_traits<decltype(Body)>::self;
  try {
    const Signature& sig = *g_signature<Body>;
    std::array<nb::handle, sizeof...(K)> bound;
    bind_arguments(sig, args, nargs, kwnames, bound);
    return call_body<Body, K...>(record_of<Self>(self), sig, bound, std::index_sequence_for<K...>{}).release().ptr();
  } catch (...) {
    return fail_from_current_exception();
  }
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  using Self = typename body_traits<decltype(Body)>::self;
  try {
    return Body(record_of<Self>(self)).release().ptr();
  } catch (...) {
    return fail_from_current_exception();
  }
}

template <class... D>
Signature signature_of(const char* name, const std::tuple<D...>& declared) {
  Signature sig{name, {}};
  std::apply([&](const auto&... d) { (sig.params.push_back(d.param), ...); }, declared);
  return sig;
}

}  // namespace detail

// Registers `Body` as the method `name`: no-arguments when nothing is declared,
// else positional-or-keyword (vectorcall).
template <auto Body, class... K>
void def_method(nb::handle cls, const char* name, std::tuple<Arg<K>...> declared, const char* doc) {
  static_assert(std::is_same_v<typename body_traits<decltype(Body)>::params, std::tuple<typename K::type...>>,
                "the body takes the converted values of its declared parameters, in order");
  auto* sig = new Signature(detail::signature_of(name, declared));
  g_signature<Body> = sig;
  const std::string full_doc = text_signature(*sig, true) + "\n--\n\n" + doc;
  if constexpr (sizeof...(K) == 0) {
    add_method_def(cls, name, &detail::noargs_entry<Body>, METH_NOARGS, full_doc);
  } else {
    add_method_def(cls, name,
                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<Body, K...>)),
                   METH_FASTCALL | METH_KEYWORDS, full_doc);
  }
}
template <auto Body>
void def_method(nb::handle cls, const char* name, const char* doc) {
  def_method<Body>(cls, name, std::tuple<>{}, doc);
}

// ---- Constructors -----------------------------------------------------------------

// The options record filled from bound arguments, each field converted in
// signature order (a comma fold runs left to right).
template <class Record, class... F>
Record fill_record(const Signature& sig, std::span<const nb::handle> bound) {
  Record record{};
  size_t i = 0;
  ((record.*F::member = F::kind::convert(bound[i], sig.params[i].label), ++i), ...);
  return record;
}

// A constructor declared as the fields of its options record. The class
// docstring must exist before the class does, so the declaration comes first:
//
//   static const auto ctor = constructor("PyQueue", params(field<...>(...), ...));
//   nb::class_<PyQueue> cls(m, "PyQueue", nb::is_final(), ctor.class_doc(text));
//   ctor.install_init<&PyQueue::open>(cls, ...);
template <class... F>
class Constructor {
 public:
  using Record = typename std::tuple_element_t<0, std::tuple<F...>>::record;
  static_assert((std::is_same_v<typename F::record, Record> && ...), "every field belongs to one record");

  Constructor(const char* name, std::tuple<F...> fields) : fields_(std::move(fields)) {
    auto* sig = new Signature(detail::signature_of(name, fields_));
    g_sig = sig;
    doc_storage_ = new std::string();
  }

  // "Name(params)", "--", a blank line and the description. Kept for the
  // process's lifetime, as the type object points at it.
  const char* class_doc(const char* description) const {
    *doc_storage_ = text_signature(*g_sig, false) + "\n--\n\n" + description;
    return doc_storage_->c_str();
  }

  // Construction by `__init__` from the options record: `Make` checks the
  // options and builds the native record in the allocated instance. `__init__`
  // on a live object raises TypeError with `reinit_text`.
  template <auto Make>
  void install_init(nb::handle cls, const char* init_description, const char* reinit_text) const {
    g_reinit_text = reinit_text;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Allocation of an unready instance; __init__ builds the record. nanobind's
    // own __new__ would refuse, as the class has no nanobind constructor.
    if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
    type->tp_new = [](PyTypeObject* t, PyObject*, PyObject*) -> PyObject* {
      try {
        return nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(t))).release().ptr();
      } catch (...) {
        return fail_from_current_exception();
      }
    };
    // The ordinary type call (tp_new, then our __init__) rather than
    // nanobind's fast path, which would look for a nanobind __init__.
    type->tp_vectorcall = nullptr;
    PyType_Modified(type);
    add_method_def(cls, "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_entry<Make>)),
                   METH_FASTCALL | METH_KEYWORDS,
                   "__init__" + text_signature(*g_sig, true).substr(std::string(g_sig->method).size()) + "\n--\n\n" +
                       init_description);
  }

  // Construction in tp_new, for a plain record that is the native object
  // itself: the object is complete the moment it exists.
  void install_new(nb::handle cls) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) PyDict_DelItemString(type->tp_dict, "__new__");
    type->tp_new = &new_entry;
    // nanobind's inherited tp_init would refuse the call for want of a
    // nanobind constructor.
    type->tp_init = [](PyObject*, PyObject*, PyObject*) -> int { return 0; };
    type->tp_vectorcall = nullptr;
    PyType_Modified(type);
  }

  // A property per field that reads the member and converts an assigned
  // value the way the constructor converts that argument.
  void install_attributes(nb::handle cls) const {
    size_t i = 0;
    std::apply([&](const auto&... f) { (add_attribute(cls, f, g_sig->params[i++]), ...); }, fields_);
  }

 private:
  static inline const Signature* g_sig = nullptr;
  static inline const char* g_reinit_text = nullptr;

  template <auto Make>
  static PyObject* init_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = std::invoke_result_t<decltype(Make), Record>;
    try {
      if (nb::inst_ready(self)) {
        PyErr_SetString(PyExc_TypeError, g_reinit_text);
        return nullptr;
      }
      std::array<nb::handle, sizeof...(F)> bound;
      bind_arguments(*g_sig, args, nargs, kwnames, bound);
      new (nb::inst_ptr<T>(self)) T(Make(fill_record<Record, F...>(*g_sig, bound)));
      nb::inst_mark_ready(self);
      Py_RETURN_NONE;
    } catch (...) {
      return fail_from_current_exception();
    }
  }

  // tp_new receives a tuple and a dict; the binder takes the vectorcall form.
  static PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
      std::array<nb::handle, sizeof...(F)> bound;
      bind_tuple_arguments(*g_sig, args, kwargs, bound);
      Record record = fill_record<Record, F...>(*g_sig, bound);
      nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
      new (nb::inst_ptr<Record>(self)) Record(std::move(record));
      nb::inst_mark_ready(self);
      return self.release().ptr();
    } catch (...) {
      return fail_from_current_exception();
    }
  }

  template <class K, auto Member>
  static void add_attribute(nb::handle cls, const Field<K, Member>& f, const Param& param) {
    const char* label = param.label;
    auto get = [](const Record& r) { return r.*Member; };
    // Converted before the assignment, so a refused value leaves the old one.
    auto set = [label](Record& r, nb::handle value) { r.*Member = K::convert(value, label); };
    // A plain property over two bound functions: the setter must take None,
    // which nanobind's own property setters refuse before any conversion.
    nb::object getter = nb::cpp_function(get, nb::is_method());
    nb::object setter = nb::cpp_function(set, nb::is_method(), nb::arg("value").none());
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::object doc = f.attribute_doc != nullptr ? nb::object(nb::str(f.attribute_doc)) : nb::none();
    nb::setattr(cls, param.name, property(getter, setter, nb::none(), doc));
  }

  std::tuple<F...> fields_;
  std::string* doc_storage_;
};

template <class... F>
Constructor<F...> constructor(const char* name, std::tuple<F...> fields) {
  return Constructor<F...>(name, std::move(fields));
}

}  // namespace orvane::py_queue
