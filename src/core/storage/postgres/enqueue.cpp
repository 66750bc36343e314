// The five ways a job enters the PostgreSQL store. Each runs its checks and
// its writes in one transaction, so a job and its dependency rows are written
// together or not at all. Unlike SQLite's writer lock, a plain transaction
// does not keep other writers out between a lookup and the insert that
// depends on it: the unique index orders two writers of one unique key (the
// loser's insert fails and it looks again), and debounced enqueues of one
// key take a transaction-scoped advisory lock first. Every enqueue notifies
// the schema's wake channel in its transaction (wake_notify.hpp), sent with
// its last write, so push-mode schedulers hear of the job once it commits.
#include <limits>
#include <set>
#include <unordered_map>

#include "core/storage/clock.hpp"
#include "core/storage/job_id.hpp"
#include "core/storage/new_job_row.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/wake_notify.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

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

Status notify(Connection& conn, std::string_view channel, std::span<const Job> jobs) {
  auto st = postgres::notify_enqueued(channel, jobs);
  if (!st) return {};
  return postgres::run(conn, *st);
}

// A job without dependencies is written and notified in one round trip.
Status insert_and_notify(Connection& conn, std::string_view channel, const Built& b) {
  if (!b.deps.empty()) {
    ORVANE_TRY(postgres::insert_job(conn, b.job, b.deps));
    return notify(conn, channel, {&b.job, 1});
  }
  const auto topic = metadata_topic_subscription(b.job.notes);
  std::vector<sc::Statement> writes{sc::job_insert(kDialect, new_job_row(b.job, topic))};
  if (auto st = postgres::notify_enqueued(channel, {&b.job, 1})) writes.push_back(std::move(*st));
  auto n = conn.execute_all(writes);
  ORVANE_TRY(n);
  return {};
}

Status check_all(Connection& conn, const Built& b) {
  for (const std::string& dep : b.deps) {
    ORVANE_TRY(postgres::check_dependency(conn, dep, b.job.namespace_));
  }
  return {};
}

// The advisory lock key of a debounced enqueue: 64-bit FNV-1a over
// "orvane:debounce:", the namespace when there is one, a 0x1F separator and
// the key, passed on with the same 64 bits as a signed number.
int64_t debounce_lock_key(const std::optional<std::string>& ns, std::string_view key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  feed("orvane:debounce:");
  if (ns) feed(*ns);
  feed("\x1f");
  feed(key);
  return static_cast<int64_t>(hash);
}

// The first unclaimed Pending twin of the key, its candidates locked until
// the transaction ends; taken under the key's advisory lock.
Result<std::optional<Job>> debounce_lock(Connection& conn, const std::optional<std::string>& ns, std::string_view key) {
  ORVANE_TRY(postgres::run(
      conn, sc::Statement{"SELECT pg_advisory_xact_lock($1)", {sc::Value::int64(debounce_lock_key(ns, key))}}));
  auto candidates = conn.query(sc::debounce_candidates(kDialect, key, postgres::ns_view(ns)));
  ORVANE_TRY(candidates);
  if (candidates->empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  for (const postgres::Row& r : *candidates) ids.push_back(r.text(0));
  auto claimed = postgres::query_texts(conn, sc::claimed_job_ids(kDialect, ids));
  ORVANE_TRY(claimed);
  const std::set<std::string> taken(claimed->begin(), claimed->end());
  for (const postgres::Row& r : *candidates) {
    if (!taken.contains(r.text(0))) return std::optional<Job>(postgres::job_from_summary_row(r));
  }
  return std::optional<Job>();
}

}  // namespace

Result<Job> PostgresStorage::enqueue(NewJob input) const {
  Built b = build(std::move(input));
  auto done = transaction([&](Connection& conn) -> Status {
    ORVANE_TRY(check_all(conn, b));
    return insert_and_notify(conn, shared_->wake_channel, b);
  });
  ORVANE_TRY(done);
  return std::move(b.job);
}

Result<std::pair<Job, bool>> PostgresStorage::enqueue_unique(NewJob input) const {
  using Out = std::pair<Job, bool>;
  Built b = build(std::move(input));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = transaction([&](Connection& conn) -> Result<Out> {
      if (b.job.unique_key) {
        auto holder = postgres::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_);
        ORVANE_TRY(holder);
        if (*holder) return Out{std::move(**holder), true};
      }
      ORVANE_TRY(check_all(conn, b));
      ORVANE_TRY(insert_and_notify(conn, shared_->wake_channel, b));
      return Out{b.job, false};
    });
    if (out || !is_unique_violation(out.error())) return out;
    if (!b.job.unique_key) continue;
    // Another writer won the key between our lookup and insert; look again
    // outside any transaction, on a fresh connection.
    auto holder = with_connection(
        [&](Connection& conn) { return postgres::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_); });
    ORVANE_TRY(holder);
    if (*holder) return Out{std::move(**holder), true};
  }
  return fail(CoreError::other(std::string(kUniqueContended)));
}

Result<std::vector<Job>> PostgresStorage::enqueue_batch(std::vector<NewJob> inputs) const {
  std::vector<Built> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) built.push_back(build(std::move(in)));
  if (built.empty()) return std::vector<Job>{};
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

  auto done = transaction([&](Connection& conn) -> Status {
    std::unordered_map<std::string_view, const std::optional<std::string>*> members;
    for (const Built& b : built) members.emplace(b.job.id, &b.job.namespace_);
    // Every check comes before the first insert; a dependency on another job
    // of this batch is accepted wherever that job stands in the batch.
    for (const Built& b : built) {
      for (const std::string& dep : b.deps) {
        if (auto it = members.find(dep); it != members.end()) {
          if (*it->second != b.job.namespace_) return fail(postgres::abort_signal());
          continue;
        }
        ORVANE_TRY(postgres::check_dependency(conn, dep, b.job.namespace_));
      }
    }
    // The 50-row inserts, then every dependency row, sent together.
    std::vector<sc::Statement> writes;
    for (sc::StatementBatch& chunk : sc::job_insert_batch(kDialect, rows)) {
      for (sc::Statement& st : chunk.statements) writes.push_back(std::move(st));
    }
    for (const Built& b : built) {
      for (const std::string& dep : b.deps) {
        writes.push_back(sc::dependency_insert(kDialect, new_job_id(), b.job.id, dep));
      }
    }
    std::vector<Job> jobs;
    jobs.reserve(built.size());
    for (const Built& b : built) jobs.push_back(b.job);
    if (auto st = postgres::notify_enqueued(shared_->wake_channel, jobs)) writes.push_back(std::move(*st));
    auto n = conn.execute_all(writes);
    ORVANE_TRY(n);
    return {};
  });
  ORVANE_TRY(done);
  std::vector<Job> out;
  out.reserve(built.size());
  for (Built& b : built) out.push_back(std::move(b.job));
  return out;
}

Result<std::vector<std::pair<Job, bool>>> PostgresStorage::enqueue_unique_batch(std::vector<NewJob> inputs) const {
  using Out = std::vector<std::pair<Job, bool>>;
  std::vector<Built> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) built.push_back(build(std::move(in)));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = transaction([&](Connection& conn) -> Result<Out> {
      Out pairs;
      pairs.reserve(built.size());
      for (const Built& b : built) {
        if (b.job.unique_key) {
          // Sees this transaction's own inserts: a repeated key yields the
          // first input's job.
          auto holder = postgres::find_unique_holder(conn, *b.job.unique_key, b.job.namespace_);
          ORVANE_TRY(holder);
          if (*holder) {
            pairs.emplace_back(std::move(**holder), true);
            continue;
          }
        }
        ORVANE_TRY(check_all(conn, b));
        ORVANE_TRY(postgres::insert_job(conn, b.job, b.deps));
        pairs.emplace_back(b.job, false);
      }
      std::vector<Job> inserted;
      for (const auto& [job, existed] : pairs) {
        if (!existed) inserted.push_back(job);
      }
      ORVANE_TRY(notify(conn, shared_->wake_channel, inserted));
      return pairs;
    });
    if (out || !is_unique_violation(out.error())) return out;
  }
  return fail(CoreError::other(std::string(kUniqueBatchContended)));
}

Result<Job> PostgresStorage::enqueue_debounced(NewJob input, const DebounceOptions& options) const {
  auto key = validate_debounce(input, options);
  ORVANE_TRY(key);
  Built b = build(std::move(input));
  const int64_t now = now_ms();
  b.job.created_at = now;
  b.job.scheduled_at = saturating_add(now, options.window_ms);

  return transaction([&](Connection& conn) -> Result<Job> {
    auto twin = debounce_lock(conn, b.job.namespace_, *key);
    ORVANE_TRY(twin);
    if (*twin) {
      const Job& target = **twin;
      const int64_t run_at = std::min(saturating_add(target.created_at, options.max_wait_ms), b.job.scheduled_at);
      const std::string payload(b.job.payload.begin(), b.job.payload.end());
      auto st = options.replace_payload ? sc::update_job_run_time_and_payload(kDialect, target.id, run_at, payload)
                                        : sc::update_job_run_time(kDialect, target.id, run_at);
      ORVANE_TRY(postgres::run(conn, st));
      auto reloaded = postgres::job_by_id(conn, target.id);
      ORVANE_TRY(reloaded);
      if (!*reloaded) return fail(CoreError::database("query returned no rows"));
      ORVANE_TRY(notify(conn, shared_->wake_channel, {&**reloaded, 1}));
      return std::move(**reloaded);
    }
    ORVANE_TRY(check_all(conn, b));
    if (options.max_pending) {
      auto pending = postgres::query_int(
          conn, sc::pending_count_in_queue(kDialect, b.job.queue, postgres::ns_view(b.job.namespace_)));
      ORVANE_TRY(pending);
      if (*pending >= *options.max_pending)
        return fail(CoreError::queue_full(b.job.queue, *pending, *options.max_pending));
    }
    ORVANE_TRY(insert_and_notify(conn, shared_->wake_channel, b));
    return b.job;
  });
}

}  // namespace orvane::storage
