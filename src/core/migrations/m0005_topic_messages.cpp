// "0005_topic_messages": the message log of topics, and the delivery mode and log cursor
// of subscriptions.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  TableDef messages{"topic_messages",
                    {col_pk("id", K::Text), col_nn("topic", K::Text), col_nn("payload", K::Blob),
                     col("metadata", K::Text), col("notes", K::Text), col_nn("created_at", K::BigInteger),
                     col("expires_at", K::BigInteger)},
                    {}};
  return {plain(create_table(messages, pg)),
          plain(create_index(index_on("idx_topic_messages_topic_id", "topic_messages", {"topic", "id"}))),
          plain(create_index(index_on("idx_topic_messages_expires_at", "topic_messages", {"expires_at"}))),
          add_column(pg, "topic_subscriptions", col_nn("mode", K::Text, std::string("fanout"))),
          add_column(pg, "topic_subscriptions", col("cursor", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0005_topic_messages, "0005_topic_messages", up_statements)

}  // namespace orvane::migrations
