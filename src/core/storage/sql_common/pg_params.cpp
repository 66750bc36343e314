// PostgreSQL parameter encoding. Pure functions over the caller's objects.
#include "core/storage/sql_common/pg_params.hpp"

#include <fmt/format.h>

#include <cmath>

namespace orvane::storage::sql_common {
namespace {

// Turns bound values into the parallel arrays of a PostgreSQL call: type, format, length and value
// pointer, one entry per bind. The encoded strings live in storage_, and the pointers refer into
// it, so it must outlive the call and stay unchanged. List elements are quoted here, which keeps
// commas, braces and the word NULL as plain text; a"b becomes "a\"b".
std::string quoted_element(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string pg_text_form(const Value& v) {
  switch (v.type()) {
    case ValueType::Text:
    case ValueType::Bytes:
      return std::string(v.as_text());
    case ValueType::Int32:
      return std::to_string(v.as_int32());
    case ValueType::Int64:
      return std::to_string(v.as_int64());
    case ValueType::Bool:
      return v.as_bool() ? "t" : "f";
    case ValueType::Double: {
      const double d = v.as_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      // With no precision given, fmt writes the shortest digits that read back as the same double.
      return fmt::format("{}", d);
    }
    case ValueType::TextList: {
      std::string out = "{";
      const auto& items = v.as_text_list();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += quoted_element(items[i]);
      }
      return out + "}";
    }
    case ValueType::Int32List:
      return fmt::format("{{{}}}", fmt::join(v.as_int32_list(), ","));
  }
  return {};
}

// Entries are appended while storage_ is indexed from 0, so `out` must arrive empty.
PgParams* fill_pg_params(PgParams& out, std::span<const Value> binds) {
  out.storage_.reserve(binds.size());
  for (const Value& v : binds) {
    out.types.push_back(pg_type_oid(v.type()));
    out.storage_.push_back(v.is_null() ? std::string() : pg_text_form(v));
    // Bytes go binary: the text form of bytea would need hex escaping.
    out.formats.push_back(v.type() == ValueType::Bytes ? 1 : 0);
    out.lengths.push_back(static_cast<int>(out.storage_.back().size()));
  }
  // Pointers are taken only once storage_ has stopped growing.
  for (size_t i = 0; i < binds.size(); ++i) {
    // A null pointer is what marks SQL NULL; an empty text has a valid pointer and length 0.
    out.values.push_back(binds[i].is_null() ? nullptr : out.storage_[i].c_str());
  }
  return &out;
}

}  // namespace orvane::storage::sql_common
