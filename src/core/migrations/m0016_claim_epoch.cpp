// "0016_claim_epoch": the fencing epoch of execution claims.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "execution_claims", col("epoch", K::BigInteger))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0016_claim_epoch, "0016_claim_epoch", up_statements)

}  // namespace orvane::migrations
