// "0011_dlq_shed": the mark that tells a shed dead letter from a failed one, the
// index of retryable dead letters, and the mark set on older rows from their error texts.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  // Patterns go through the dialect's quoting, so the backslash escape reaches
  // the database unchanged on both (an E'' string on PostgreSQL).
  const std::string esc = render_literal(std::string("\\"), pg);
  const std::string codel = render_literal(std::string("codel:%"), pg);
  const std::string rate = render_literal(std::string("rate\\_limit:%"), pg);
  const std::string matches = "(\"error\" LIKE " + codel + " ESCAPE " + esc + " OR \"error\" LIKE " + rate +
                              " ESCAPE " + esc + ")";
  return {add_column(pg, "dead_letter", col_nn("shed", K::Boolean, false)),
          plain(create_index(index_on("idx_dead_letter_retry", "dead_letter", {"namespace", "failed_at"},
                                      "\"shed\" = FALSE"))),
          plain(update_statement("dead_letter", "shed", "TRUE", {"\"shed\" = FALSE", matches}))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0011_dlq_shed, "0011_dlq_shed", up_statements)

}  // namespace orvane::migrations
