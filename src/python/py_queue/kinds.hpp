// The conversion kinds a declared parameter can have: each names the C++
// value the argument becomes and the conversion that makes it (convert.hpp),
// whose failure carries the parameter's "while processing" note. Every kind
// lives here, so a declaration reads like the parameter table it implements.
// Thread-safety: conversions run with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py_queue/convert.hpp"

namespace orvane::py_queue {

template <class T, T (*Convert)(nb::handle, const char*)>
struct Kind {
  using type = T;
  static T convert(nb::handle value, const char* label) { return Convert(value, label); }
};

namespace kind {

using Text = Kind<std::string, &to_text>;
using OptText = Kind<std::optional<std::string>, &to_opt_text>;
using I32 = Kind<int32_t, &to_i32>;
using I64 = Kind<int64_t, &to_i64>;
using U16 = Kind<uint16_t, &to_u16>;
using U32 = Kind<uint32_t, &to_u32>;
using U64 = Kind<uint64_t, &to_u64>;
using OptI32 = Kind<std::optional<int32_t>, &to_opt_i32>;
using OptI64 = Kind<std::optional<int64_t>, &to_opt_i64>;
using OptU32 = Kind<std::optional<uint32_t>, &to_opt_u32>;
using OptU64 = Kind<std::optional<uint64_t>, &to_opt_u64>;
using F64 = Kind<double, &to_f64>;
using OptF64 = Kind<std::optional<double>, &to_opt_f64>;
using Flag = Kind<bool, &to_flag>;
using OptFlag = Kind<std::optional<bool>, &to_opt_flag>;
// bytes, bytearray or a sequence of ints 0..255 (a str is refused).
using Bytes = Kind<std::string, &payload_from_py>;
using OptBytes = Kind<std::optional<std::string>, &opt_payload_from_py>;
// Any sequence of str (a str itself is refused).
using TextList = Kind<std::vector<std::string>, &to_text_list>;
using OptTextList = Kind<std::optional<std::vector<std::string>>, &to_opt_text_list>;
using TextIntDict = Kind<std::map<std::string, int64_t>, &to_text_int_dict>;
using OptTextIntDict = Kind<std::optional<std::map<std::string, int64_t>>, &to_opt_text_int_dict>;
// A dict of str to int as its entries in iteration order, for a body that
// judges them in that order.
using OptTextIntEntries = Kind<std::optional<std::vector<std::pair<std::string, int64_t>>>, &to_opt_text_int_entries>;
// A sequence kept as a Python fast sequence, for per-item conversions.
using Sequence = Kind<nb::object, &to_sequence>;
using OptSequence = Kind<nb::object, &to_opt_sequence>;
// The worker options' lists, whose str refusal has its own text.
using OptTextVec = Kind<std::optional<std::vector<std::string>>, &to_opt_text_vec>;
using OptF64Vec = Kind<std::optional<std::vector<double>>, &to_opt_f64_vec>;
// A job the caller read already (a PyJob), handed back so that it is not read
// again.
using HeldJob = Kind<const python::PyJob*, &to_py_job>;
// The argument itself, for a body that judges it later.
using Object = Kind<nb::handle, &as_object>;

}  // namespace kind
}  // namespace orvane::py_queue
