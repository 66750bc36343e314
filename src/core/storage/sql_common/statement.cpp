// Bound values and their PostgreSQL type identifiers. Pure functions over
// immutable values; safe from any thread.
#include "core/storage/sql_common/statement.hpp"

#include <fmt/format.h>

#include "core/records/stored_text.hpp"

namespace orvane::storage::sql_common {

// Builds typed values for SQL parameters, maps their types to PostgreSQL identifiers, prints them
// and screens them for NUL. Each factory sets a type tag and stores the data in the variant
// alternative that the matching accessor reads, so tag and alternative must change together.
// Several types share an alternative, and the tag alone tells them apart. A null carries a tag but
// no data, which is why code here tests for null before reading.
uint32_t pg_type_oid(ValueType type) {
  switch (type) {
    case ValueType::Text:
      return 25;
    case ValueType::Bytes:
      return 17;
    case ValueType::Int32:
      return 23;
    case ValueType::Int64:
      return 20;
    case ValueType::Bool:
      return 16;
    case ValueType::Double:
      return 701;
    case ValueType::TextList:
      return 1009;
    case ValueType::Int32List:
      return 1007;
  }
  // Reached only for a value outside the enum; 0 is PostgreSQL's invalid OID. A new enumerator
  // needs its own case above.
  return 0;
}

Value Value::text(std::string_view v) {
  Value out(ValueType::Text, false);
  out.data_ = std::string(v);
  return out;
}

Value Value::bytes(std::string_view v) {
  Value out(ValueType::Bytes, false);
  out.data_ = std::string(v);
  return out;
}

Value Value::bytes(std::span<const uint8_t> v) {
  Value out(ValueType::Bytes, false);
  // The explicit length keeps zero bytes inside the data; a C-string copy would stop at the first
  // one.
  out.data_ = std::string(reinterpret_cast<const char*>(v.data()), v.size());
  return out;
}

Value Value::int32(int32_t v) {
  Value out(ValueType::Int32, false);
  // Widened to the integer alternative shared with Int64 and Bool; as_int32 narrows it back
  // without loss.
  out.data_ = int64_t{v};
  return out;
}

Value Value::int64(int64_t v) {
  Value out(ValueType::Int64, false);
  out.data_ = v;
  return out;
}

Value Value::boolean(bool v) {
  Value out(ValueType::Bool, false);
  out.data_ = int64_t{v ? 1 : 0};
  return out;
}

Value Value::float64(double v) {
  Value out(ValueType::Double, false);
  out.data_ = v;
  return out;
}

Value Value::text_list(std::vector<std::string> v) {
  Value out(ValueType::TextList, false);
  out.data_ = std::move(v);
  return out;
}

Value Value::int32_list(std::vector<int32_t> v) {
  Value out(ValueType::Int32List, false);
  out.data_ = std::move(v);
  return out;
}

// The variant stays at monostate, so an as_* accessor called on the result throws
// std::bad_variant_access. Nulls of different types compare unequal.
Value Value::null(ValueType type) { return Value(type, true); }

// A present but empty string stays a non-null text; only nullopt becomes NULL.
Value Value::nullable_text(const std::optional<std::string>& v) { return v ? text(*v) : null(ValueType::Text); }

Value Value::nullable_int32(std::optional<int32_t> v) { return v ? int32(*v) : null(ValueType::Int32); }

Value Value::nullable_int64(std::optional<int64_t> v) { return v ? int64(*v) : null(ValueType::Int64); }

// The view points into this value's own string, so it must not outlive the value.
std::string_view Value::as_text() const { return std::get<std::string>(data_); }

const std::vector<std::string>& Value::as_text_list() const { return std::get<std::vector<std::string>>(data_); }

const std::vector<int32_t>& Value::as_int32_list() const { return std::get<std::vector<int32_t>>(data_); }

namespace {

std::string_view type_name(ValueType t) {
  switch (t) {
    case ValueType::Text:
      return "text";
    case ValueType::Bytes:
      return "bytes";
    case ValueType::Int32:
      return "int32";
    case ValueType::Int64:
      return "int64";
    case ValueType::Bool:
      return "bool";
    case ValueType::Double:
      return "double";
    case ValueType::TextList:
      return "text[]";
    case ValueType::Int32List:
      return "int32[]";
  }
  return "?";
}

}  // namespace

std::string Value::describe() const {
  if (null_) return fmt::format("null:{}", type_name(type_));
  switch (type_) {
    case ValueType::Text:
      return fmt::format("text:\"{}\"", as_text());
    case ValueType::Bytes: {
      std::string hex;
      // Two zero-padded digits per byte: 0x0a 0xff prints as bytes:0aff.
      for (unsigned char c : as_text()) hex += fmt::format("{:02x}", c);
      return fmt::format("bytes:{}", hex);
    }
    case ValueType::Int32:
      return fmt::format("int32:{}", as_int32());
    case ValueType::Int64:
      return fmt::format("int64:{}", as_int64());
    case ValueType::Bool:
      return fmt::format("bool:{}", as_bool());
    case ValueType::Double:
      return fmt::format("double:{}", as_double());
    case ValueType::TextList: {
      std::string out = "text[]:{";
      for (size_t i = 0; i < as_text_list().size(); ++i)
        out += fmt::format("{}\"{}\"", i ? "," : "", as_text_list()[i]);
      return out + "}";
    }
    case ValueType::Int32List:
      // Doubled braces print literally, so the list 1, 2 gives int32[]:{1,2}.
      return fmt::format("int32[]:{{{}}}", fmt::join(as_int32_list(), ","));
  }
  return "?";
}

Status refuse_nul_texts(std::span<const Value> binds) {
  for (const Value& v : binds) {
    // Must come first: a null Text has no string for as_text to read.
    if (v.is_null()) continue;
    // Bytes values pass unchecked, since zero is an ordinary byte there.
    if (v.type() == ValueType::Text && holds_nul(v.as_text())) return fail(nul_text_error(v.as_text()));
    if (v.type() == ValueType::TextList) {
      for (const auto& item : v.as_text_list())
        if (holds_nul(item)) return fail(nul_text_error(item));
    }
  }
  return {};
}

}  // namespace orvane::storage::sql_common
