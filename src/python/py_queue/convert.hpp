// Python argument conversions by declared kind. Every failure keeps its own
// exception type (TypeError, OverflowError, ...) and message and gains the note
// "while processing '<name>'"; the helper then throws nb::python_error.
// Parameters are taken as nb::handle so that nanobind's overload dispatch never
// produces its generic TypeError.
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::python {
struct PyJob;
}

namespace orvane::py_queue {

namespace nb = nanobind;

std::string to_text(nb::handle value, const char* name);
std::optional<std::string> to_opt_text(nb::handle value, const char* name);
int32_t to_i32(nb::handle value, const char* name);
int64_t to_i64(nb::handle value, const char* name);
uint16_t to_u16(nb::handle value, const char* name);
uint32_t to_u32(nb::handle value, const char* name);
uint64_t to_u64(nb::handle value, const char* name);
std::optional<int32_t> to_opt_i32(nb::handle value, const char* name);
std::optional<int64_t> to_opt_i64(nb::handle value, const char* name);
std::optional<uint32_t> to_opt_u32(nb::handle value, const char* name);
std::optional<uint64_t> to_opt_u64(nb::handle value, const char* name);
double to_f64(nb::handle value, const char* name);
std::optional<double> to_opt_f64(nb::handle value, const char* name);
bool to_flag(nb::handle value, const char* name);
// bytes, bytearray, or a sequence of ints 0..255; a str is refused.
std::string payload_from_py(nb::handle value, const char* name);
std::optional<std::string> opt_payload_from_py(nb::handle value, const char* name);
// A PyJob the caller holds (never None).
const python::PyJob* to_py_job(nb::handle value, const char* name);
// Any sequence of str; a str itself is refused.
std::vector<std::string> to_text_list(nb::handle value, const char* name);
std::optional<std::vector<std::string>> to_opt_text_list(nb::handle value, const char* name);
std::map<std::string, int64_t> to_text_int_dict(nb::handle value, const char* name);
std::optional<std::map<std::string, int64_t>> to_opt_text_int_dict(nb::handle value, const char* name);
std::optional<bool> to_opt_flag(nb::handle value, const char* name);
// The argument itself, unconverted, for bodies that judge it later.
inline nb::handle as_object(nb::handle value, const char*) { return value; }
// Any sequence but a str, as a fast sequence for indexed reads; the optional
// form gives None for None.
nb::object to_sequence(nb::handle value, const char* name);
nb::object to_opt_sequence(nb::handle value, const char* name);
// A dict's entries as (str, int) pairs in its iteration order.
std::optional<std::vector<std::pair<std::string, int64_t>>> to_opt_text_int_entries(nb::handle value, const char* name);
// As to_opt_text_list and a list of floats, with the refusal text of a str
// that the worker options have always given.
std::optional<std::vector<std::string>> to_opt_text_vec(nb::handle value, const char* name);
std::optional<std::vector<double>> to_opt_f64_vec(nb::handle value, const char* name);

// Raises `type` with `message`, noted with the parameter name.
[[noreturn]] void conversion_error(PyObject* type, const std::string& message, const char* name);

// The clock-dependent conversions; see time_convert.hpp for the arithmetic.
// Failures raise ValueError with texts that begin with `name`.
int64_t deadline_from_seconds(const char* name, double seconds, int64_t now_ms);
int64_t ms_from_seconds(const char* name, int64_t seconds);
int64_t cutoff_from_seconds(int64_t seconds, int64_t now_ms);
// The cutoff of a destructive call by age: now minus `seconds`. A negative
// age would put the cutoff in the future and widen the call to every row, so
// it is refused ("older_than_seconds must be non-negative").
int64_t cutoff_for_age(int64_t seconds);

}  // namespace orvane::py_queue
