// The opt_ readers of both SQL backends' row types, written once over the
// row's own is_null and typed readers: a NULL reads as nullopt, anything else
// as the typed reader converts it. A row type derives from
// NullableReaders<itself> (CRTP), so the readers stay inline calls on it.
//
// Pure functions over the row; thread-safe as the row is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::storage::sql_common {

template <class Row>
class NullableReaders {
 public:
  std::optional<int64_t> opt_int64(size_t col) const {
    if (row().is_null(col)) return std::nullopt;
    return row().int64(col);
  }
  std::optional<int32_t> opt_int32(size_t col) const {
    if (row().is_null(col)) return std::nullopt;
    return row().int32(col);
  }
  std::optional<double> opt_float64(size_t col) const {
    if (row().is_null(col)) return std::nullopt;
    return row().float64(col);
  }
  std::optional<std::string> opt_text(size_t col) const {
    if (row().is_null(col)) return std::nullopt;
    return row().text(col);
  }
  std::optional<std::vector<uint8_t>> opt_blob(size_t col) const {
    if (row().is_null(col)) return std::nullopt;
    return row().blob(col);
  }

 private:
  const Row& row() const { return static_cast<const Row&>(*this); }
};

}  // namespace orvane::storage::sql_common
