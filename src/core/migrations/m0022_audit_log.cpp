// "0022_audit_log": the dashboard audit log and its namespace-led indexes.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  // The later columns principal_kind and access come from 0026 and 0027: a database with 0022 in
  // its ledger would not pick up a change made here.
  TableDef audit{"audit_log",
                 {col_pk("id", K::Text), col_nn("namespace", K::Text), col_nn("at_ms", K::BigInteger),
                  col_nn("token_id", K::Text), col_nn("principal", K::Text), col_nn("operation", K::Text),
                  col("target_kind", K::Text), col("target", K::Text), col_nn("outcome", K::Text)},
                 {}};
  // at_ms stands last in its two indexes, so the entries of one namespace, or of one token in it,
  // lie in time order; with at_ms before token_id, a token's entries would be scattered among the
  // others.
  return {plain(create_table(audit, pg)),
          plain(create_index(index_on("idx_audit_log_ns_at", "audit_log", {"namespace", "at_ms"}))),
          plain(create_index(index_on("idx_audit_log_ns_token_at", "audit_log", {"namespace", "token_id", "at_ms"}))),
          plain(create_index(index_on("idx_audit_log_ns_target", "audit_log", {"namespace", "target_kind", "target"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0022_audit_log, "0022_audit_log", up_statements)

}  // namespace orvane::migrations
