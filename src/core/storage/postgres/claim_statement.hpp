// The common claim in one statement and one round trip, committed on its
// own: it locks the first `want` due candidates of the queue in claim order
// (skipping rows other claimers hold), moves those ahead of the first one
// that needs a look of its own (unfinished dependencies, or an expiry
// passed) to Running, writes their execution claims when an owner is given
// and reads the started jobs back in full. It locks only as many rows as it
// may take, where the windowed claim (claims.cpp) locks a whole window; that
// one runs after it when a held candidate stopped it.
//
// Rows: one per started job, in claim order: the job_columns, then its
// epoch (NULL without an owner), then how many rows it locked and how many of
// them were held; with no job started, one row whose job columns are NULL.
// A claim of one job has a text of its own, the same rows without ranking
// or sorting them (claim_statement.cpp).
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::postgres {

inline constexpr size_t kClaimStatementJobColumns = 26;

// Claims of up to this many jobs run on the server's generic plan of the
// statement; larger ones are planned for their own values.
inline constexpr size_t kGenericPlanClaimRows = 64;

// What the claim of `want` jobs sets in its transaction before the
// statement: one statement, whose settings last to the transaction's end.
const sql_common::Statement& claim_settings(size_t want);

// How the claim writes the execution claims. A Pending job rarely still
// holds a claim row (a put-back whose clear failed leaves one), so the
// claim first inserts them plainly: an insert that may replace a row first
// probes the key and logs each row's confirmation as a record of its own
// (a few percent of a claim's time on the server, one log record a job).
// A stale row then fails that statement with a unique violation, its
// transaction takes nothing back but itself, and the claim runs again
// replacing the row, with a fresh epoch, so the earlier attempt's results
// stay fenced out.
enum class StaleClaims { Refuse, Replace };

// With an owner, `epochs` holds one epoch per job it may claim (`want` of
// them), handed out in claim order: the caller keeps them, as with the
// owner and `now` they name the claim should its answer be lost.
sql_common::Statement claim_statement(std::string_view queue, int64_t now, const std::optional<std::string>& ns,
                                      bool lifo, size_t want, std::optional<std::string_view> owner,
                                      std::span<const int64_t> epochs, StaleClaims stale = StaleClaims::Refuse);

// The jobs a claim whose answer was lost took: those still Running under a
// claim row of `owner`, made at `now` with one of `epochs`. A claim commits
// whole, so finding one of them means it ran. Rows: the job_columns, then
// the epoch, in claim order.
sql_common::Statement lost_claim_lookup(std::string_view owner, int64_t now, std::span<const int64_t> epochs);

}  // namespace orvane::storage::postgres
