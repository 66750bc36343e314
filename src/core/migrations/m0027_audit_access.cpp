// "0027_audit_access": the access class of audit records and its index.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "audit_log", col_nn("access", K::Text, std::string("write"))),
          plain(create_index(index_on("idx_audit_log_ns_access_at", "audit_log", {"namespace", "access", "at_ms"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0027_audit_access, "0027_audit_access", up_statements)

}  // namespace orvane::migrations
