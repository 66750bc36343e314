// The maintenance scans of Running jobs, written once for both SQL backends
// over their session (sql_db.hpp): the timed-out jobs, with their settle
// deadlines and claims, and the jobs of claims whose owner is gone (or of one
// owner). The scans take no row locks; the tick's later steps (settle check,
// reclaim with its owner test) tolerate rows that changed after them.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Running jobs past their time-out, less those whose settle deadline lies
// ahead, each with whether it had a deadline and its claim's owner and epoch.
// One snapshot: read apart, a job whose owner settled it between the reads
// would come back Running with no claim.
template <class Db>
Result<std::vector<TimedOutJob>> list_timed_out_jobs(const Db& db, int64_t now, const std::optional<std::string>& ns) {
  return db.snapshot([&](auto& conn) -> Result<std::vector<TimedOutJob>> {
    auto jobs = Db::jobs(conn, timed_out_jobs(Db::kDialect, now, ns_view(ns)));
    ORVANE_TRY(jobs);
    std::vector<TimedOutJob> out;
    if (jobs->empty()) return out;
    std::vector<std::string> ids;
    ids.reserve(jobs->size());
    for (const Job& j : *jobs) ids.push_back(j.id);
    std::unordered_map<std::string, int64_t> deadline;
    for (const Statement& st : settle_deadlines_of_jobs_chunks(Db::kDialect, ids)) {
      auto rows = conn.query(st);
      ORVANE_TRY(rows);
      for (const auto& r : *rows) deadline[r.text(0)] = r.int64(1);
    }
    std::unordered_map<std::string, std::pair<std::string, std::optional<int64_t>>> claim;
    for (const Statement& st : claims_of_jobs_chunks(Db::kDialect, ids)) {
      auto rows = conn.query(st);
      ORVANE_TRY(rows);
      for (const auto& r : *rows) claim[r.text(0)] = {r.text(1), r.opt_int64(2)};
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

// The Running jobs (of the namespace, if given) of the claims that
// `claims_read` selects as (job_id, worker_id), each with its claim's owner.
template <class Db>
Result<std::vector<OrphanedJob>> running_jobs_of_claims(const Db& db, const Statement& claims_read,
                                                        const std::optional<std::string>& ns) {
  return db.claim_scan([&](auto& conn) -> Result<std::vector<OrphanedJob>> {
    auto claims = conn.query(claims_read);
    ORVANE_TRY(claims);
    std::vector<OrphanedJob> out;
    if (claims->empty()) return out;
    std::unordered_map<std::string, std::string> owner_of;
    std::vector<std::string> ids;
    for (const auto& r : *claims) {
      ids.push_back(r.text(0));
      owner_of[r.text(0)] = r.text(1);
    }
    for (const Statement& st : running_jobs_among_ids_chunks(Db::kDialect, ids, ns_view(ns))) {
      auto jobs = Db::jobs(conn, st);
      ORVANE_TRY(jobs);
      for (Job& j : *jobs) {
        std::string owner = owner_of[j.id];
        out.push_back({std::move(j), std::move(owner)});
      }
    }
    return out;
  });
}

template <class Db>
Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const Db& db, const std::vector<std::string>& live_owners,
                                                       const std::optional<std::string>& ns) {
  if (live_owners.empty()) return std::vector<OrphanedJob>{};
  // One NOT IN over every live owner: splitting it would misread a claim
  // owned by an owner of another chunk as orphaned.
  return running_jobs_of_claims(db, claims_not_owned_by(Db::kDialect, live_owners), ns);
}

template <class Db>
Result<std::vector<OrphanedJob>> jobs_claimed_by(const Db& db, std::string_view owner,
                                                 const std::optional<std::string>& ns) {
  return running_jobs_of_claims(db, claims_owned_by(Db::kDialect, owner), ns);
}

}  // namespace orvane::storage::sql_common
