// "0019_claim_settle_deadline": the settle deadline of execution claims.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "execution_claims", col("settle_deadline_ms", K::BigInteger))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0019_claim_settle_deadline, "0019_claim_settle_deadline", up_statements)

}  // namespace orvane::migrations
