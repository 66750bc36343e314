// Python argument conversions. Thread-safety: interpreter lock held.
#include "python/py_queue/convert.hpp"

#include <limits>

#include "core/records/clock.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/time_convert.hpp"

namespace orvane::py_queue {
namespace {

// Turns Python arguments into C++ values, or raises with a note naming the parameter. Integer
// conversions widen to 64 bits first and then narrow with a range check, while list and dict
// conversions run the scalar ones on their items, so an item's failure carries the parameter's
// name too. The optional forms map None to an empty result and otherwise defer to the required
// form or repeat its steps. The time helpers at the end work on numbers already converted and
// raise plain ValueErrors without the note.
std::string py_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Adds the parameter note to the pending exception and throws it on.
[[noreturn]] void rethrow_noted(const char* name) {
  // Needs a pending exception. Fetching clears the error indicator, which must be clear while
  // add_note runs, and normalizing ensures there is an exception instance to call it on.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + name + "'";
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // Failing to attach the note must not replace the original error, so only the secondary one is
    // dropped.
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
    if (trace != nullptr) PyException_SetTraceback(value, trace);
  }
  // Hands the three fetched references back to the interpreter, so they must not be released here.
  PyErr_Restore(type, value, trace);
  throw nb::python_error();
}

long long to_long_long(nb::handle value, const char* name) {
  // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 3.0 is a TypeError
  // rather than being truncated to 3.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) rethrow_noted(name);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // On overflow the call returns -1 and sets the flag without raising, so the exception has to be
  // made here.
  if (overflow != 0) conversion_error(PyExc_OverflowError, "Python int too large to convert to C long", name);
  // -1 is also a legitimate value; only a pending error tells the two apart.
  if (n == -1 && PyErr_Occurred()) rethrow_noted(name);
  return n;
}

unsigned long long to_unsigned_long_long(nb::handle value, const char* name) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) rethrow_noted(name);
  unsigned long long n = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker equals 2^64 - 1, itself a valid input, hence the second test. Negative ints
  // fail here with Python's own OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_noted(name);
  return n;
}

[[noreturn]] void out_of_range(const char* name) {
  conversion_error(PyExc_OverflowError, "out of range integral type conversion attempted", name);
}

template <class T, class F>
std::optional<T> optional_of(nb::handle value, const char* name, F convert) {
  // None is handled before `convert` runs, so the required converters never need to accept it.
  if (value.is_none()) return std::nullopt;
  return convert(value, name);
}

}  // namespace

void conversion_error(PyObject* type, const std::string& message, const char* name) {
  PyErr_SetString(type, message.c_str());
  rethrow_noted(name);
}

const python::PyJob* to_py_job(nb::handle value, const char* name) {
  python::PyJob* job = nullptr;
  // A None can cast successfully to a null pointer, so the null test is what refuses it. The
  // result points into the Python object and is usable only while the caller keeps that object
  // alive.
  if (!nb::try_cast<python::PyJob*>(value, job) || job == nullptr) {
    conversion_error(PyExc_TypeError, "expected PyJob, got '" + py_type_name(value) + "'", name);
  }
  return job;
}

std::string to_text(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, "expected str, got '" + py_type_name(value) + "'", name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) rethrow_noted(name);  // lone surrogates
  // Built with the explicit size so that embedded NUL characters survive.
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> to_opt_text(nb::handle value, const char* name) {
  return optional_of<std::string>(value, name, to_text);
}

int32_t to_i32(nb::handle value, const char* name) {
  long long n = to_long_long(value, name);
  // 2147483648 fits the 64-bit step and is refused here; a value beyond 64 bits has already failed
  // with a different message.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) out_of_range(name);
  return static_cast<int32_t>(n);
}

int64_t to_i64(nb::handle value, const char* name) { return to_long_long(value, name); }

uint16_t to_u16(nb::handle value, const char* name) {
  unsigned long long n = to_unsigned_long_long(value, name);
  // 65535 passes and 65536 is refused. -1 never gets this far, as the unsigned step rejects it.
  if (n > std::numeric_limits<uint16_t>::max()) out_of_range(name);
  return static_cast<uint16_t>(n);
}

uint32_t to_u32(nb::handle value, const char* name) {
  unsigned long long n = to_unsigned_long_long(value, name);
  if (n > std::numeric_limits<uint32_t>::max()) out_of_range(name);
  return static_cast<uint32_t>(n);
}

uint64_t to_u64(nb::handle value, const char* name) { return to_unsigned_long_long(value, name); }

std::optional<int32_t> to_opt_i32(nb::handle value, const char* name) {
  return optional_of<int32_t>(value, name, to_i32);
}
std::optional<int64_t> to_opt_i64(nb::handle value, const char* name) {
  return optional_of<int64_t>(value, name, to_i64);
}
std::optional<uint32_t> to_opt_u32(nb::handle value, const char* name) {
  return optional_of<uint32_t>(value, name, to_u32);
}
std::optional<uint64_t> to_opt_u64(nb::handle value, const char* name) {
  return optional_of<uint64_t>(value, name, to_u64);
}

double to_f64(nb::handle value, const char* name) {
  // PyFloat_AsDouble takes __float__ and __index__ but never parses text.
  double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) rethrow_noted(name);
  return x;
}

std::optional<double> to_opt_f64(nb::handle value, const char* name) {
  return optional_of<double>(value, name, to_f64);
}

bool to_flag(nb::handle value, const char* name) {
  // Strict by design of the check: 0, 1 and other truthy or falsy objects are refused, so
  // comparing with Py_True is enough afterwards.
  if (!PyBool_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, "expected bool, got '" + py_type_name(value) + "'", name);
  }
  return value.ptr() == Py_True;
}

std::string payload_from_py(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
  }
  // A str is itself a sequence, so it must be refused before the sequence test for the caller to
  // get this clearer message.
  if (PyUnicode_Check(obj)) conversion_error(PyExc_TypeError, "a str cannot be taken as bytes", name);
  if (!PySequence_Check(obj)) {
    conversion_error(PyExc_TypeError, "'" + py_type_name(value) + "' object is not a sequence of bytes", name);
  }
  // Gives back a list or tuple as it is and builds a list from any other sequence. `items` owns
  // the storage that `raw` points into, so it must outlive the loop.
  nb::object items = nb::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!items.is_valid()) rethrow_noted(name);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** raw = PySequence_Fast_ITEMS(items.ptr());
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    long long b = to_long_long(raw[i], name);
    if (b < 0 || b > 255) out_of_range(name);
    // Going through unsigned char keeps the bit pattern where char is signed: 200 is stored as
    // byte 0xC8.
    out.push_back(static_cast<char>(static_cast<unsigned char>(b)));
  }
  return out;
}

std::optional<std::string> opt_payload_from_py(nb::handle value, const char* name) {
  return optional_of<std::string>(value, name, payload_from_py);
}

std::vector<std::string> to_text_list(nb::handle value, const char* name) {
  PyObject* obj = value.ptr();
  // Without this, "abc" would pass as the three strings "a", "b" and "c".
  if (PyUnicode_Check(obj)) conversion_error(PyExc_TypeError, "a str cannot be taken as a list of str", name);
  if (!PySequence_Check(obj)) {
    conversion_error(PyExc_TypeError, "'" + py_type_name(value) + "' object is not a sequence of str", name);
  }
  nb::object items = nb::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!items.is_valid()) rethrow_noted(name);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** raw = PySequence_Fast_ITEMS(items.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_text(raw[i], name));
  return out;
}

std::optional<std::vector<std::string>> to_opt_text_list(nb::handle value, const char* name) {
  return optional_of<std::vector<std::string>>(value, name, to_text_list);
}

std::map<std::string, int64_t> to_text_int_dict(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, "expected dict, got '" + py_type_name(value) + "'", name);
  }
  std::map<std::string, int64_t> out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    // Stricter than to_i64 alone: an object that merely has __index__ is refused. A bool passes,
    // being an int subclass, so True is stored as 1.
    if (!PyLong_Check(item)) {
      conversion_error(PyExc_TypeError, "expected int, got '" + py_type_name(item) + "'", name);
    }
    std::string k = to_text(key, name);
    // The map sorts by key, so the dict's own order is lost; to_opt_text_int_entries keeps it.
    out[std::move(k)] = to_i64(item, name);
  }
  return out;
}

std::optional<std::map<std::string, int64_t>> to_opt_text_int_dict(nb::handle value, const char* name) {
  return optional_of<std::map<std::string, int64_t>>(value, name, to_text_int_dict);
}

std::optional<bool> to_opt_flag(nb::handle value, const char* name) { return optional_of<bool>(value, name, to_flag); }

nb::object to_opt_sequence(nb::handle value, const char* name) {
  if (value.is_none()) return nb::none();
  // Only str is singled out, so a bytes object passes and yields its byte values as ints.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, "expected a sequence, got '" + py_type_name(value) + "'", name);
  }
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!fast.is_valid()) rethrow_noted(name);
  return fast;
}

nb::object to_sequence(nb::handle value, const char* name) {
  // to_opt_sequence would return None for None, so the required form has to refuse it first.
  if (value.is_none()) conversion_error(PyExc_TypeError, "expected a sequence, got 'NoneType'", name);
  return to_opt_sequence(value, name);
}

std::optional<std::vector<std::pair<std::string, int64_t>>> to_opt_text_int_entries(nb::handle value,
                                                                                    const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyDict_Check(value.ptr())) {
    conversion_error(PyExc_TypeError, "expected dict, got '" + py_type_name(value) + "'", name);
  }
  std::vector<std::pair<std::string, int64_t>> out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    std::string k = to_text(key, name);
    // Values need only satisfy to_i64, so objects with __index__ are accepted here, unlike in
    // to_text_int_dict. The key is converted first, so its error wins when both are bad.
    out.emplace_back(std::move(k), to_i64(item, name));
  }
  return out;
}

namespace {
[[noreturn]] void refuse_str_as_vec(const char* name) {
  conversion_error(PyExc_TypeError, "Can't extract `str` to `Vec`", name);
}
}  // namespace

std::optional<std::vector<std::string>> to_opt_text_vec(nb::handle value, const char* name) {
  // Runs ahead of to_opt_text_list, whose own str check would raise a different text. None passes
  // through and gives an empty optional.
  if (PyUnicode_Check(value.ptr())) refuse_str_as_vec(name);
  return to_opt_text_list(value, name);
}

std::optional<std::vector<double>> to_opt_f64_vec(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) refuse_str_as_vec(name);
  if (PySequence_Check(value.ptr()) == 0) {
    conversion_error(PyExc_TypeError, "'" + py_type_name(value) + "' object cannot be converted to 'Sequence'", name);
  }
  std::vector<double> out;
  // Reads through the iterator protocol rather than a fast sequence. Ints are accepted as well as
  // floats, and one bad item fails the whole list.
  for (nb::handle item : nb::iter(value)) out.push_back(to_f64(item, name));
  return out;
}

int64_t deadline_from_seconds(const char* name, double seconds, int64_t now_ms) {
  auto ms = deadline_ms(name, seconds, now_ms);
  // The error text comes from the time helper, which is given `name` for it, so no note is added.
  if (!ms) value_error(ms.error());
  return *ms;
}

int64_t ms_from_seconds(const char* name, int64_t seconds) {
  auto ms = seconds_to_ms(name, seconds);
  if (!ms) value_error(ms.error());
  return *ms;
}

// Accepts a negative `seconds`, unlike cutoff_for_age, and uses the caller's clock reading so that
// one call can share a single "now".
int64_t cutoff_from_seconds(int64_t seconds, int64_t now_ms) { return cutoff_ms(seconds, now_ms); }

int64_t cutoff_for_age(int64_t seconds) {
  // Zero is allowed. The check comes before the clock is read, so a refused call computes no
  // cutoff.
  if (seconds < 0) value_error("older_than_seconds must be non-negative");
  return cutoff_ms(seconds, now_ms());
}

}  // namespace orvane::py_queue
