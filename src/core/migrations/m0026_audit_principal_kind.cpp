// "0026_audit_principal_kind": the kind of principal of audit records.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "audit_log", col_nn("principal_kind", K::Text, std::string("token")))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0026_audit_principal_kind, "0026_audit_principal_kind", up_statements)

}  // namespace orvane::migrations
