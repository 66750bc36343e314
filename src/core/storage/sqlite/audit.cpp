// The dashboard audit trail on SQLite (audit_flow.hpp): a batch of records in
// one BEGIN IMMEDIATE transaction, and the namespaced purge whose batches are
// each their own BEGIN IMMEDIATE transaction, so a long prune never holds the
// write lock for long.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/audit_flow.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

auto write_frame(const SqliteStorage& storage) {
  return [&storage](auto&& body) { return storage.write_tx(body); };
}

}  // namespace

Status SqliteStorage::append_audit(const std::vector<AuditRecord>& records) const {
  return sc::append_audit_on(write_frame(*this), kDialect, records);
}

Result<uint64_t> SqliteStorage::purge_audit(std::string_view ns, int64_t cutoff,
                                            std::optional<std::string_view> access) const {
  return sc::purge_audit_on(write_frame(*this), kDialect, ns, cutoff, access);
}

}  // namespace orvane::storage
