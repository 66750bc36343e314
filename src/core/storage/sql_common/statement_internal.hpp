// Helpers shared by the statement files of this directory only: the cache of
// fixed statement texts. Not for use outside core/storage/sql_common.
//
// A FixedText is meant to live in a function-local static, whose
// initialisation C++ makes thread-safe; after that it is read-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common::detail {

// The texts of one statement for both dialects and `Shapes` shape variants
// (a namespace given or not, an ordering flag, ...), rendered once from
// slots: `build(dialect, shape)` returns the rendered text.
template <size_t Shapes = 1>
class FixedText {
 public:
  template <class Build>
  explicit FixedText(Build build) {
    for (size_t s = 0; s < Shapes; ++s) {
      texts_[0][s] = build(Dialect::Postgres, s);
      texts_[1][s] = build(Dialect::Sqlite, s);
    }
  }

  const std::string& text(Dialect d, size_t shape = 0) const { return texts_[static_cast<size_t>(d)][shape]; }

  Statement bind(Dialect d, size_t shape, std::vector<Value> binds) const {
    return Statement{text(d, shape), std::move(binds)};
  }
  Statement bind(Dialect d, std::vector<Value> binds) const { return bind(d, 0, std::move(binds)); }

 private:
  std::array<std::array<std::string, Shapes>, 2> texts_;
};

}  // namespace orvane::storage::sql_common::detail

namespace orvane::storage::sql_common::detail {

// (table.namespace = $n), or (table.namespace IS NULL) without a namespace.
inline Cond strict_namespace(std::string_view table, std::optional<std::string_view> ns) {
  if (ns) return eq(col(table, "namespace"), val(Value::text(*ns)));
  return Cond::is_null(col(table, "namespace"));
}

// Fixed-text form of strict_namespace: the namespace is a text slot.
inline Cond strict_namespace_slot(std::string_view table, bool has_namespace) {
  if (has_namespace) return eq(col(table, "namespace"), slot(ValueType::Text));
  return Cond::is_null(col(table, "namespace"));
}

inline Value text_list(std::span<const std::string> ids) {
  return Value::text_list(std::vector<std::string>(ids.begin(), ids.end()));
}

// Runs `build` over the ids in chunks: SQLite spells out one placeholder per
// id, so long lists are cut at kSqliteIdChunk; PostgreSQL binds one array and
// gets a single statement. No ids, no statement.
template <class Build>
std::vector<Statement> chunked(Dialect d, std::span<const std::string> ids, size_t chunk, Build build) {
  std::vector<Statement> out;
  if (ids.empty()) return out;
  const size_t step = d == Dialect::Sqlite ? chunk : ids.size();
  for (size_t i = 0; i < ids.size(); i += step) {
    out.push_back(build(ids.subspan(i, std::min(step, ids.size() - i))));
  }
  return out;
}

}  // namespace orvane::storage::sql_common::detail
