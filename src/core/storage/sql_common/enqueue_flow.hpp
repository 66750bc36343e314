// The five ways a job enters a SQL store, written once for both backends
// over their session (sql_db.hpp). Each runs its checks and its writes in
// one write transaction, so a job and its dependency rows are written
// together or not at all. What keeps two writers apart between a lookup and
// the insert that depends on it is the backend's: SQLite's write
// transaction holds the database from its begin; on PostgreSQL the unique
// index orders two writers of one unique key (the loser's insert fails and
// it looks again), and debounced enqueues of one key take the key's lock
// first (Db::debounce_lock).
//
// What the session adds for enqueue:
//   Db::live_job(conn, id)               a `jobs` row by id
//   Db::insert_job_rows(conn, job, deps) the job's row and dependency rows
//   Db::abort_signal()                   the dependency refusal
//   Db::debounce_lock(conn, ns, key)     serialises debounced enqueues of a key
//   db.insert_new(conn, built)           insert_job_rows, then announce
//   db.insert_batch(conn, rows, built)   every row, then every dependency
//                                        row, then announce
//   db.announce(conn, jobs)              tells push-mode schedulers of jobs
//                                        whose writes commit with the
//                                        transaction (PostgreSQL's wake
//                                        channel; on SQLite the facade wakes
//                                        after a successful return)
//   Db::kAnnouncesEnqueues               whether announce does anything, so
//                                        that no list is gathered for none
//   db.insert_alone(built)               insert_new in a write transaction
//                                        of its own, for a job with nothing
//                                        to read first (PostgreSQL sends the
//                                        commit with the writes)
//   db.insert_batch_alone(rows, built)   the same for insert_batch
//   Db::kUniqueLookup                    where enqueue_unique looks for the
//                                        key's holder (UniqueLookup, sql_db.hpp)
// A failure for want of the store says what became of the jobs
// (told_whether_stored, unanswered_enqueue.hpp): on both stores nothing stays
// without its COMMIT, and a COMMIT that went out unanswered is marked so.
// Runs on the caller's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/debounce.hpp"
#include "core/records/new_job_row.hpp"
#include "core/records/unanswered_enqueue.hpp"
#include "core/storage/sql_common/built_job.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

namespace enqueue_detail {

inline constexpr int kUniqueAttempts = 3;
inline constexpr std::string_view kUniqueContended = "enqueue_unique: unique key contended across retries";
inline constexpr std::string_view kUniqueBatchContended = "enqueue_unique_batch: unique key contended across retries";

inline bool is_unique_violation(const CoreError& e) {
  return e.code() == ErrorCode::Database && e.db_kind() == DbErrorKind::UniqueViolation;
}

inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

template <class Db, class Conn>
Status check_all(Conn& conn, const BuiltJob& b) {
  for (const std::string& dep : b.deps) {
    ORVANE_TRY(check_dependency_on<Db>(conn, dep, b.job.namespace_));
  }
  return {};
}

// The ids an unanswered write names (unanswered_enqueue.hpp).
inline std::vector<std::string> ids_of(const std::vector<BuiltJob>& built) {
  std::vector<std::string> ids;
  ids.reserve(built.size());
  for (const BuiltJob& b : built) ids.push_back(b.job.id);
  return ids;
}

inline std::vector<BuiltJob> build_all(std::vector<NewJob> inputs) {
  std::vector<BuiltJob> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) built.push_back(build_job(std::move(in)));
  return built;
}

// The job's row with its checks in a write transaction; one of its own
// when it has no dependency to check.
template <class Db>
Status insert_checked(const Db& db, const BuiltJob& b) {
  if (b.deps.empty()) return db.insert_alone(b);
  return db.write_tx([&](auto& conn) -> Status {
    ORVANE_TRY(check_all<Db>(conn, b));
    return db.insert_new(conn, b);
  });
}

// One attempt of enqueue_unique: the live holder of the key and true, or the
// job inserted and false.
template <class Db>
Result<std::pair<Job, bool>> unique_attempt(const Db& db, const BuiltJob& b) {
  using Out = std::pair<Job, bool>;
  if constexpr (Db::kUniqueLookup == UniqueLookup::BeforeWriteTransaction) {
    if (b.job.unique_key) {
      auto holder = db.autocommit(
          [&](auto& conn) { return find_unique_holder_on<Db>(conn, *b.job.unique_key, b.job.namespace_); });
      ORVANE_TRY(holder);
      if (*holder) return Out{std::move(**holder), true};
    }
    ORVANE_TRY(insert_checked(db, b));
    return Out{b.job, false};
  } else {
    return db.write_tx([&](auto& conn) -> Result<Out> {
      if (b.job.unique_key) {
        auto holder = find_unique_holder_on<Db>(conn, *b.job.unique_key, b.job.namespace_);
        ORVANE_TRY(holder);
        if (*holder) return Out{std::move(**holder), true};
      }
      ORVANE_TRY(check_all<Db>(conn, b));
      ORVANE_TRY(db.insert_new(conn, b));
      return Out{b.job, false};
    });
  }
}

// The first unclaimed Pending twin of the debounce key, if any.
template <class Db, class Conn>
Result<std::optional<Job>> debounce_twin(Conn& conn, const std::optional<std::string>& ns, std::string_view key) {
  ORVANE_TRY(Db::debounce_lock(conn, ns, key));
  auto candidates = conn.query(debounce_candidates(Db::kDialect, key, ns_view(ns)));
  ORVANE_TRY(candidates);
  if (candidates->empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  for (const auto& r : *candidates) ids.push_back(r.text(0));
  auto claimed = first_texts(conn, claimed_job_ids(Db::kDialect, ids));
  ORVANE_TRY(claimed);
  const std::set<std::string> taken(claimed->begin(), claimed->end());
  for (const auto& r : *candidates) {
    if (!taken.contains(r.text(0))) return std::optional<Job>(live_job_from_row(r, false));
  }
  return std::optional<Job>();
}

}  // namespace enqueue_detail

template <class Db>
Result<Job> enqueue(const Db& db, NewJob input) {
  BuiltJob b = build_job(std::move(input));
  ORVANE_TRY(told_whether_stored(enqueue_detail::insert_checked(db, b), {&b.job.id, 1}));
  return std::move(b.job);
}

// The job, or the live holder of its unique key and true.
template <class Db>
Result<std::pair<Job, bool>> enqueue_unique(const Db& db, NewJob input) {
  using Out = std::pair<Job, bool>;
  BuiltJob b = build_job(std::move(input));
  for (int attempt = 0; attempt < enqueue_detail::kUniqueAttempts; ++attempt) {
    auto out = enqueue_detail::unique_attempt(db, b);
    if (out || !enqueue_detail::is_unique_violation(out.error()))
      return told_whether_stored(std::move(out), {&b.job.id, 1});
    if (!b.job.unique_key) continue;
    // Another writer won the key between our lookup and insert; look again
    // outside any transaction, on a fresh connection. The insert was rolled
    // back: a lookup that fails leaves nothing stored.
    auto holder = told_whether_stored(
        db.autocommit([&](auto& conn) { return find_unique_holder_on<Db>(conn, *b.job.unique_key, b.job.namespace_); }),
        {&b.job.id, 1});
    ORVANE_TRY(holder);
    if (*holder) return Out{std::move(**holder), true};
  }
  return fail(CoreError::other(std::string(enqueue_detail::kUniqueContended)));
}

template <class Db>
Result<std::vector<Job>> enqueue_batch(const Db& db, std::vector<NewJob> inputs) {
  std::vector<BuiltJob> built = enqueue_detail::build_all(std::move(inputs));
  if (built.empty()) return std::vector<Job>{};
  // The rows borrow from the jobs and their topic pairs; both outlive the
  // transaction, and `topics` never reallocates once reserved.
  std::vector<std::optional<TopicSubscription>> topics;
  topics.reserve(built.size());
  std::vector<JobRow> rows;
  rows.reserve(built.size());
  for (const BuiltJob& b : built) {
    topics.push_back(metadata_topic_subscription(b.job.notes));
    rows.push_back(new_job_row(b.job, topics.back()));
  }

  // Every check comes before the first insert; a dependency on another job
  // of this batch is accepted wherever that job stands in the batch, and
  // needs no read. The rest are read in the write transaction.
  std::unordered_map<std::string_view, const std::optional<std::string>*> members;
  for (const BuiltJob& b : built) members.emplace(b.job.id, &b.job.namespace_);
  std::vector<std::pair<const std::string*, const std::optional<std::string>*>> outside;
  for (const BuiltJob& b : built) {
    for (const std::string& dep : b.deps) {
      if (auto it = members.find(dep); it != members.end()) {
        if (*it->second != b.job.namespace_) return fail(Db::abort_signal());
        continue;
      }
      outside.emplace_back(&dep, &b.job.namespace_);
    }
  }
  const std::span<const JobRow> row_span(rows);
  const std::span<const BuiltJob> built_span(built);
  auto done = outside.empty() ? db.insert_batch_alone(row_span, built_span) : db.write_tx([&](auto& conn) -> Status {
    for (const auto& [dep, ns] : outside) ORVANE_TRY(check_dependency_on<Db>(conn, *dep, *ns));
    return db.insert_batch(conn, row_span, built_span);
  });
  ORVANE_TRY(told_whether_stored(std::move(done), enqueue_detail::ids_of(built)));
  std::vector<Job> out;
  out.reserve(built.size());
  for (BuiltJob& b : built) out.push_back(std::move(b.job));
  return out;
}

// Each job, or the live holder of its unique key and true.
template <class Db>
Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(const Db& db, std::vector<NewJob> inputs) {
  using Out = std::vector<std::pair<Job, bool>>;
  std::vector<BuiltJob> built = enqueue_detail::build_all(std::move(inputs));
  for (int attempt = 0; attempt < enqueue_detail::kUniqueAttempts; ++attempt) {
    auto out = db.write_tx([&](auto& conn) -> Result<Out> {
      Out pairs;
      pairs.reserve(built.size());
      std::vector<Job> inserted;
      for (const BuiltJob& b : built) {
        if (b.job.unique_key) {
          // Sees this transaction's own inserts: a repeated key yields the
          // first input's job.
          auto holder = find_unique_holder_on<Db>(conn, *b.job.unique_key, b.job.namespace_);
          ORVANE_TRY(holder);
          if (*holder) {
            pairs.emplace_back(std::move(**holder), true);
            continue;
          }
        }
        ORVANE_TRY(enqueue_detail::check_all<Db>(conn, b));
        ORVANE_TRY(Db::insert_job_rows(conn, b.job, b.deps));
        pairs.emplace_back(b.job, false);
        if constexpr (Db::kAnnouncesEnqueues) inserted.push_back(b.job);
      }
      ORVANE_TRY(db.announce(conn, inserted));
      return pairs;
    });
    if (out || !enqueue_detail::is_unique_violation(out.error()))
      return told_whether_stored(std::move(out), enqueue_detail::ids_of(built));
  }
  return fail(CoreError::other(std::string(enqueue_detail::kUniqueBatchContended)));
}

// A debounced job: a Pending unclaimed twin of the key has its run time
// pushed back (no later than max_wait after the twin was created) and
// optionally its payload replaced; else the job is enqueued, refused with
// QueueFull when the queue holds max_pending Pending jobs.
template <class Db>
Result<Job> enqueue_debounced(const Db& db, NewJob input, const DebounceOptions& options) {
  auto key = validate_debounce(input, options);
  ORVANE_TRY(key);
  BuiltJob b = build_job(std::move(input));
  const int64_t now = now_ms();
  b.job.created_at = now;
  b.job.scheduled_at = enqueue_detail::saturating_add(now, options.window_ms);

  // The job the transaction writes, the twin it slides or the new one, once
  // it is known: a COMMIT left unanswered names it.
  std::string written = b.job.id;
  auto out = db.write_tx([&](auto& conn) -> Result<Job> {
    auto twin = enqueue_detail::debounce_twin<Db>(conn, b.job.namespace_, *key);
    ORVANE_TRY(twin);
    if (*twin) {
      const Job& target = **twin;
      written = target.id;
      const int64_t run_at =
          std::min(enqueue_detail::saturating_add(target.created_at, options.max_wait_ms), b.job.scheduled_at);
      const std::string payload(b.job.payload.begin(), b.job.payload.end());
      auto st = options.replace_payload ? update_job_run_time_and_payload(Db::kDialect, target.id, run_at, payload)
                                        : update_job_run_time(Db::kDialect, target.id, run_at);
      ORVANE_TRY(run_on(conn, st));
      auto reloaded = Db::live_job(conn, target.id);
      ORVANE_TRY(reloaded);
      if (!*reloaded) return fail(CoreError::database("query returned no rows"));
      ORVANE_TRY(db.announce(conn, std::span<const Job>(&**reloaded, 1)));
      return std::move(**reloaded);
    }
    ORVANE_TRY(enqueue_detail::check_all<Db>(conn, b));
    if (options.max_pending) {
      auto pending = first_int(conn, pending_count_in_queue(Db::kDialect, b.job.queue, ns_view(b.job.namespace_)));
      ORVANE_TRY(pending);
      if (*pending >= *options.max_pending)
        return fail(CoreError::queue_full(b.job.queue, *pending, *options.max_pending));
    }
    ORVANE_TRY(db.insert_new(conn, b));
    return b.job;
  });
  return told_whether_stored(std::move(out), {&written, 1});
}

}  // namespace orvane::storage::sql_common
