// A small JSON tree for frame headers: keeps object keys in the order they
// stand, duplicates included, and tells integers from numbers with a fraction
// or exponent, because the header decoder must refuse repeated keys and 1.0
// where an integer is due. Private to core/worker. Plain values; parse() holds
// no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::wire::detail {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;                    // Kind::Int (fits a signed 64-bit integer)
  uint64_t u = 0;                   // Kind::UInt (above INT64_MAX, fits unsigned 64-bit)
  double f = 0;                     // Kind::Float (fraction, exponent, or beyond 64 bits)
  std::string text;                 // Kind::String (escapes decoded); Kind::Float: its source text
  std::vector<JsonValue> items;     // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, in order, duplicates kept
};

struct JsonMember {
  std::string first;  // the key
  JsonValue second;
};

// Parses exactly one value followed only by space, tab, CR or LF. Arrays and
// objects nested 128 deep are refused. On failure returns false with `error`.
bool parse_json(std::string_view text, JsonValue& out, std::string& error);

// How the decoder's errors name an unexpected value: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, sequence, map.
std::string describe_unexpected(const JsonValue& v);

}  // namespace orvane::wire::detail
