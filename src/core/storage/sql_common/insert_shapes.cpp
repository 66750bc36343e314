/*
 * Builds INSERT statements by pairing the caller's values with SQL text that is rendered on first
 * use and then looked up. The single-row path turns the set of absent values into a bit mask, and
 * text() finds or renders the SQL for that mask. The multi-row path keeps the text the same by
 * binding NULLs instead, so the row count and the dialect pick it. Both caches are filled under
 * the one mutex, while the values themselves are handled outside it.
 */
#include "core/storage/sql_common/insert_shapes.hpp"

#include <cassert>

#include "core/runtime/mutex.hpp"
#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common::detail {

InsertShapes::InsertShapes(std::string table, std::vector<Column> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {
  // The cache key shifts the mask left by one, so a 64th column's bit would fall off the top and
  // two shapes would share a text.
  assert(columns_.size() < 64);  // one key bit is the dialect's
}

Statement InsertShapes::bind(Dialect d, std::span<std::optional<Value>> values) const {
  assert(values.size() == columns_.size());
  uint64_t absent = 0;
  Statement out;
  out.binds.reserve(values.size());
  for (size_t c = 0; c < values.size(); ++c) {
    if (!values[c]) {
      assert(columns_[c].optional);
      absent |= uint64_t{1} << c;
      continue;
    }
    // Binds hold present values only, in column order, which is the order in which text() lays out
    // its slots for the same mask.
    out.binds.push_back(std::move(*values[c]));
  }
  out.sql = text(d, absent);
  return out;
}

Statement InsertShapes::bind_rows(Dialect d, std::span<std::optional<Value>> values) const {
  const size_t width = columns_.size();
  assert(width > 0 && values.size() % width == 0);
  const size_t rows = values.size() / width;
  Statement out;
  out.binds.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const Column& column = columns_[i % width];
    assert(values[i] || column.optional);
    out.binds.push_back(values[i] ? std::move(*values[i]) : Value::null(column.type));
  }
  // Three rows give key 7 on SQLite and 6 on PostgreSQL.
  const size_t key = rows << 1 | (d == Dialect::Sqlite ? 1 : 0);
  runtime::MutexLock lock(mutex_);
  auto it = rows_texts_.find(key);
  if (it == rows_texts_.end()) {
    std::vector<std::string> names;
    names.reserve(width);
    for (const Column& column : columns_) names.push_back(column.name);
    Insert insert(table_, std::move(names));
    for (size_t r = 0; r < rows; ++r) {
      std::vector<Cell> row;
      row.reserve(width);
      for (const Column& column : columns_) row.push_back(Cell::slot(column.type));
      insert.row(std::move(row));
    }
    it = rows_texts_.emplace(key, insert.render_one(d).sql).first;
  }
  out.sql = it->second;
  return out;
}

// There are at most 2^(optional columns) shapes per dialect; a store meets a
// handful, and none is ever dropped.
const std::string& InsertShapes::text(Dialect d, uint64_t absent) const {
  // With columns 0 and 2 absent the mask is 5, so the key is 11 on SQLite and 10 on PostgreSQL.
  const uint64_t key = absent << 1 | (d == Dialect::Sqlite ? 1 : 0);
  runtime::MutexLock lock(mutex_);
  if (auto it = texts_.find(key); it != texts_.end()) return it->second;
  std::vector<std::string> names;
  std::vector<Cell> row;
  names.reserve(columns_.size());
  row.reserve(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    names.push_back(columns_[c].name);
    row.push_back(absent >> c & 1 ? Cell::optional(std::nullopt) : Cell::slot(columns_[c].type));
  }
  // The right side is evaluated before the map is touched, so a throw while rendering leaves no
  // empty text under the key. The returned reference is used after the lock is gone, which holds
  // only while entries are neither erased nor rewritten.
  return texts_[key] = Insert(table_, std::move(names)).row(std::move(row)).render_one(d).sql;
}

}  // namespace orvane::storage::sql_common::detail
