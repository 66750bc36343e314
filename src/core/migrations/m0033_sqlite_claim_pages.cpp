// "0033_sqlite_claim_pages": on SQLite, fewer b-tree pages written by a claim
// and by a settle. A claim's commit is what the write lock waits on, and its
// cost is the pages it writes to the log:
//
// - An index keyed on status sorted up holds all the Pending entries and
//   then the Running ones: a claim deleted its job's entry at the Pending
//   head and inserted it at the Running tail, two leaf pages apart. With
//   status sorted down, Running comes right before Pending, and since jobs
//   are claimed in the order the indexes hold them (by id, or the claim
//   order itself), the entry moves within one leaf page. The same indexes
//   serve the same queries: an equality or IN on status reads either
//   direction alike.
// - execution_claims becomes a table without rowid keyed on job_id: one
//   b-tree where the row and its key index were two, and its claimed_at
//   index goes. The table holds a row per running job (a settle deletes it),
//   so the stale-claim purge, its only reader by claimed_at, scans a small
//   table, as the dead-owner scans by worker_id already do.
// - idx_archived_jobs_namespace is a prefix of idx_archived_jobs_ns_completed
//   (namespace, completed_at, id), which serves every lookup it did; a
//   settle wrote both.
//
// PostgreSQL keeps its indexes: a claim there writes a new row version and
// index entries whatever the order. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

IndexDef status_down(IndexDef ix) {
  for (auto& c : ix.columns) {
    if (c.name == "status") c.descending = true;
  }
  return ix;
}

std::vector<MigrationStatement> up_statements(bool pg) {
  if (pg) return {};
  IndexDef claim_order = index_on("idx_jobs_claim_order", "jobs", {"queue", "status", "priority", "scheduled_at", "id"});
  claim_order.columns[2].descending = true;
  const IndexDef by_status[] = {
      index_on("idx_jobs_status", "jobs", {"status"}),
      index_on("idx_jobs_task_status", "jobs", {"task_name", "status"}),
      index_on("idx_jobs_namespace_status", "jobs", {"namespace", "status"}),
      index_on("idx_jobs_subscription_status", "jobs", {"topic", "subscription_name", "status"},
               "\"subscription_name\" IS NOT NULL"),
      claim_order,
  };
  std::vector<MigrationStatement> out;
  for (const IndexDef& ix : by_status) {
    out.push_back(plain(drop_index(ix.name)));
    out.push_back(plain(create_index(status_down(ix))));
  }

  const std::vector<ColumnDef> claim_columns = {col_pk("job_id", K::Text), col_nn("worker_id", K::Text),
                                                col_nn("claimed_at", K::BigInteger), col("epoch", K::BigInteger),
                                                col("settle_deadline_ms", K::BigInteger)};
  std::vector<std::string> copied;
  for (const auto& c : claim_columns) copied.push_back(c.name);
  out.push_back(plain(create_table({"execution_claims_keyed", claim_columns, {}}, pg) + " WITHOUT ROWID"));
  out.push_back(plain(insert_select("execution_claims_keyed", "execution_claims", copied)));
  out.push_back(plain(drop_table("execution_claims")));  // its indexes go with it
  out.push_back(plain(rename_table("execution_claims_keyed", "execution_claims")));

  out.push_back(plain(drop_index("idx_archived_jobs_namespace")));
  return out;
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0033_sqlite_claim_pages, "0033_sqlite_claim_pages", up_statements)

}  // namespace orvane::migrations
