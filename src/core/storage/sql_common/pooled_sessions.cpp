// The statement of a session call; see pooled_sessions.hpp.
#include "core/storage/sql_common/pooled_sessions.hpp"

namespace orvane::storage::sql_common {
namespace {

// A null parameter keeps its own type, so it is bound as a typed null instead of falling back to
// text.
Value to_value(const SqlParam& p) {
  using T = SqlParam::Type;
  switch (p.type()) {
    case T::Text:
      return p.is_null() ? Value::null(ValueType::Text) : Value::text(p.bytes());
    case T::Bytes:
      return p.is_null() ? Value::null(ValueType::Bytes) : Value::bytes(std::string_view(p.bytes()));
    case T::Int32:
      return p.is_null() ? Value::null(ValueType::Int32) : Value::int32(static_cast<int32_t>(p.integer()));
    case T::Int64:
      return p.is_null() ? Value::null(ValueType::Int64) : Value::int64(p.integer());
  }
  // Reached only when the type matches none of the cases above; without it the function could end
  // without returning a value.
  return Value::null(ValueType::Text);
}

}  // namespace

Statement session_statement(std::string_view sql, std::span<const SqlParam> params) {
  Statement st{std::string(sql), {}};
  st.binds.reserve(params.size());
  // Binds keep the order of `params`, since slots are matched by position.
  for (const SqlParam& p : params) st.binds.push_back(to_value(p));
  return st;
}

}  // namespace orvane::storage::sql_common
