// task_outcome: see task_outcome.hpp. Each rule's Python lookups happen at
// use, so a package that lacks one simply falls through to the next rule.
#include "python/py_worker/task_outcome.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

namespace {

constexpr std::string_view kTarget = "_orvane::py_worker";

// Expects a str object. The explicit size keeps text with embedded NUL characters whole. A str
// with no UTF-8 form, such as one holding a lone surrogate, gives an empty string with the Python
// error cleared, so callers can't tell it from empty text.
std::string text_of(PyObject* o) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &size);
  if (!p) {
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<size_t>(size));
}

// An empty result means "not a sleep", and task_outcome then tries the cancellation rule. A
// StepSleepSignal whose wake_at is 2.5 or missing therefore ends up as an ordinary failure unless
// it is also a cancellation.
std::optional<int64_t> sleep_wake_at(nb::handle type, nb::handle value) {
  try {
    nb::object signal = nb::module_::import_("orvane.steps.errors").attr("StepSleepSignal");
    const int sub = PyObject_IsSubclass(type.ptr(), signal.ptr());
    if (sub < 0) PyErr_Clear();
    if (sub != 1 || !nb::hasattr(value, "wake_at")) return std::nullopt;
    nb::object wake = value.attr("wake_at");
    // Any integer (through __index__); a float or a text is no wake time.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(wake.ptr(), &overflow);
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
    // Overflow is reported through the flag alone, without an exception.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// If the class can't be imported the answer is false, and the exception goes on to be recorded as
// a failure.
bool is_cancellation(nb::handle type) {
  try {
    nb::object cancelled = nb::module_::import_("orvane.exceptions").attr("TaskCancelledError");
    const int sub = PyObject_IsSubclass(type.ptr(), cancelled.ptr());
    if (sub < 0) PyErr_Clear();
    return sub == 1;
  } catch (const std::exception&) {
    PyErr_Clear();
    return false;
  }
}

// Tries three sources in turn: the package's own encoder, the standard traceback text, then the
// bare "type: message" line. A source that raises or returns the wrong type hands over to the
// next.
std::string error_text(nb::handle type, nb::handle value, nb::handle tb) {
  try {
    nb::object text = nb::module_::import_("orvane.task_errors").attr("encode_from_parts")(type, value, tb);
    if (PyUnicode_Check(text.ptr())) return text_of(text.ptr());
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  try {
    nb::object lines = nb::module_::import_("traceback").attr("format_exception")(type, value, tb);
    // A str passes the sequence check as well, so it has to be excluded by name.
    if (PySequence_Check(lines.ptr()) && !PyUnicode_Check(lines.ptr())) {
      std::string out;
      bool all_str = true;
      for (nb::handle line : nb::iter(lines)) {
        // One item that is not a str discards the lines gathered so far; a partial traceback is
        // never returned.
        if (!PyUnicode_Check(line.ptr())) {
          all_str = false;
          break;
        }
        out += text_of(line.ptr());
      }
      if (all_str) return out;
    }
  } catch (const std::exception&) {
    PyErr_Clear();
  }
  return exception_text(type, value);
}

// An item that is not a class matches nothing.
bool subclass_of(PyObject* type, PyObject* item) {
  const int r = PyObject_IsSubclass(type, item);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// True when `type` derives from an item of `list`; the list is copied first,
// since a subclass hook may run Python code that changes it.
bool matches_any(PyObject* type, PyObject* list) {
  // The slice owns references to its items, so the borrowed pointers read in the loop stay valid
  // even if a hook empties the original list.
  nb::object items = nb::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
  if (!items.is_valid()) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    if (subclass_of(type, PyList_GET_ITEM(items.ptr(), i))) return true;
  }
  return false;
}

// The exception's own verdict: a bool or a numpy boolean; an int 1 is none.
std::optional<bool> explicit_verdict(nb::handle value) {
  PyObject* raw = PyObject_GetAttrString(value.ptr(), "orvane_should_retry");
  if (!raw) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object flag = nb::steal(raw);
  if (PyBool_Check(raw)) return raw == Py_True;
  // Compared by type name, which recognises numpy's boolean under either spelling without
  // importing numpy.
  const std::string_view type_name = Py_TYPE(raw)->tp_name;
  if (type_name != "numpy.bool_" && type_name != "numpy.bool") return std::nullopt;
  const int truth = PyObject_IsTrue(raw);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// A borrowed item of `dict`, or null (a lookup error is cleared).
PyObject* item_of(PyObject* dict, const char* key) {
  PyObject* item = PyDict_GetItemString(dict, key);
  if (!item) PyErr_Clear();
  return item;
}

// The exception's own verdict comes first, then dont_retry_on, then retry_on, and with no rule the
// answer is to retry. For example, a ValueError with dont_retry_on [Exception] and retry_on
// [ValueError] is not retried, because the exclusion is checked first.
bool retry_verdict(nb::handle type, nb::handle value, nb::handle filters, const std::string& task) {
  if (auto verdict = explicit_verdict(value)) return *verdict;
  if (!PyDict_Check(filters.ptr())) return true;
  // A name that is not valid UTF-8 can have no entry.
  nb::object key = nb::steal(PyUnicode_FromStringAndSize(task.data(), static_cast<Py_ssize_t>(task.size())));
  PyObject* entry = key.is_valid() ? PyDict_GetItemWithError(filters.ptr(), key.ptr()) : nullptr;
  if (!entry) {
    PyErr_Clear();
    return true;
  }
  // The lookup gave a borrowed reference, and a subclass hook run by matches_any could remove the
  // entry from the table; this keeps it alive until the verdict is reached.
  nb::object held = nb::borrow(entry);
  if (!PyDict_Check(entry)) return true;
  PyObject* dont = item_of(entry, "dont_retry_on");
  if (dont && PyList_Check(dont) && matches_any(type.ptr(), dont)) return false;
  // Looked up only after the first match has finished, since that match may run Python code that
  // changes the entry and would leave an earlier borrowed pointer stale.
  PyObject* only = item_of(entry, "retry_on");
  // A non-empty retry_on is an allow list: whatever it doesn't match is not retried. An empty one
  // restricts nothing.
  if (only && PyList_Check(only) && PyList_GET_SIZE(only) > 0) return matches_any(type.ptr(), only);
  return true;
}

}  // namespace

// The name stays "Exception" when the type has no __qualname__ or it is not a str.
// ValueError("bad") gives "ValueError: bad".
std::string exception_text(nb::handle type, nb::handle value) {
  std::string name = "Exception";
  if (PyObject* q = PyObject_GetAttrString(type.ptr(), "__qualname__")) {
    if (PyUnicode_Check(q)) name = text_of(q);
    Py_DECREF(q);
  } else {
    PyErr_Clear();
  }
  // This runs the exception's own __str__, which may itself raise.
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  std::string message = text_of(s);
  Py_DECREF(s);
  return name + ": " + message;
}

scheduler::JobResult result_failure(nb::python_error& err, nb::handle result, const Job& job, int64_t wall_ns) {
  // The package words it for every pool; the same words here should it fail.
  std::string text;
  try {
    nb::object f = nb::module_::import_("orvane.task_errors").attr("result_error_text");
    nb::object out = f(nb::str(job.task_name.data(), job.task_name.size()), result, err.value());
    if (PyUnicode_Check(out.ptr())) text = text_of(out.ptr());
  } catch (nb::python_error&) {
  }
  // Empty covers a helper that raised, one that returned something other than a str, and one whose
  // text was empty or not encodable.
  if (text.empty()) {
    text = fmt::format("serialization error: the result of task '{}' (a {}) cannot be stored: {}", job.task_name,
                       Py_TYPE(result.ptr())->tp_name, exception_text(err.type(), err.value()));
  }
  // Logged before the return statement, which moves the text away.
  ORVANE_LOG_ERROR(kTarget, "[orvane] Task {}[{}] failed: {}", job.task_name, job.id, text);
  return {scheduler::JobFailure{job.id, std::move(text), job.task_name, wall_ns, job.retry_count, job.max_retries,
                                false, false}};
}

// The order of the rules matters: sleep is tested before cancellation, and only what is neither
// gets an error text and a retry verdict.
scheduler::JobResult task_outcome(nb::python_error& err, nb::handle filters, const Job& job, int64_t wall_ns) {
  nb::handle type = err.type();
  nb::handle value = err.value();
  // An exception may carry no traceback; the Python formatters are then given None rather than a
  // null handle.
  nb::object tb = err.traceback() ? nb::borrow(err.traceback()) : nb::none();
  // Tests whether a wake time is present, not its value, so a wake_at of 0 still counts as a
  // sleep.
  if (auto wake_at = sleep_wake_at(type, value)) {
    ORVANE_LOG_INFO(kTarget, "[orvane] Task {}[{}] sleeping until {}", job.task_name, job.id, *wake_at);
    return {scheduler::JobSlept{job.id, job.task_name, *wake_at, wall_ns}};
  }
  if (is_cancellation(type)) return {scheduler::JobCancelled{job.id, job.task_name, wall_ns}};
  std::string text = error_text(type, value, tb);
  const bool retry = retry_verdict(type, value, filters, job.task_name);
  ORVANE_LOG_ERROR(kTarget, "[orvane] Task {}[{}] failed: {}", job.task_name, job.id, text);
  // The retry flag reflects only the exception and the filters; the retry count and limit travel
  // beside it without being compared here.
  return {scheduler::JobFailure{job.id, std::move(text), job.task_name, wall_ns, job.retry_count, job.max_retries,
                                retry, false}};
}

}  // namespace orvane::python::py_worker
