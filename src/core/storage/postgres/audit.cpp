// The dashboard audit trail on PostgreSQL (audit_flow.hpp): a batch of
// records in one transaction on one checkout, and the namespaced purge whose
// batches are each their own transaction on their own checkout.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/audit_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::kDialect;

namespace {

auto write_frame(const PostgresStorage& storage) {
  return [&storage](auto&& body) { return storage.transaction(body); };
}

}  // namespace

Status PostgresStorage::append_audit(const std::vector<AuditRecord>& records) const {
  return sc::append_audit_on(write_frame(*this), kDialect, records);
}

Result<uint64_t> PostgresStorage::purge_audit(std::string_view ns, int64_t cutoff,
                                              std::optional<std::string_view> access) const {
  return sc::purge_audit_on(write_frame(*this), kDialect, ns, cutoff, access);
}

}  // namespace orvane::storage
