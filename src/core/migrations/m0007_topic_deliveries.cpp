// "0007_topic_deliveries": per-subscription delivery records with leases and acks.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

// Builds the same two statements for both engines; only the table text depends on the flag.
std::vector<MigrationStatement> up_statements(bool pg) {
  // The three-part key allows one row per message and subscription. A row inserted with just those
  // columns starts unacked with zero attempts, and its lease time is 0, not NULL, so it compares
  // as earlier than any positive time.
  TableDef deliveries{"topic_deliveries",
                      {col_nn("topic", K::Text), col_nn("subscription_name", K::Text),
                       col_nn("message_id", K::Text), col_nn("acked", K::Boolean, false),
                       col_nn("attempts", K::Integer, int64_t{0}),
                       col_nn("lease_expires_at", K::BigInteger, int64_t{0}),
                       col_nn("delivered_at", K::BigInteger, int64_t{0})},
                      {"topic", "subscription_name", "message_id"}};
  // The table has to precede its index. The index fixes topic and subscription first, so a search
  // by lease time reads one subscription's range only.
  return {plain(create_table(deliveries, pg)),
          plain(create_index(index_on("idx_topic_deliveries_sub_lease", "topic_deliveries",
                                      {"topic", "subscription_name", "lease_expires_at"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0007_topic_deliveries, "0007_topic_deliveries", up_statements)

}  // namespace orvane::migrations
