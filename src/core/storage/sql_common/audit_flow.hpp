// The audit trail's two writes, once for both SQL backends: a batch of
// records appended in one transaction (all of it stored or none), and the
// namespaced purge, a sweep of the batched purge driver whose batches delete
// exactly the ids they selected. `Tx` is the backend's write frame, as in
// purge_flow.hpp: tx(body) runs body(conn) in one transaction (SQLite BEGIN
// IMMEDIATE, PostgreSQL a plain BEGIN) and returns its result.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/records.hpp"
#include "core/storage/sql_common/audit_statements.hpp"
#include "core/storage/sql_common/purge_flow.hpp"

namespace orvane::storage::sql_common {

// An empty batch returns at once, without a connection.
template <class Tx>
Status append_audit_on(const Tx& tx, Dialect d, const std::vector<AuditRecord>& records) {
  if (records.empty()) return {};
  return tx([&](auto& conn) -> Status {
    for (const AuditRecord& r : records) {
      auto n = conn.execute(audit_log_insert(d, r));
      ORVANE_TRY(n);
    }
    return {};
  });
}

// Rows of the namespace recorded before `cutoff` (a row at the cutoff stays),
// only those with `access` when one is given.
template <class Tx>
Result<uint64_t> purge_audit_on(const Tx& tx, Dialect d, std::string_view ns, int64_t cutoff,
                                std::optional<std::string_view> access) {
  return sweep_ids(
      tx, std::nullopt, [&](int64_t n) { return audit_log_purge_ids(d, ns, cutoff, access, n); },
      [d](std::vector<std::string> ids) { return audit_log_delete_ids(d, std::move(ids)); });
}

// The two on a backend's session (sql_db.hpp), each transaction a write
// transaction: the batch in one, each purge batch in one of its own, so a
// long prune never holds SQLite's write lock for long.
template <class Db>
Status append_audit(const Db& db, const std::vector<AuditRecord>& records) {
  return append_audit_on([&db](auto&& body) { return db.write_tx(body); }, Db::kDialect, records);
}

template <class Db>
Result<uint64_t> purge_audit(const Db& db, std::string_view ns, int64_t cutoff,
                             std::optional<std::string_view> access) {
  return purge_audit_on([&db](auto&& body) { return db.write_tx(body); }, Db::kDialect, ns, cutoff, access);
}

}  // namespace orvane::storage::sql_common
