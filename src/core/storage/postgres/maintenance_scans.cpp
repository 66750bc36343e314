// The maintenance scans on PostgreSQL (expiry is a take-out pass of
// sql_common/control_flow.hpp, in control.cpp): the timed-out and orphaned
// Running jobs, the archive row-quota trim and the removal of topic messages
// nobody needs. The scans take no row locks; the tick's later steps (settle
// check, reclaim with its owner test) tolerate rows that changed after them.
// Thread-safety: as PostgresStorage.
#include <fmt/format.h>

#include <unordered_map>

#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sql_common/topic_purge_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;
using sc::Statement;

Result<std::vector<TimedOutJob>> PostgresStorage::list_timed_out_jobs(int64_t now,
                                                                      const std::optional<std::string>& ns) const {
  // One snapshot: read apart, a job whose owner settled it between the reads
  // would come back Running with no claim.
  return transaction([&](Connection& conn) -> Result<std::vector<TimedOutJob>> {
    ORVANE_TRY(postgres::run(conn, Statement{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}}));
    auto jobs =
        postgres::query_jobs(conn, sc::timed_out_jobs(kDialect, now, ns_view(ns)), &postgres::job_from_summary_row);
    ORVANE_TRY(jobs);
    std::vector<TimedOutJob> out;
    if (jobs->empty()) return out;
    std::vector<std::string> ids;
    ids.reserve(jobs->size());
    for (const Job& j : *jobs) ids.push_back(j.id);
    auto rows = conn.query(sc::settle_deadlines_of_jobs(kDialect, ids));
    ORVANE_TRY(rows);
    std::unordered_map<std::string, int64_t> deadline;
    for (const postgres::Row& r : *rows) deadline[r.text(0)] = r.int64(1);
    auto claims = conn.query(sc::claims_of_jobs(kDialect, ids));
    ORVANE_TRY(claims);
    std::unordered_map<std::string, std::pair<std::string, std::optional<int64_t>>> claim;
    for (const postgres::Row& r : *claims) claim[r.text(0)] = {r.text(1), r.opt_int64(2)};
    for (Job& j : *jobs) {
      auto it = deadline.find(j.id);
      if (it != deadline.end() && it->second > now) continue;
      TimedOutJob t{std::move(j), it != deadline.end(), std::nullopt, std::nullopt};
      if (auto c = claim.find(t.job.id); c != claim.end()) {
        t.claim_owner = c->second.first;
        t.claim_epoch = c->second.second;
      }
      out.push_back(std::move(t));
    }
    return out;
  });
}

namespace {

// The Running jobs (of the namespace, if given) of the claims that
// `claims_read` selects as (job_id, worker_id), each with its claim's owner.
Result<std::vector<OrphanedJob>> running_jobs_of_claims(Connection& conn, const Statement& claims_read,
                                                        const std::optional<std::string>& ns) {
  auto claims = conn.query(claims_read);
  ORVANE_TRY(claims);
  std::vector<OrphanedJob> out;
  if (claims->empty()) return out;
  std::unordered_map<std::string, std::string> owner_of;
  std::vector<std::string> ids;
  for (const postgres::Row& r : *claims) {
    ids.push_back(r.text(0));
    owner_of[r.text(0)] = r.text(1);
  }
  auto jobs = postgres::query_jobs(conn, sc::running_jobs_among_ids(kDialect, ids, ns_view(ns)),
                                   &postgres::job_from_summary_row);
  ORVANE_TRY(jobs);
  for (Job& j : *jobs) {
    std::string owner = owner_of[j.id];
    out.push_back({std::move(j), std::move(owner)});
  }
  return out;
}

}  // namespace

Result<std::vector<OrphanedJob>> PostgresStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                        int64_t /*now: unused here*/,
                                                                        const std::optional<std::string>& ns) const {
  if (live_owners.empty()) return std::vector<OrphanedJob>{};
  return with_connection([&](Connection& conn) {
    return running_jobs_of_claims(conn, sc::claims_not_owned_by(kDialect, live_owners), ns);
  });
}

Result<std::vector<OrphanedJob>> PostgresStorage::jobs_claimed_by(std::string_view owner,
                                                                  const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return running_jobs_of_claims(conn, sc::claims_owned_by(kDialect, owner), ns); });
}

Result<uint64_t> PostgresStorage::purge_topic_messages(int64_t now, int64_t budget) const {
  if (budget < 1) return uint64_t{0};
  return with_connection([&](Connection& conn) { return sc::purge_topic_messages_on(conn, kDialect, now, budget); });
}

}  // namespace orvane::storage
