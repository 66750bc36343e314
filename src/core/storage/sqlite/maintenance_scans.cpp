// The maintenance scans on SQLite (expiry is a take-out pass of
// sql_common/control_flow.hpp, in control.cpp): the timed-out and orphaned
// Running jobs (and those of one claim owner), and the archive row-quota
// trim.
// The scans read inside one deferred (read) transaction, so their chunked id
// reads see one snapshot; the tick's later steps (settle check, reclaim with
// its owner test) tolerate rows that changed after it.
// Thread-safety: as SqliteStorage.
#include <unordered_map>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

Result<std::vector<TimedOutJob>> SqliteStorage::list_timed_out_jobs(int64_t now,
                                                                    const std::optional<std::string>& ns) const {
  // One read transaction: the chunks of the deadline read see one snapshot.
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) -> Result<std::vector<TimedOutJob>> {
    auto jobs =
        sqlite::query_jobs(conn, sc::timed_out_jobs(kDialect, now, sqlite::ns_view(ns)), &sqlite::job_from_summary_row);
    ORVANE_TRY(jobs);
    std::vector<TimedOutJob> out;
    if (jobs->empty()) return out;
    std::vector<std::string> ids;
    ids.reserve(jobs->size());
    for (const Job& j : *jobs) ids.push_back(j.id);
    std::unordered_map<std::string, int64_t> deadline;
    for (const Statement& st : sc::settle_deadlines_of_jobs_chunks(kDialect, ids)) {
      auto rows = conn.query(st);
      ORVANE_TRY(rows);
      for (const sqlite::Row& r : *rows) deadline[r.text(0)] = r.int64(1);
    }
    std::unordered_map<std::string, std::pair<std::string, std::optional<int64_t>>> claim;
    for (const Statement& st : sc::claims_of_jobs_chunks(kDialect, ids)) {
      auto rows = conn.query(st);
      ORVANE_TRY(rows);
      for (const sqlite::Row& r : *rows) claim[r.text(0)] = {r.text(1), r.opt_int64(2)};
    }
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

// The Running jobs (of the namespace, if given) of the claims that `claims`
// selects as (job_id, worker_id), each with its claim's owner.
Result<std::vector<OrphanedJob>> running_jobs_of_claims(Connection& conn, const Statement& claims_read,
                                                        const std::optional<std::string>& ns) {
  auto claims = conn.query(claims_read);
  ORVANE_TRY(claims);
  std::vector<OrphanedJob> out;
  if (claims->empty()) return out;
  std::unordered_map<std::string, std::string> owner_of;
  std::vector<std::string> ids;
  for (const sqlite::Row& r : *claims) {
    ids.push_back(r.text(0));
    owner_of[r.text(0)] = r.text(1);
  }
  for (const Statement& st : sc::running_jobs_among_ids_chunks(kDialect, ids, sqlite::ns_view(ns))) {
    auto jobs = sqlite::query_jobs(conn, st, &sqlite::job_from_summary_row);
    ORVANE_TRY(jobs);
    for (Job& j : *jobs) {
      std::string owner = owner_of[j.id];
      out.push_back({std::move(j), std::move(owner)});
    }
  }
  return out;
}

}  // namespace

Result<std::vector<OrphanedJob>> SqliteStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                      int64_t /*now: unused on SQLite*/,
                                                                      const std::optional<std::string>& ns) const {
  if (live_owners.empty()) return std::vector<OrphanedJob>{};
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    // One NOT IN over every live owner: splitting it would misread a claim
    // owned by an owner of another chunk as orphaned.
    return running_jobs_of_claims(conn, sc::claims_not_owned_by(kDialect, live_owners), ns);
  });
}

Result<std::vector<OrphanedJob>> SqliteStorage::jobs_claimed_by(std::string_view owner,
                                                                const std::optional<std::string>& ns) const {
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    return running_jobs_of_claims(conn, sc::claims_owned_by(kDialect, owner), ns);
  });
}

}  // namespace orvane::storage
