// "0006_topics": the table of declared topics.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  TableDef topics{"topics",
                  {col_pk("name", K::Text), col_nn("mode", K::Text, std::string("log")),
                   col("retention_ms", K::BigInteger), col_nn("created_at", K::BigInteger)},
                  {}};
  return {plain(create_table(topics, pg))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0006_topics, "0006_topics", up_statements)

}  // namespace orvane::migrations
