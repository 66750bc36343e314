// The read side shared by the job listings and the statistics: a candidate
// set of ids read from an index, then their documents fetched by MGET, a page
// of 500 per round trip, each turned into a listing copy (payload emptied,
// result dropped), so that a listing over many jobs holds only their
// summaries in memory.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_listing.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// The live (job:<id>) or archived (archived:<id>) documents of `ids`, in
// their order; an id without a document is skipped, the first read or decode
// error ends the load.
Result<std::vector<Job>> load_jobs_for_listing(Connection& conn, const RedisStorage& store,
                                               const std::vector<std::string>& ids);
Result<std::vector<Job>> load_archived_jobs_for_listing(Connection& conn, const RedisStorage& store,
                                                        const std::vector<std::string>& ids);

// The jobs a listing starts from: those of one status (from its live or
// archived status set), or without a status every live job, newest first,
// then every archived one. A job archived while the candidates are read is
// kept once, as its archived copy.
Result<std::vector<Job>> load_listing_candidates(Connection& conn, const RedisStorage& store,
                                                 std::optional<int32_t> status);

// A page of the job listings: the jobs passing `filter` strictly after
// `cursor` (if given) in the listing order, newest created first and a tie
// by the larger id first, `skip` of them passed over, then up to `limit`.
Result<std::vector<Job>> listing_page(Connection& conn, const RedisStorage& store, const JobListFilter& filter,
                                      const std::optional<KeysetCursor>& cursor, int64_t skip, int64_t limit);

// The members of an array reply (SMEMBERS, ZRANGE, SINTER) as texts.
Result<std::vector<std::string>> member_texts(const Result<Reply>& reply);

}  // namespace orvane::storage::redis_backend
