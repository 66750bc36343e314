// The five ways a job enters the SQLite store. Each runs its checks and its
// writes in one BEGIN IMMEDIATE transaction, so no other writer commits
// between a lookup and the insert that depends on it. Nothing here wakes the
// scheduler: the facade does after a successful return.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

constexpr int kUniqueAttempts = 3;
constexpr std::string_view kUniqueContended = "enqueue_unique: unique key contended across retries";
constexpr std::string_view kUniqueBatchContended = "enqueue_unique_batch: unique key contended across retries";

struct Built {
  Job job;
  std::vector<std::string> deps;
};

Built build(NewJob input) {
  std::vector<std::string> deps = input.depends_on;
  return Built{Job::create(std::move(input)), std::move(deps)};
}

bool is_unique_violation(const CoreError& e) {
  return e.code() == ErrorCode::Database && e.db_kind() == DbErrorKind::UniqueViolation;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  return ns ? std::optional<std::string_view>(*ns) : std::nullopt;
}

Status check_all(Connection& conn, const Built& b) {
  for (const std::string& dep : b.deps) {
    ORVANE_TRY(sqlite::check_dependencies(conn, dep, b.job.namespace_));
  }
  return {};
}

}  // namespace

Result<Job> SqliteStorage::enqueue(NewJob input) const {
  Built b = build(std::move(input));
  auto done = write_tx([&](Connection& conn) -> Status {
    ORVANE_TRY(check_all(conn, b));
    return sqlite::insert_job(conn, b.job, b.deps);
  });
  ORVANE_TRY(done);
  return std::move(b.job);
}

Result<std::pair<Job, bool>> SqliteStorage::enqueue_unique(NewJob input) const {
  using Out = std::pair<Job, bool>;
  Built b = build(std::move(input));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = write_tx([&](Connection& conn) -> Result<Out> {
      if (b.job.unique_key) {
        auto holder = sqlite::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_);
        ORVANE_TRY(holder);
        if (*holder) return Out{std::move(**holder), true};
      }
      ORVANE_TRY(check_all(conn, b));
      ORVANE_TRY(sqlite::insert_job(conn, b.job, b.deps));
      return Out{b.job, false};
    });
    if (out || !is_unique_violation(out.error())) return out;
    if (!b.job.unique_key) continue;
    // Another writer won the key between our lookup and insert; look again
    // outside any transaction, on a fresh connection.
    auto holder = with_connection(
        [&](Connection& conn) { return sqlite::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_); });
    ORVANE_TRY(holder);
    if (*holder) return Out{std::move(**holder), true};
  }
  return fail(CoreError::other(std::string(kUniqueContended)));
}

Result<std::vector<Job>> SqliteStorage::enqueue_batch(std::vector<NewJob> inputs) const {
  std::vector<Built> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) built.push_back(build(std::move(in)));
  // The rows borrow from the jobs and their topic pairs; both outlive the
  // transaction, and `topics` never reallocates once reserved.
  std::vector<std::optional<TopicSubscription>> topics;
  topics.reserve(built.size());
  std::vector<sc::JobRow> rows;
  rows.reserve(built.size());
  for (const Built& b : built) {
    topics.push_back(metadata_topic_subscription(b.job.notes));
    rows.push_back(new_job_row(b.job, topics.back()));
  }
  if (built.empty()) return std::vector<Job>{};

  auto done = write_tx([&](Connection& conn) -> Status {
    std::unordered_map<std::string_view, const std::optional<std::string>*> members;
    for (const Built& b : built) members.emplace(b.job.id, &b.job.namespace_);
    // Every check comes before the first insert; a dependency on another job
    // of this batch is accepted wherever that job stands in the batch.
    for (const Built& b : built) {
      for (const std::string& dep : b.deps) {
        if (auto it = members.find(dep); it != members.end()) {
          if (!sqlite::same_namespace(*it->second, b.job.namespace_)) return fail(sqlite::abort_signal());
          continue;
        }
        ORVANE_TRY(sqlite::check_dependencies(conn, dep, b.job.namespace_));
      }
    }
    // One chunk's statements at a time: a large batch never holds them all.
    const std::span<const sc::JobRow> all(rows);
    for (size_t i = 0; i < all.size(); i += sc::kJobInsertChunk) {
      ORVANE_TRY(
          conn.execute(sc::job_insert_chunk(kDialect, all.subspan(i, std::min(sc::kJobInsertChunk, all.size() - i)))));
    }
    for (const Built& b : built) {
      ORVANE_TRY(sqlite::insert_dependency_rows(conn, b.job.id, b.deps));
    }
    return {};
  });
  ORVANE_TRY(done);
  std::vector<Job> out;
  out.reserve(built.size());
  for (Built& b : built) out.push_back(std::move(b.job));
  return out;
}

Result<std::vector<std::pair<Job, bool>>> SqliteStorage::enqueue_unique_batch(std::vector<NewJob> inputs) const {
  using Out = std::vector<std::pair<Job, bool>>;
  std::vector<Built> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) built.push_back(build(std::move(in)));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = write_tx([&](Connection& conn) -> Result<Out> {
      Out pairs;
      pairs.reserve(built.size());
      for (const Built& b : built) {
        if (b.job.unique_key) {
          // Sees this transaction's own inserts: a repeated key yields the
          // first input's job.
          auto holder = sqlite::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_);
          ORVANE_TRY(holder);
          if (*holder) {
            pairs.emplace_back(std::move(**holder), true);
            continue;
          }
        }
        ORVANE_TRY(check_all(conn, b));
        ORVANE_TRY(sqlite::insert_job(conn, b.job, b.deps));
        pairs.emplace_back(b.job, false);
      }
      return pairs;
    });
    if (out || !is_unique_violation(out.error())) return out;
  }
  return fail(CoreError::other(std::string(kUniqueBatchContended)));
}

Result<Job> SqliteStorage::enqueue_debounced(NewJob input, const DebounceOptions& options) const {
  auto key = validate_debounce(input, options);
  ORVANE_TRY(key);
  Built b = build(std::move(input));
  int64_t now = now_ms();
  b.job.created_at = now;
  b.job.scheduled_at = saturating_add(now, options.window_ms);

  return write_tx([&](Connection& conn) -> Result<Job> {
    auto candidates = conn.query(sc::debounce_candidates(kDialect, *key, ns_view(b.job.namespace_)));
    ORVANE_TRY(candidates);
    std::optional<Job> target;
    if (!candidates->empty()) {
      std::vector<std::string> ids;
      for (const sqlite::Row& r : *candidates) ids.push_back(r.text(0));
      auto claimed = conn.query(sc::claimed_job_ids(kDialect, ids));
      ORVANE_TRY(claimed);
      std::set<std::string> taken;
      for (const sqlite::Row& r : *claimed) taken.insert(r.text(0));
      for (const sqlite::Row& r : *candidates) {
        if (!taken.contains(r.text(0))) {
          target = sqlite::job_from_summary_row(r);
          break;
        }
      }
    }
    if (target) {
      int64_t run_at = std::min(saturating_add(target->created_at, options.max_wait_ms), b.job.scheduled_at);
      std::string payload(b.job.payload.begin(), b.job.payload.end());
      auto st = options.replace_payload ? sc::update_job_run_time_and_payload(kDialect, target->id, run_at, payload)
                                        : sc::update_job_run_time(kDialect, target->id, run_at);
      ORVANE_TRY(conn.execute(st));
      auto reloaded = sqlite::job_by_id(conn, target->id);
      ORVANE_TRY(reloaded);
      if (!*reloaded) return fail(CoreError::database("query returned no rows"));
      return std::move(**reloaded);
    }
    ORVANE_TRY(check_all(conn, b));
    if (options.max_pending) {
      auto count = conn.query_one(sc::pending_count_in_queue(kDialect, b.job.queue, ns_view(b.job.namespace_)));
      ORVANE_TRY(count);
      int64_t pending = *count ? (*count)->int64(0) : 0;
      if (pending >= *options.max_pending)
        return fail(CoreError::queue_full(b.job.queue, pending, *options.max_pending));
    }
    ORVANE_TRY(sqlite::insert_job(conn, b.job, b.deps));
    return b.job;
  });
}

}  // namespace orvane::storage
