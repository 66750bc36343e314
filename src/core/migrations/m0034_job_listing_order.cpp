// "0034_job_listing_order": the job listings read their page off an index.
// A listing orders by created_at DESC, id DESC and stops at its limit; the
// indexes it could seek by status (and by namespace or task with a status,
// and in the archive by queue and status) stopped at the status, so the
// server read every job of that status and sorted them to return three.
// Those indexes gain created_at after the columns they had, in both tables,
// so each such listing reads its rows in creation order and stops at its
// page. The status and creation-time indexes, which the listings without a
// filter or with a status alone read, also gain id: a batch enqueued in one
// call shares one created_at, and without id the server would sort the
// whole batch to order its ties. The others leave id out, as it made each
// of their entries several times larger and enqueue_batch markedly slower
// on SQLite; their listings sort only the jobs of the page's last
// millisecond. The queries the narrower keys served (counts by status, a
// task's or a namespace's jobs of a status) read the same prefix. No index
// is added: each rebuilt one replaces its narrower form, so a write keeps
// the number of index entries it had.
//
// On SQLite status stays sorted down, as 0033 left it: the jobs a claim
// takes are the oldest Pending ones, and their Running entries land at the
// end of the Running part, next to where they left, so a claim still
// rewrites one leaf page an index. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

IndexDef in_listing_order(IndexDef ix, bool status_down, bool with_id) {
  for (auto& c : ix.columns) {
    if (c.name == "status") c.descending = status_down;
  }
  ix.columns.push_back({"created_at", false});
  if (with_id) ix.columns.push_back({"id", false});
  return ix;
}

std::vector<MigrationStatement> up_statements(bool pg) {
  const bool down = !pg;
  const IndexDef jobs[] = {
      in_listing_order(index_on("idx_jobs_status", "jobs", {"status"}), down, true),
      in_listing_order(index_on("idx_jobs_task_status", "jobs", {"task_name", "status"}), down, false),
      in_listing_order(index_on("idx_jobs_namespace_status", "jobs", {"namespace", "status"}), down, false),
      index_on("idx_jobs_created_at", "jobs", {"created_at", "id"}),
  };
  const IndexDef archive[] = {
      in_listing_order(index_on("idx_archived_jobs_status", "archived_jobs", {"status"}), false, true),
      in_listing_order(index_on("idx_archived_jobs_queue_status", "archived_jobs", {"queue", "status"}), false, false),
      index_on("idx_archived_jobs_created_at", "archived_jobs", {"created_at", "id"}),
  };
  std::vector<MigrationStatement> out;
  for (const IndexDef& ix : jobs) {
    out.push_back(plain(drop_index(ix.name)));
    out.push_back(plain(create_index(ix)));
  }
  for (const IndexDef& ix : archive) {
    out.push_back(plain(drop_index(ix.name)));
    out.push_back(plain(create_index(ix)));
  }
  return out;
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0034_job_listing_order, "0034_job_listing_order", up_statements)

}  // namespace orvane::migrations
