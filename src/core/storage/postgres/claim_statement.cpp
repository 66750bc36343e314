// The single-statement claim; see claim_statement.hpp. Texts are rendered
// once per shape. Safe from any thread.
#include "core/storage/postgres/claim_statement.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/sql_common/job_columns.hpp"

namespace orvane::storage::postgres {

namespace sc = sql_common;

namespace {

constexpr std::string_view kReplaceStale =
    " ON CONFLICT (job_id) DO UPDATE SET worker_id = EXCLUDED.worker_id, "
    "claimed_at = EXCLUDED.claimed_at, epoch = EXCLUDED.epoch, settle_deadline_ms = NULL";

// Shape bit 0: a namespace is given; bit 1: newest first; bit 2: an owner;
// bit 3: a stale claim row is replaced.
std::string claim_sql(size_t shape) {
  const bool has_ns = shape & 1, lifo = shape & 2, has_owner = shape & 4, replace = shape & 8;
  const std::string order = lifo ? "priority DESC, scheduled_at DESC, id DESC" : "priority DESC, scheduled_at, id";
  std::string started_cols;
  std::string out_cols;
  for (std::string_view c : sc::job_column_names()) {
    started_cols += fmt::format("{}jobs.{}", started_cols.empty() ? "" : ", ", c);
    out_cols += fmt::format("{}s.{}", out_cols.empty() ? "" : ", ", c);
  }
  std::string sql = fmt::format(
      "WITH locked AS (SELECT id, priority, scheduled_at, (has_deps OR COALESCE(expires_at < $2, false)) AS held "
      "FROM jobs WHERE queue = $1 AND status = 0 AND scheduled_at <= $2 AND {} ORDER BY {} LIMIT $3 "
      "FOR UPDATE SKIP LOCKED), "
      "ranked AS (SELECT id, bool_or(held) OVER (ORDER BY {}) AS blocked FROM locked), "
      "started AS (UPDATE jobs SET status = 1, started_at = $2 FROM ranked "
      "WHERE jobs.id = ranked.id AND NOT ranked.blocked AND jobs.status = 0 RETURNING {})",
      has_ns ? "namespace = $4" : "namespace IS NULL", order, order, started_cols);
  if (has_owner) {
    const int owner = has_ns ? 5 : 4;
    sql += fmt::format(
        ", numbered AS (SELECT id, row_number() OVER () AS n FROM started), "
        "claimed AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) "
        "SELECT id, ${}, $2, (${}::text[])[n]::bigint FROM numbered{} RETURNING job_id, epoch)",
        owner, owner + 1, replace ? kReplaceStale : "");
  }
  sql += fmt::format(
      " SELECT {}, {}, m.seen, m.held FROM (SELECT COUNT(*) AS seen, COUNT(*) FILTER (WHERE held) AS held "
      "FROM locked) m LEFT JOIN started s ON true {} ORDER BY {}",
      out_cols, has_owner ? "c.epoch" : "NULL::bigint", has_owner ? "LEFT JOIN claimed c ON c.job_id = s.id" : "",
      lifo ? "s.priority DESC, s.scheduled_at DESC, s.id DESC" : "s.priority DESC, s.scheduled_at, s.id");
  return sql;
}

// The claim of one job, the default drain's every claim: the same rows, with
// LIMIT 1 written into the text, so every plan of it, generic ones too, is
// planned for one row, and with nothing to rank or sort: the one candidate
// locked is started unless it is held. No window, no sort and no numbering
// of the started rows, which cost a one-job claim a tenth of its time on the
// server. Parameters: $1 queue, $2 now, then the namespace, the owner and
// its epochs, as given.
std::string one_job_claim_sql(size_t shape) {
  const bool has_ns = shape & 1, lifo = shape & 2, has_owner = shape & 4, replace = shape & 8;
  std::string started_cols;
  std::string out_cols;
  for (std::string_view c : sc::job_column_names()) {
    started_cols += fmt::format("{}jobs.{}", started_cols.empty() ? "" : ", ", c);
    out_cols += fmt::format("{}s.{}", out_cols.empty() ? "" : ", ", c);
  }
  std::string sql = fmt::format(
      "WITH locked AS (SELECT id, (has_deps OR COALESCE(expires_at < $2, false)) AS held "
      "FROM jobs WHERE queue = $1 AND status = 0 AND scheduled_at <= $2 AND {} ORDER BY {} LIMIT 1 "
      "FOR UPDATE SKIP LOCKED), "
      "started AS (UPDATE jobs SET status = 1, started_at = $2 FROM locked "
      "WHERE jobs.id = locked.id AND NOT locked.held AND jobs.status = 0 RETURNING {})",
      has_ns ? "namespace = $3" : "namespace IS NULL",
      lifo ? "priority DESC, scheduled_at DESC, id DESC" : "priority DESC, scheduled_at, id", started_cols);
  if (has_owner) {
    const int owner = has_ns ? 4 : 3;
    sql += fmt::format(
        ", claimed AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) "
        "SELECT id, ${}, $2, (${}::text[])[1]::bigint FROM started{} RETURNING job_id, epoch)",
        owner, owner + 1, replace ? kReplaceStale : "");
  }
  sql += fmt::format(
      " SELECT {}, {}, m.seen, m.held FROM (SELECT COUNT(*) AS seen, COUNT(*) FILTER (WHERE held) AS held "
      "FROM locked) m LEFT JOIN started s ON true{}",
      out_cols, has_owner ? "c.epoch" : "NULL::bigint", has_owner ? " LEFT JOIN claimed c ON true" : "");
  return sql;
}

// Sorting off, as the windowed claim's transaction has it: the candidate
// read walks a claim-order index even on a table without statistics, never
// the whole backlog sorted (postgres_internal.hpp). The few rows taken are
// still sorted, at the cost that setting gives a sort, which would have the
// server compile the plan (a second and more) on every claim: no compiling,
// then.
//
// The plan is chosen here rather than by the server. Left to itself, the
// server plans a prepared claim anew on every call as soon as the jobs table
// has statistics (its generic plan, which must guess the LIMIT, then looks
// dearer than one planned for the actual values), and the planning took
// longer than the claim it planned: a drain of one job per claim lost a
// third of its rate after the first automatic ANALYZE of a large backlog. So
// a small claim runs the generic plan always, with hash and merge joins off:
// guessing a tenth of the table for the LIMIT, the generic plan would
// otherwise join the claimed rows to the whole table, where a nested loop
// over the primary key reads only the rows taken. A large claim is planned
// for its own values, whose planning its many jobs pay for, and whose joins
// a nested loop would make quadratic.
//
// The settings go in one statement of set_config calls, prepared like the
// claim, rather than one SET LOCAL each: the server parses and runs each
// message of the pipeline on its own, and five of them cost a one-job claim
// more of the server's time than the claim's own update.
constexpr std::string_view kGenericClaim =
    "SELECT set_config('enable_sort', 'off', true), set_config('jit', 'off', true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true), set_config('enable_hashjoin', 'off', true), "
    "set_config('enable_mergejoin', 'off', true)";
constexpr std::string_view kCustomClaim =
    "SELECT set_config('enable_sort', 'off', true), set_config('jit', 'off', true), "
    "set_config('plan_cache_mode', 'force_custom_plan', true)";
// The one-job claim's plan knows its one row, so its join needs no help;
// sorting off and the generic plan it still needs. Without them, on a table
// the server has no statistics of yet (a backlog enqueued since its last
// automatic ANALYZE), the candidate is found by reading every Pending row
// through another index and sorting them: 20,000 rows and 20 ms a claim at
// 20,000 Pending. And a custom plan of it, once statistics exist, probes the
// claim index's ends while planning, hundreds of pages through the entries
// earlier claims left. The settings stay in the transaction: a session
// holding them would plan every other statement it runs with sorting off
// and generic plans forced.
constexpr std::string_view kOneJobClaim =
    "SELECT set_config('enable_sort', 'off', true), set_config('jit', 'off', true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true)";

// Epochs travel as one text array: the statement casts it to bigint.
sc::Value epoch_list(std::span<const int64_t> epochs) {
  std::vector<std::string> texts;
  texts.reserve(epochs.size());
  for (int64_t e : epochs) texts.push_back(std::to_string(e));
  return sc::Value::text_list(std::move(texts));
}

}  // namespace

const sc::Statement& claim_settings(size_t want) {
  static const sc::Statement generic{std::string(kGenericClaim), {}};
  static const sc::Statement custom{std::string(kCustomClaim), {}};
  static const sc::Statement one{std::string(kOneJobClaim), {}};
  if (want == 1) return one;
  return want <= kGenericPlanClaimRows ? generic : custom;
}

sc::Statement claim_statement(std::string_view queue, int64_t now, const std::optional<std::string>& ns, bool lifo,
                              size_t want, std::optional<std::string_view> owner, std::span<const int64_t> epochs,
                              StaleClaims stale) {
  static const std::array<std::string, 16> texts = [] {
    std::array<std::string, 16> t;
    for (size_t shape = 0; shape < t.size(); ++shape) t[shape] = claim_sql(shape);
    return t;
  }();
  static const std::array<std::string, 16> one_job_texts = [] {
    std::array<std::string, 16> t;
    for (size_t shape = 0; shape < t.size(); ++shape) t[shape] = one_job_claim_sql(shape);
    return t;
  }();
  const bool replace = owner && stale == StaleClaims::Replace;
  const size_t shape = (ns ? 1 : 0) | (lifo ? 2 : 0) | (owner ? 4 : 0) | (replace ? 8 : 0);
  const bool one = want == 1;
  sc::Statement st{one ? one_job_texts[shape] : texts[shape], {sc::Value::text(queue), sc::Value::int64(now)}};
  if (!one) st.binds.push_back(sc::Value::int64(static_cast<int64_t>(want)));
  if (ns) st.binds.push_back(sc::Value::text(*ns));
  if (owner) {
    st.binds.push_back(sc::Value::text(*owner));
    st.binds.push_back(epoch_list(epochs));
  }
  return st;
}

sc::Statement lost_claim_lookup(std::string_view owner, int64_t now, std::span<const int64_t> epochs) {
  static const std::string text = [] {
    std::string cols;
    for (std::string_view c : sc::job_column_names()) cols += fmt::format("jobs.{}, ", c);
    return fmt::format(
        "SELECT {}c.epoch FROM execution_claims c JOIN jobs ON jobs.id = c.job_id "
        "WHERE c.worker_id = $1 AND c.claimed_at = $2 AND c.epoch = ANY($3::text[]::bigint[]) AND jobs.status = 1 "
        "ORDER BY jobs.priority DESC, jobs.scheduled_at, jobs.id",
        cols);
  }();
  return sc::Statement{text, {sc::Value::text(owner), sc::Value::int64(now), epoch_list(epochs)}};
}

}  // namespace orvane::storage::postgres
