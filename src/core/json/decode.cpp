// Typed reading: describing a value, error texts and the decode overloads.
#include <fmt/format.h>

#include <limits>

#include "core/json/json.hpp"

namespace orvane::json {

// Turns parsed values into C++ types and words the errors for values that do not fit. A typed read
// checks the kind first, then the range or the elements, and returns either success or an error
// that carries a place in the text. The message helpers build on one another: describe says what
// was found, invalid_type and invalid_value add what was wanted, and error_at attaches the line
// and column. Lists are gathered in a local vector and moved out at the end, so a bad element
// leaves the caller's output as it was.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Kind::UInt:
      return fmt::format("integer `{}`", v.as_uint());
    case Kind::Float:
      return fmt::format("floating point `{}`", format_double(v.as_double()));
    case Kind::String: {
      std::string s = "string ";
      append_string(s, v.as_string());
      return s;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error error_at(const Value& at, std::string message) {
  return Error{std::move(message), at.pos().line, at.pos().column};
}
Error invalid_type(const Value& at, std::string_view expected) {
  return error_at(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}
Error invalid_value(const Value& at, std::string_view expected) {
  return error_at(at, fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

// The wording depends on the count: two names give "`a` or `b`", while three give "one of `a`,
// `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(const Value& at, std::string_view got, std::span<const std::string_view> names) {
  return error_at(at, fmt::format("unknown variant `{}`, expected {}", got, expected_names(names)));
}

namespace {

// The output is written after the range check has passed, so a failed read leaves it untouched.
// The name is the type as the error text shows it: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
template <class I>
Ok decode_int(const Value& v, I& out, std::string_view name) {
  if (v.kind() == Kind::Int) {
    const int64_t i = v.as_int();
    if constexpr (std::is_signed_v<I>) {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
        return std::unexpected(invalid_value(v, name));
    } else {
      // The sign is tested first because the cast would turn -1 into a huge positive number.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<I>::max())
        return std::unexpected(invalid_value(v, name));
    }
    out = static_cast<I>(i);
    return {};
  }
  if (v.kind() == Kind::UInt) {
    // The parser produces UInt for integers above INT64_MAX, so a 64-bit unsigned target is the
    // one integer type here that can hold them.
    if constexpr (std::is_same_v<I, uint64_t>) {
      out = v.as_uint();
      return {};
    }
    return std::unexpected(invalid_value(v, name));
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

Ok decode(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}
Ok decode(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}
Ok decode(const Value& v, int32_t& out) { return decode_int(v, out, "i32"); }
Ok decode(const Value& v, int64_t& out) { return decode_int(v, out, "i64"); }
Ok decode(const Value& v, uint8_t& out) { return decode_int(v, out, "u8"); }
Ok decode(const Value& v, uint32_t& out) { return decode_int(v, out, "u32"); }
Ok decode(const Value& v, uint64_t& out) { return decode_int(v, out, "u64"); }
Ok decode(const Value& v, double& out) {
  // Integers are accepted too and converted, which may round those beyond 2^53.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}
Ok decode(const Value& v, std::vector<uint8_t>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  // Packed arrays hold their elements as raw bytes already in the range 0 to 255, so they are
  // copied without expanding the value.
  if (v.packed_) {
    out.assign(v.s_.begin(), v.s_.end());
    return {};
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    uint8_t b = 0;
    // The element's own error is passed on, so it points at the bad element and not at the start
    // of the array.
    if (auto st = decode(e, b); !st) return st;
    bytes.push_back(b);
  }
  out = std::move(bytes);
  return {};
}
Ok decode(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    list.push_back(e.as_string());
  }
  out = std::move(list);
  return {};
}
Ok decode(const Value& v, Value& out) {
  out = v;
  return {};
}

// Accepts a bare name such as "a", or an object with one member whose value is null such as
// {"a":null}, and returns the index of the name in the list.
Expected<size_t> decode_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto index = [&](std::string_view s) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto i = index(v.as_string())) return *i;
    return std::unexpected(unknown_variant(v, v.as_string(), names));
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) return std::unexpected(Error{"expected value", v.end_pos().line, v.end_pos().column});
    if (o.size() > 1) {
      // With more than one member the error points at the second key, the first thing that does
      // not belong.
      const Pos p = o[1].key_pos;
      return std::unexpected(Error{"expected value", p.line, p.column});
    }
    auto i = index(o[0].key);
    if (!i) {
      const Pos p = o[0].key_pos;
      return std::unexpected(
          Error{fmt::format("unknown variant `{}`, expected {}", o[0].key, expected_names(names)), p.line, p.column});
    }
    if (!o[0].value.is_null()) return std::unexpected(invalid_type(o[0].value, "unit"));
    return *i;
  }
  return std::unexpected(error_at(v, "expected value"));
}

}  // namespace orvane::json
