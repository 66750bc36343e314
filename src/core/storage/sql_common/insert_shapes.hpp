// One-row INSERTs whose text depends only on which of their optional values
// are present (SQLite leaves an absent one out with its column, PostgreSQL
// writes DEFAULT). The text of each shape is rendered once per dialect and
// kept; a row then costs its values alone, not a statement tree and a fresh
// rendering. The texts are those the builder renders for the same row. The
// same columns also take several rows in one INSERT, one text per count of
// rows and dialect (bind_rows).
//
// Thread-safety: meant to live in a function-local static; bind() may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common::detail {

class InsertShapes {
 public:
  struct Column {
    std::string name;
    ValueType type;
    bool optional = false;
  };

  InsertShapes(std::string table, std::vector<Column> columns);

  // One value per column in column order, moved out of `values` (an array
  // of the caller's, so no value is copied on the way); nullopt leaves an
  // optional column out. Fewer than 64 columns.
  Statement bind(Dialect d, std::span<std::optional<Value>> values) const;

  // One INSERT of several rows, `values` holding each row's values in column
  // order one row after the other (moved out). An absent optional value is
  // bound as NULL, so every insert of the same number of rows shares one
  // text; only for tables whose optional columns default to NULL on both
  // backends, where NULL is what leaving the column out would write.
  Statement bind_rows(Dialect d, std::span<std::optional<Value>> values) const;

 private:
  const std::string& text(Dialect d, uint64_t absent) const;

  std::string table_;
  std::vector<Column> columns_;
  mutable runtime::Mutex mutex_;
  mutable std::unordered_map<uint64_t, std::string> texts_ GUARDED_BY(mutex_);     // nodes never move
  mutable std::unordered_map<size_t, std::string> rows_texts_ GUARDED_BY(mutex_);  // by row count and dialect
};

}  // namespace orvane::storage::sql_common::detail
