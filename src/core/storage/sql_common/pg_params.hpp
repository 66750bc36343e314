// Turns a statement's bound values into the parallel arrays that libpq's
// PQexecParams / PQexecPrepared / PQsendQueryParams take: every parameter
// with its type identifier, text format for all but bytes (binary, raw), NULL
// as a null pointer. The arrays point into the PgParams object itself, so
// keep it alive (and unmoved) until the call returns. Not shared between
// threads; build one per call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

struct PgParams {
  std::vector<uint32_t> types;  // Oid
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;  // 0 text, 1 binary

  int count() const { return static_cast<int>(types.size()); }

  PgParams() = default;
  PgParams(const PgParams&) = delete;
  PgParams& operator=(const PgParams&) = delete;

 private:
  std::vector<std::string> storage_;
  friend PgParams* fill_pg_params(PgParams& out, std::span<const Value> binds);
};

// Fills `out` (which must be empty) and returns it.
PgParams* fill_pg_params(PgParams& out, std::span<const Value> binds);

// The text form PostgreSQL reads for a value of this type (arrays as
// {"a","b"} with quotes and backslashes escaped). Not for Bytes or NULL.
std::string pg_text_form(const Value& v);

}  // namespace orvane::storage::sql_common
