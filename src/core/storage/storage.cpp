// The facade's own steps around the dispatch; see storage.hpp.
#include "core/storage/storage.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/records/clock.hpp"
#include "core/records/debug_text.hpp"
#include "core/records/namespaced_name.hpp"
#include "core/records/stored_text.hpp"
#include "core/storage/postgres/postgres_storage.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "core/storage/sqlite/db_target.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite_wakes.hpp"

// One backend call per operation: `ORVANE_DISPATCH(op, args...)` calls
// backend->op(args...) on whichever backend the facade holds.
#define ORVANE_DISPATCH(op, ...) \
  std::visit([&](const auto& backend_handle) { return backend_handle->op(__VA_ARGS__); }, backend_)
// A property only some backends define; the others answer `fallback`.
#define ORVANE_DISPATCH_OR(op, fallback)                     \
  std::visit(                                                \
      [](const auto& backend_handle) -> decltype(fallback) { \
        if constexpr (requires { backend_handle->op(); })    \
          return backend_handle->op();                       \
        else                                                 \
          return fallback;                                   \
      },                                                     \
      backend_)

namespace orvane::storage {

// Turns each entry of the included operation list into a member function that forwards to the
// backend method of the same name. `params` and `args` come with their own parentheses, so that
// their commas do not split the macro's arguments; `params` is pasted as it is, as the parameter
// list. An operation that needs extra steps in the facade is written out by hand further down
// instead.
#define ORVANE_STORAGE_OP(R, name, params, args) \
  R Storage::name params const { return ORVANE_DISPATCH(name, ORVANE_UNPARENTHESIZED args); }
// Strips the parentheses from `args`: placed before `(id, ns)` it leaves `id, ns`, which then
// become the separate arguments of the backend call.
#define ORVANE_UNPARENTHESIZED(...) __VA_ARGS__
// The list tells two kinds of operation apart, but the facade forwards both in the same way, so
// both names stand for one macro. The names are undefined again after the include, which leaves
// them free for another definition.
#define ORVANE_SHARED_SQL_OP ORVANE_STORAGE_OP
#define ORVANE_DIALECT_SQL_OP ORVANE_STORAGE_OP
#include "core/storage/storage_operations.inc"
#undef ORVANE_DIALECT_SQL_OP
#undef ORVANE_SHARED_SQL_OP
#undef ORVANE_UNPARENTHESIZED
#undef ORVANE_STORAGE_OP

namespace {

template <class T>
std::vector<T> first_only(std::vector<T> v) {
  if (v.size() > 1) v.resize(1);
  return v;
}

// Returns a view into `s`, so it is valid only as long as that text. For " 12\n" the first
// non-blank is at 1 and the last at 2, which gives substr(1, 2), "12"; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// Digits with one optional leading "+", nothing else, within u32.
std::optional<uint32_t> parse_u32(std::string_view s) {
  // std::from_chars accepts no leading plus, so it is removed here. Only one is: "+7" reads as 7,
  // "++7" fails the digit test, and a lone "+" is caught as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // After the digit test the failure left to catch is overflow: 4294967295 still fits, 4294967296
  // does not and gives nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A job this call wrote due now wakes the schedulers of this process on the
// store, whatever their mode (local_wakes.hpp); a later one is left to their
// polls and wake times. `job_of` reads the job of an element.
template <class Elements, class JobOf>
void wake_local(LocalWakes& wakes, const Elements& written, JobOf job_of) {
  // With nobody listening, the clock reading and the walk over the jobs are both spared.
  if (!wakes.listened()) return;
  const int64_t now = now_ms();
  for (const auto& e : written) {
    const Job& j = job_of(e);
    // The status matters as well as the time, because the element may be a job that is past
    // waiting, such as the holder of a unique key that already runs or a shed row that is dead.
    // Neither gives a scheduler anything to claim.
    if (j.status == JobStatus::Pending && j.scheduled_at <= now) {
      // The wake names no job and no queue, so one call does for the whole list and the first due
      // job ends the search.
      wakes.due();
      return;
    }
  }
}

// These two return references into the element, so checking a batch copies no job.
const Job& job_itself(const Job& j) { return j; }
const Job& job_of_pair(const JobAndHolder& p) { return p.first; }

// The SQLite arm, for the facade's own steps that only it takes.
const SqliteStorage* sqlite_of(const Storage::Backend& backend) {
  // Null for the other backends. The pointer is borrowed from the facade's shared pointer and must
  // not be kept beyond it.
  const auto* arm = std::get_if<std::shared_ptr<const SqliteStorage>>(&backend);
  return arm ? arm->get() : nullptr;
}

}  // namespace

// The backend is moved behind a shared pointer to const, so the facade can call only its const
// operations, and whoever copies the pointer works on the same backend object.
Storage::Storage(SqliteStorage sqlite) : backend_(std::make_shared<const SqliteStorage>(std::move(sqlite))) {}

Storage::Storage(PostgresStorage postgres) : backend_(std::make_shared<const PostgresStorage>(std::move(postgres))) {}

Storage::Storage(RedisStorage redis) : backend_(std::make_shared<const RedisStorage>(std::move(redis))) {}

Result<Storage> Storage::open_redis(std::string_view db_url, std::string_view prefix) {
  auto redis = RedisStorage::open(db_url, prefix);
  ORVANE_TRY(redis);
  return Storage(std::move(*redis));
}

Result<Storage> Storage::open_postgres(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                       bool auto_migrate) {
  auto postgres = PostgresStorage::open(db_url, pool_size, schema, auto_migrate);
  ORVANE_TRY(postgres);
  return Storage(std::move(*postgres));
}

// The pool size is not open to the caller here, as it is for Postgres: SQLite stores opened
// through the facade get kDefaultPoolSize.
Result<Storage> Storage::open_sqlite(std::string_view path, bool auto_migrate) {
  auto sqlite = SqliteStorage::open(path, SqliteStorage::kDefaultPoolSize, auto_migrate);
  ORVANE_TRY(sqlite);
  return Storage(std::move(*sqlite));
}

// Returns the reason to refuse the path, or nullopt when this check has none. It only looks at the
// text and opens nothing.
std::optional<std::string> Storage::sqlite_path_refusal(std::string_view path) {
  // Tested first, so that the target parser is not handed a text with a NUL in it.
  if (holds_nul(path)) return nul_text_error(path).message();
  if (!sqlite::parse_db_target(path).private_database) return std::nullopt;
  return sqlite::private_database_text(path);
}

storage::QuotaCache& Storage::quota_cache() const {
  // The return type is spelled out because a lambda's deduced type would drop the reference and
  // yield a value. The caller needs the backend's own cache, which all users of that backend
  // share.
  return std::visit([](const auto& b) -> storage::QuotaCache& { return b->quota_cache(); }, backend_);
}

storage::LocalWakes& Storage::local_wakes() const {
  return std::visit([](const auto& b) -> storage::LocalWakes& { return b->local_wakes(); }, backend_);
}

uint32_t Storage::claim_batch_factor() const { return ORVANE_DISPATCH(claim_batch_factor); }
// The type of the fallback is also the visitor's return type, hence `uint32_t{1}` and not a plain
// 1, which would make it int. The choice is made at compile time: a backend that lacks the method
// gets the fallback without a word, so renaming the method in a backend would quietly switch it to
// 1.
uint32_t Storage::claim_concurrency() const { return ORVANE_DISPATCH_OR(claim_concurrency, uint32_t{1}); }
uint32_t Storage::result_batches_in_flight() const { return ORVANE_DISPATCH_OR(result_batches_in_flight, uint32_t{1}); }
bool Storage::single_writer() const { return ORVANE_DISPATCH_OR(single_writer, false); }
bool Storage::push_dispatch_default() const { return ORVANE_DISPATCH(push_dispatch_default); }
std::unique_ptr<WakeFeed> Storage::listen_for_wakes(const std::optional<std::string>& ns,
                                                    const std::vector<std::string>& queues) const {
  // Redis listens to the notify channels of the scheduler's own queues; the
  // other backends' wake-ups cover the whole store.
  return std::visit(
      [&](const auto& b) -> std::unique_ptr<WakeFeed> {
        // Chosen at compile time by whether the backend's method accepts these two arguments. A
        // backend that takes none gets the plain call, and `ns` and `queues` are then not used.
        if constexpr (requires { b->listen_for_wakes(ns, queues); })
          return b->listen_for_wakes(ns, queues);
        else
          return b->listen_for_wakes();
      },
      backend_);
}
void Storage::notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at) const {
  ORVANE_DISPATCH(notify_or_defer, ns, queue, run_at);
}

Result<std::vector<Job>> Storage::enqueue(std::vector<NewJob> jobs) const {
  // front() below needs an element, so an empty list is answered with an empty list before any
  // backend is called.
  if (jobs.empty()) return std::vector<Job>{};
  auto out = std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        // std::visit runs the lambda for the held backend alone, so the move out of `jobs` happens
        // once. From here on the request is spent, and later steps must read the job the backend
        // returned.
        auto job = b->enqueue(std::move(jobs.front()));
        // Returns from the lambda, not from enqueue(): a failure ends up in `out`, which is why
        // both wake steps test it first.
        ORVANE_TRY(job);
        return std::vector<Job>{std::move(*job)};
      },
      backend_);
  if (const SqliteStorage* s = sqlite_of(backend_); out && s)
    s->notify_or_defer(out->front().namespace_, out->front().queue, out->front().scheduled_at);
  // A second wake-up, separate from the SQLite one above: that one carries queue and run time and
  // also covers later jobs, while this one goes to local listeners on any backend and only for a
  // job that is due now.
  if (out) wake_local(local_wakes(), *out, job_itself);
  return out;
}

Result<std::vector<Job>> Storage::enqueue_debounced(const DebounceOptions& options, std::vector<NewJob> jobs) const {
  if (jobs.empty()) return std::vector<Job>{};
  auto out = std::visit(
      [&](const auto& b) -> Result<std::vector<Job>> {
        // The wake-ups below use the run time in the job that comes back, so they follow what the
        // store now holds and not what the caller asked for.
        auto job = b->enqueue_debounced(std::move(jobs.front()), options);
        ORVANE_TRY(job);
        return std::vector<Job>{std::move(*job)};
      },
      backend_);
  if (const SqliteStorage* s = sqlite_of(backend_); out && s)
    s->notify_or_defer(out->front().namespace_, out->front().queue, out->front().scheduled_at);
  if (out) wake_local(local_wakes(), *out, job_itself);
  return out;
}

Result<std::vector<JobAndHolder>> Storage::enqueue_unique(std::vector<NewJob> jobs) const {
  // As in enqueue(), this guards the front() call below.
  if (jobs.empty()) return std::vector<JobAndHolder>{};
  auto out = std::visit(
      [&](const auto& b) -> Result<std::vector<JobAndHolder>> {
        auto pair = b->enqueue_unique(std::move(jobs.front()));
        ORVANE_TRY(pair);
        return std::vector<JobAndHolder>{std::move(*pair)};
      },
      backend_);
  // The holder's run time wakes too: it may be due already.
  if (const SqliteStorage* s = sqlite_of(backend_); out && s) {
    const Job& j = out->front().first;
    s->notify_or_defer(j.namespace_, j.queue, j.scheduled_at);
  }
  // The Pending test inside matters here: when the pair brings back a holder that is already
  // running, the local schedulers are left alone.
  if (out) wake_local(local_wakes(), *out, job_of_pair);
  return out;
}

Result<TiedEnqueue> Storage::enqueue_tied(NewJob job, const JobTie& tie, const ShedRow* shed) const {
  // Success does not imply a job: `out->job` may be empty, and then neither wake step below runs.
  auto out = ORVANE_DISPATCH(enqueue_tied, std::move(job), tie, shed);
  // A shed row is no job to run: nobody is woken for it.
  if (const SqliteStorage* s = sqlite_of(backend_); out && s && out->job && out->job->status != JobStatus::Dead) {
    const Job& j = *out->job;
    s->notify_or_defer(j.namespace_, j.queue, j.scheduled_at);
  }
  // Wraps the one job in a span, since wake_local() walks a range; nothing is copied. No test for
  // Dead is needed as above, because wake_local() reacts only to Pending jobs.
  if (out && out->job) wake_local(local_wakes(), std::span<const Job>(&*out->job, 1), job_itself);
  return out;
}

Result<std::vector<Job>> Storage::enqueue_batch(std::vector<NewJob> jobs) const {
  // An empty list is passed on to the backend and not answered here. If an empty list comes back,
  // the steps below find nothing to wake.
  auto out = ORVANE_DISPATCH(enqueue_batch, std::move(jobs));
  if (const SqliteStorage* s = sqlite_of(backend_); out && s) {
    std::vector<const Job*> ptrs;
    // The pointers lead into `*out`, so that vector must not grow or move before wake_for_jobs()
    // returns. It merges equal queues and times, so a batch of 500 due jobs for one queue costs
    // one notification, not 500.
    for (const Job& j : *out) ptrs.push_back(&j);
    wake_for_jobs(*s, ptrs);
  }
  if (out) wake_local(local_wakes(), *out, job_itself);
  return out;
}

Result<std::vector<JobAndHolder>> Storage::enqueue_unique_batch(std::vector<NewJob> jobs) const {
  auto out = ORVANE_DISPATCH(enqueue_unique_batch, std::move(jobs));
  if (const SqliteStorage* s = sqlite_of(backend_); out && s) {
    std::vector<const Job*> ptrs;
    // Only the first of each pair counts for a wake-up, just as in enqueue_unique().
    for (const auto& p : *out) ptrs.push_back(&p.first);
    wake_for_jobs(*s, ptrs);
  }
  if (out) wake_local(local_wakes(), *out, job_of_pair);
  return out;
}

Result<migrations::MigrationReport> Storage::migrate() const {
  auto report = ORVANE_DISPATCH(migrate);
  ORVANE_TRY(report);
  // Runs after the migration, on the store as the migration left it. If this check fails, the
  // caller gets that error and not the report, although the migration itself has already
  // succeeded.
  ORVANE_TRY(check_contract());
  return report;
}

Result<std::unique_ptr<SqlSession>> Storage::sql_session() const {
  // One overload per backend and no generic one, so a backend added to the variant does not
  // compile here until someone decides what its SQL session is.
  struct Visit {
    Result<std::unique_ptr<SqlSession>> operator()(const std::shared_ptr<const SqliteStorage>& b) const {
      return b->sql_session();
    }
    Result<std::unique_ptr<SqlSession>> operator()(const std::shared_ptr<const PostgresStorage>& b) const {
      return b->sql_session();
    }
    Result<std::unique_ptr<SqlSession>> operator()(const std::shared_ptr<const RedisStorage>&) const {
      return fail(CoreError::other("the redis backend has no SQL connection"));
    }
  };
  return std::visit(Visit{}, backend_);
}

Result<std::unique_ptr<RedisSession>> Storage::redis_session() const {
  // The SQL backends need no overloads of their own here: whatever is not the Redis arm falls
  // through to the error.
  if (const auto* redis = std::get_if<std::shared_ptr<const RedisStorage>>(&backend_)) return (*redis)->redis_session();
  return fail(CoreError::other("the SQL backends have no Redis connection"));
}

std::optional<std::string> Storage::redis_key_prefix() const {
  // Empty means that the store is not Redis, which differs from a Redis store whose prefix is an
  // empty text.
  if (const auto* redis = std::get_if<std::shared_ptr<const RedisStorage>>(&backend_)) return (*redis)->prefix();
  return std::nullopt;
}

// Goes by the variant's arm alone and touches no connection; nullopt is the answer for Redis.
std::optional<SqlDialect> Storage::sql_dialect() const {
  if (std::holds_alternative<std::shared_ptr<const SqliteStorage>>(backend_)) return SqlDialect::Sqlite;
  if (std::holds_alternative<std::shared_ptr<const PostgresStorage>>(backend_)) return SqlDialect::Postgres;
  return std::nullopt;
}

// Reads the lowest contract level a program must have to use this store. It has three outcomes: no
// setting gives kOldestContract, a whole number gives that number, and other text is an error.
// Blanks around the number are allowed, so " +3\n" reads as 3, while "3.5" and "-1" are refused.
Result<uint32_t> Storage::contract_floor() const {
  auto stored = get_setting(kContractFloorKey);
  ORVANE_TRY(stored);
  if (!*stored) return kOldestContract;
  auto floor = parse_u32(trim(**stored));
  // Unreadable text must not fall back to kOldestContract: that would lower the floor and let in
  // programs the setting may have been meant to keep out.
  if (!floor) {
    return fail(CoreError::config(fmt::format(
        "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
        kContractFloorKey, debug_quoted(**stored))));
  }
  return *floor;
}

Status Storage::check_contract() const {
  auto floor = contract_floor();
  ORVANE_TRY(floor);
  // Equality passes. If kStorageContract were 4, a floor of 4 would be accepted and a floor of 5
  // refused.
  if (*floor <= kStorageContract) return {};
  return fail(CoreError::contract_too_old(*floor, kStorageContract));
}

Status Storage::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  // The arguments are passed on without being moved, so the second attempt below can use them
  // again. There is one retry, for a unique violation only; another error, or a second failure,
  // goes to the caller.
  auto out = ORVANE_DISPATCH(pause_queue, queue, ns);
  // Two first pauses can race on the queue's first state row; the second
  // attempt then finds the row and updates it.
  if (!out && out.error().code() == ErrorCode::Database && out.error().db_kind() == DbErrorKind::UniqueViolation)
    return ORVANE_DISPATCH(pause_queue, queue, ns);
  return out;
}
Result<bool> Storage::acquire_lock(const std::optional<std::string>& ns, std::string_view name, std::string_view owner,
                                   int64_t ttl_ms) const {
  // The backend's lock operations know no namespace, so it is folded into the name, and the same
  // lock name in two namespaces makes two separate locks. The extend, release and info calls must
  // fold it in the same way, or they would look for a row that this call never wrote.
  const std::string stored = namespaced_name(ns, name);
  return ORVANE_DISPATCH(acquire_lock, stored, owner, ttl_ms);
}

// ---- Claims, completion, reads and control ---------------------------------

Result<DequeueOutcome> Storage::dequeue(const std::vector<std::string>& queues, int64_t now,
                                        const std::optional<std::string>& ns, const LifoQueues& lifo,
                                        std::optional<std::string_view> owner) const {
  return ORVANE_DISPATCH(dequeue, queues, now, ns, lifo, owner);
}
Result<ClaimOutcome> Storage::claim_batch(const std::vector<std::string>& queues, int64_t now,
                                          const std::optional<std::string>& ns, uint32_t limit, const LifoQueues& lifo,
                                          std::optional<std::string_view> owner) const {
  return ORVANE_DISPATCH(claim_batch, queues, now, ns, limit, lifo, owner);
}
Result<ReclaimResult> Storage::reclaim_execution(std::string_view id, std::string_view expected_owner,
                                                 std::string_view new_owner, std::optional<int64_t> expected_epoch,
                                                 std::optional<int32_t> expected_attempt) const {
  return ORVANE_DISPATCH(reclaim_execution, id, expected_owner, new_owner, expected_epoch, expected_attempt);
}

Result<FenceCheck> Storage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                         const std::optional<std::string>& ns,
                                         const std::optional<AttemptFence>& fence) const {
  auto done = ORVANE_DISPATCH(complete_job, id, result, ns, fence);
  // Dependents are woken only when the fence check answers Current. With another answer this
  // attempt did not settle the job, so nothing that waits on it has been freed.
  if (done && *done == FenceCheck::Current) {
    if (const SqliteStorage* s = sqlite_of(backend_)) s->wake_dependents({std::string(id)});
  }
  return done;
}
// The answers match the entries by position, and each entry has its own fence result, so a batch
// can succeed as a whole while some of its completions are turned down.
Result<std::vector<FenceCheck>> Storage::complete_batch(const std::vector<BatchCompletion>& entries,
                                                        const std::optional<std::string>& ns) const {
  auto done = ORVANE_DISPATCH(complete_batch, entries, ns);
  if (done && !entries.empty()) {
    if (const SqliteStorage* s = sqlite_of(backend_)) {
      std::vector<std::string> ids;
      ids.reserve(entries.size());
      // Bounded by both sizes, so an answer shorter than the request is not read past its end. For
      // entries a, b and c where only b gets something other than Current, the ids a and c are
      // collected.
      for (size_t i = 0; i < entries.size() && i < done->size(); ++i) {
        if ((*done)[i] == FenceCheck::Current) ids.push_back(entries[i].job_id);
      }
      // Skipped when no entry counted, and otherwise one call for the whole batch instead of one
      // per job.
      if (!ids.empty()) s->wake_dependents(ids);
    }
  }
  return done;
}
Status Storage::schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                               const std::optional<AttemptFence>& fence,
                               const std::optional<FailedAttempt>& failed) const {
  return ORVANE_DISPATCH(schedule_retry, id, run_at, ns, fence, failed);
}
Result<bool> Storage::requeue_job(std::string_view id, int64_t run_at, const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(requeue_job, id, run_at, ns);
}
Result<std::vector<Job>> Storage::move_to_dead_letter(const Job& job, std::string_view error,
                                                      const std::optional<std::string>& metadata_override, bool shed,
                                                      const std::optional<AttemptFence>& fence,
                                                      const std::optional<FailedAttempt>& failed) const {
  return ORVANE_DISPATCH(move_to_dead_letter, job, error, metadata_override, shed, fence, failed);
}

Result<std::vector<Job>> Storage::list_jobs(std::optional<int32_t> status, std::optional<std::string> queue,
                                            std::optional<std::string> task_name, int64_t limit, int64_t offset,
                                            std::optional<std::string> ns) const {
  // The parameters are only packed into a filter, and its other fields keep their defaults. Rules
  // for selecting jobs therefore belong in the filtered call and not here.
  JobListFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.namespace_ = std::move(ns);
  return list_jobs_filtered(f, limit, offset);
}
Result<JobPage> Storage::list_jobs_after(std::optional<int32_t> status, std::optional<std::string> queue,
                                         std::optional<std::string> task_name, int64_t limit,
                                         const std::optional<KeysetCursor>& cursor,
                                         std::optional<std::string> ns) const {
  JobListFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.namespace_ = std::move(ns);
  // Goes through the facade's filtered call and not straight to the backend, so the page is built
  // in one place for both.
  return list_jobs_filtered_after(f, limit, cursor);
}
Result<JobPage> Storage::list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                  const std::optional<KeysetCursor>& cursor) const {
  auto jobs = ORVANE_DISPATCH(list_jobs_filtered_after, filter, limit, cursor);
  ORVANE_TRY(jobs);
  // The limit given to the query is also given to page_of(), so both work with the same page size.
  return page_of(std::move(*jobs), limit);
}
Result<std::pair<bool, std::vector<Job>>> Storage::cancel_job(std::string_view id,
                                                              const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(cancel_job, id, ns);
}
Result<uint64_t> Storage::revoke_task(std::string_view task_name, const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(revoke_task, task_name, ns);
}
Result<uint64_t> Storage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(purge_queue, queue, ns);
}
Result<uint64_t> Storage::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(purge_completed, cutoff, ns);
}
Result<uint64_t> Storage::archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns) const {
  return ORVANE_DISPATCH(archive_old_jobs, cutoff, ns);
}

Result<bool> Storage::extend_lock(const std::optional<std::string>& ns, std::string_view name, std::string_view owner,
                                  int64_t ttl_ms) const {
  const std::string stored = namespaced_name(ns, name);
  return ORVANE_DISPATCH(extend_lock, stored, owner, ttl_ms);
}
// Suits a caller that repeats it to keep a lock: the first call acquires, later ones by the same
// owner extend. It passes no namespace, so the lock counts for the whole store.
Result<bool> Storage::acquire_or_extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  auto extended = extend_lock(std::nullopt, name, owner, ttl_ms);
  // Returns both a failure and a successful extension. Only a plain "not extended" goes on to
  // acquire. The two are separate backend calls, so another owner may get in between, and
  // acquire_lock() then has the last word.
  if (!extended || *extended) return extended;
  return acquire_lock(std::nullopt, name, owner, ttl_ms);
}
Result<bool> Storage::release_lock(const std::optional<std::string>& ns, std::string_view name,
                                   std::string_view owner) const {
  const std::string stored = namespaced_name(ns, name);
  return ORVANE_DISPATCH(release_lock, stored, owner);
}
Result<std::optional<LockRow>> Storage::get_lock_info(const std::optional<std::string>& ns,
                                                      std::string_view name) const {
  const std::string stored = namespaced_name(ns, name);
  auto row = ORVANE_DISPATCH(get_lock_info, stored);
  ORVANE_TRY(row);
  // The row comes back under its stored name, with the namespace folded in, so the name the caller
  // used is put back. No lock leaves the optional empty and is not an error.
  if (*row) (*row)->lock_name = std::string(name);
  return row;
}
Result<std::map<std::string, std::string>> Storage::list_settings() const { return ORVANE_DISPATCH(list_settings); }

// ---- Topics

namespace {

// Keeps the entries whose topic belongs to `ns`, renamed to the name `ns`
// knows them by.
template <class T>
std::vector<T> topics_of(const std::optional<std::string>& ns, std::vector<T> rows, std::string T::* topic) {
  std::vector<T> out;
  out.reserve(rows.size());
  // `rows` is a copy of its own, so its elements can be moved from. `topic` says which member
  // holds the name, which lets one function serve subscriptions, messages, statistics and the
  // name/value pairs of declared topics.
  for (T& r : rows) {
    std::optional<std::string> name = name_in_namespace(ns, r.*topic);
    if (!name) continue;
    r.*topic = std::move(*name);
    out.push_back(std::move(r));
  }
  return out;
}

// Lets a backend call be wrapped directly: an error passes through as it is, and only a list that
// was read reaches the filter above.
template <class T>
Result<std::vector<T>> topics_of(const std::optional<std::string>& ns, Result<std::vector<T>> rows,
                                 std::string T::* topic) {
  ORVANE_TRY(rows);
  return topics_of(ns, std::move(*rows), topic);
}

}  // namespace

Status Storage::declare_topic(const std::optional<std::string>& ns, std::string_view name, TopicMode mode,
                              std::optional<int64_t> retention_ms) const {
  // Checked before the namespace is folded in, so the rule applies to the name the caller wrote,
  // and a bad name returns before the backend is asked to write.
  ORVANE_TRY(validate_topic_name(name));
  const std::string stored = namespaced_name(ns, name);
  return ORVANE_DISPATCH(declare_topic, stored, mode, retention_ms);
}
Result<std::optional<DeclaredTopic>> Storage::get_topic(const std::optional<std::string>& ns,
                                                        std::string_view name) const {
  const std::string stored = namespaced_name(ns, name);
  auto topic = ORVANE_DISPATCH(get_topic, stored);
  ORVANE_TRY(topic);
  // Puts the caller's name back in place of the stored one, as get_lock_info() does. A topic that
  // was never declared leaves the optional empty.
  if (*topic) (*topic)->first = std::string(name);
  return topic;
}
Result<std::vector<DeclaredTopic>> Storage::list_declared_topics(const std::optional<std::string>& ns) const {
  // The backend lists the topics of the whole store, and the namespace is applied here, after the
  // read. The cost therefore follows the size of the store, not that of the namespace.
  return topics_of(ns, ORVANE_DISPATCH(list_declared_topics), &DeclaredTopic::first);
}
Status Storage::register_subscription(const std::optional<std::string>& ns, const SubEntry& subscription) const {
  ORVANE_TRY(validate_topic_name(subscription.topic));
  ORVANE_TRY(validate_subscription_name(subscription.subscription_name));
  // Copied because the topic must be rewritten for the store while the caller's entry keeps its
  // own name.
  SubEntry stored = subscription;
  stored.topic = namespaced_name(ns, subscription.topic);
  return ORVANE_DISPATCH(register_subscription, stored);
}
Result<std::vector<SubEntry>> Storage::list_subscriptions(const std::optional<std::string>& ns) const {
  return topics_of(ns, ORVANE_DISPATCH(list_subscriptions), &SubEntry::topic);
}
Result<std::vector<SubEntry>> Storage::list_topic_subscriptions(const std::optional<std::string>& ns,
                                                                std::string_view topic) const {
  const std::string stored = namespaced_name(ns, topic);
  // The backend already selects by the stored topic, so the main use of topics_of() here is to
  // give the rows back the name without the namespace.
  return topics_of(ns, ORVANE_DISPATCH(list_topic_subscriptions, stored), &SubEntry::topic);
}
Result<bool> Storage::unsubscribe(const std::optional<std::string>& ns, std::string_view topic,
                                  std::string_view subscription_name) const {
  // Only the topic carries the namespace. The subscription name is passed as it is, which is
  // enough because it is looked up together with its topic.
  const std::string stored = namespaced_name(ns, topic);
  return ORVANE_DISPATCH(unsubscribe, stored, subscription_name);
}
Result<bool> Storage::set_subscription_active(const std::optional<std::string>& ns, std::string_view topic,
                                              std::string_view subscription_name, bool active) const {
  const std::string stored = namespaced_name(ns, topic);
  return ORVANE_DISPATCH(set_subscription_active, stored, subscription_name, active);
}
// With an `owner`, the call first tries to become the store's one reaper; without one, it reaps at
// once. The work itself has two steps: read which workers are alive, then let the backend remove
// the subscriptions that this list no longer supports.
Result<uint64_t> Storage::reap_ephemeral_subscriptions(const std::optional<std::string>& owner) const {
  if (owner) {
    // The lock is taken or renewed on each pass and not released at the end. An owner that keeps
    // calling within kReaperLockTtlMs stays the reaper, and once it stops, the lock runs out and
    // another can take over.
    auto leader = acquire_or_extend_lock(kReaperLock, *owner, kReaperLockTtlMs);
    ORVANE_TRY(leader);
    // Somebody else is the reaper: zero removed is a normal answer, not a failure.
    if (!*leader) return uint64_t{0};
  }
  auto live = list_live_workers(now_ms() - kWorkerLivenessMs);
  // A failed read must stop the pass. An empty list in its place would tell the backend that no
  // worker is alive.
  ORVANE_TRY(live);
  return ORVANE_DISPATCH(reap_ephemeral_subscriptions, *live);
}
Result<TopicMessage> Storage::append_topic_message(const std::optional<std::string>& ns, std::string_view topic,
                                                   std::span<const uint8_t> payload,
                                                   const std::optional<std::string>& metadata,
                                                   const std::optional<std::string>& notes,
                                                   std::optional<int64_t> expires_at) const {
  const std::string stored = namespaced_name(ns, topic);
  auto message = ORVANE_DISPATCH(append_topic_message, stored, payload, metadata, notes, expires_at);
  ORVANE_TRY(message);
  // The stored message carries the folded name; the caller gets back the topic as it was passed
  // in.
  message->topic = std::string(topic);
  return message;
}
Result<std::vector<TopicMessage>> Storage::read_topic_messages(const std::optional<std::string>& ns,
                                                               std::string_view topic,
                                                               std::string_view subscription_name,
                                                               int64_t limit) const {
  const std::string stored = namespaced_name(ns, topic);
  // Messages take the same way back as the topic lists: read under the stored name, then renamed
  // for `ns`.
  return topics_of(ns, ORVANE_DISPATCH(read_topic_messages, stored, subscription_name, limit), &TopicMessage::topic);
}
Result<bool> Storage::ack_topic_cursor(const std::optional<std::string>& ns, std::string_view topic,
                                       std::string_view subscription_name, std::string_view cursor) const {
  const std::string stored = namespaced_name(ns, topic);
  return ORVANE_DISPATCH(ack_topic_cursor, stored, subscription_name, cursor);
}
Result<std::vector<TopicMessage>> Storage::lease_topic_messages(const std::optional<std::string>& ns,
                                                                std::string_view topic,
                                                                std::string_view subscription_name, int64_t limit,
                                                                int64_t visibility_ms, int64_t now) const {
  // `now` comes from the caller and is handed on unchanged, unlike in the reap above, which reads
  // the clock itself. A caller can therefore lease several topics against one moment.
  const std::string stored = namespaced_name(ns, topic);
  return topics_of(ns, ORVANE_DISPATCH(lease_topic_messages, stored, subscription_name, limit, visibility_ms, now),
                   &TopicMessage::topic);
}
Result<bool> Storage::ack_message(const std::optional<std::string>& ns, std::string_view topic,
                                  std::string_view subscription_name, std::string_view message_id) const {
  // A message is addressed by topic, subscription and id together, and the topic must be folded
  // just as it was for the lease, or the backend would look under another topic. The same goes for
  // nack_message().
  const std::string stored = namespaced_name(ns, topic);
  return ORVANE_DISPATCH(ack_message, stored, subscription_name, message_id);
}
Result<bool> Storage::nack_message(const std::optional<std::string>& ns, std::string_view topic,
                                   std::string_view subscription_name, std::string_view message_id) const {
  const std::string stored = namespaced_name(ns, topic);
  return ORVANE_DISPATCH(nack_message, stored, subscription_name, message_id);
}
Result<std::vector<TopicLogStat>> Storage::topic_log_stats(const std::optional<std::string>& ns) const {
  // Like the topic lists, the statistics are gathered for the whole store and cut down to the
  // namespace here.
  return topics_of(ns, ORVANE_DISPATCH(topic_log_stats), &TopicLogStat::topic);
}
Result<std::vector<TopicBacklogStat>> Storage::topic_backlog_stats(const std::optional<std::string>& ns) const {
  return topics_of(ns, ORVANE_DISPATCH(topic_backlog_stats), &TopicBacklogStat::topic);
}

}  // namespace orvane::storage
