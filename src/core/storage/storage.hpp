// The storage facade: one tagged value over the backend types, and one
// dispatch per operation that matches on it and calls the backend operation of
// the same name. A few operations add their own steps (the scheduler wake-up
// after SQLite enqueues, the second pause after a first-row race, the
// contract check after migration); those steps are the substance of this file.
//
// Each arm of the variant holds a shared pointer to a backend handle that this
// header only declares. The match on the arm happens in storage.cpp alone, the
// one translation unit that includes the backends' headers, so a caller of the
// facade compiles no backend header (nor sqlite3.h, libpq-fe.h or hiredis) and
// cannot reach past the facade into a backend. An operation that is one call
// of the backend member of its name is declared once, with its contract, in
// storage_operations.inc, which generates its member here, its dispatch in
// storage.cpp and its line in the backends' concept. A backend joins by adding
// its arm here, its open function and its cases in storage.cpp.
//
// Thread-safety: Storage holds no state of its own beyond the backend handle,
// whose shared parts are safe for concurrent use; copies (clone_handle) may be
// used from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/records/batch_completion.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/records/debounce.hpp"
#include "core/records/job.hpp"
#include "core/records/job_cursor.hpp"
#include "core/records/job_error_entry.hpp"
#include "core/records/job_listing.hpp"
#include "core/records/job_tie.hpp"
#include "core/records/local_wakes.hpp"
#include "core/records/lock_row.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/records/queue_stats.hpp"
#include "core/records/quota_cache.hpp"
#include "core/records/records.hpp"
#include "core/records/settle_mode.hpp"
#include "core/records/step_records.hpp"
#include "core/records/topic_delivery_job.hpp"
#include "core/records/topic_records.hpp"
#include "core/records/wake_feed.hpp"
#include "core/records/worker_record.hpp"
#include "core/storage/redis_session.hpp"
#include "core/storage/sql_session.hpp"

namespace orvane::storage {

class SqliteStorage;
class PostgresStorage;
class RedisStorage;

// The storage contract this build speaks, and the setting holding the floor.
inline constexpr uint32_t kStorageContract = 2;
// The oldest contract any build speaks: the floor when none is stored.
inline constexpr uint32_t kOldestContract = 2;
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";

using JobAndHolder = std::pair<Job, bool>;  // second: the job already held the unique key

class Storage {
 public:
  using Backend = std::variant<std::shared_ptr<const SqliteStorage>, std::shared_ptr<const PostgresStorage>,
                               std::shared_ptr<const RedisStorage>>;

  explicit Storage(SqliteStorage sqlite);
  explicit Storage(PostgresStorage postgres);
  explicit Storage(RedisStorage redis);

  // Opens the SQLite file at `path` ("sqlite://x" names the URI "file:x")
  // with the backend's default pool; with `auto_migrate` it migrates.
  static Result<Storage> open_sqlite(std::string_view path, bool auto_migrate = true);
  // Opens a pool of `pool_size` connections to `db_url` confined to `schema`
  // (ASCII letters, digits and "_"); with `auto_migrate` it migrates.
  static Result<Storage> open_postgres(std::string_view db_url, uint32_t pool_size, std::string_view schema,
                                       bool auto_migrate = true);
  static constexpr uint32_t kDefaultPostgresPoolSize = 10;
  // Opens the Redis server at `db_url` (redis://[user[:password]@]host[:port][/db]);
  // every key begins with `prefix`. Redis has no migrations.
  static Result<Storage> open_redis(std::string_view db_url, std::string_view prefix = "orvane:");
  // Why `path` cannot hold a SQLite store (a NUL, at which SQLite would cut
  // the name and open another file; an in-memory or temporary database is
  // private to one connection), found before any open; none when it can.
  static std::optional<std::string> sqlite_path_refusal(std::string_view path);

  storage::QuotaCache& quota_cache() const;
  // The schedulers of this process on this store: the enqueues below and
  // the completions that release dependents wake them (local_wakes.hpp).
  storage::LocalWakes& local_wakes() const;

  Storage clone_handle() const { return *this; }

  // ---- Backend properties the core asks instead of the backend's kind -------
  // The most jobs one poll pass claims when the worker sets no batch size
  // (never more than the free executor slots); above 1 the scheduler takes its
  // batch path.
  uint32_t claim_batch_factor() const;
  // How many one-job claims of a poll pass may run side by side, each in a
  // transaction and session of its own (1: one at a time).
  uint32_t claim_concurrency() const;
  // How many result batches a worker run may settle side by side, each in a
  // transaction and session of its own (1: one at a time).
  uint32_t result_batches_in_flight() const;
  // Whether every write of the store, claims and settles alike, takes its
  // turn on one write lock, so that a settle holds up the claims behind it
  // (SQLite); false where writes of separate sessions run at once.
  bool single_writer() const;
  // Whether a scheduler runs push dispatch when the queue does not say
  // (push_dispatch unset).
  bool push_dispatch_default() const;
  // The backend's wake-ups for a scheduler of namespace `ns` serving
  // `queues`; marks the backend as listened to. Null when the backend wakes
  // no scheduler itself.
  std::unique_ptr<WakeFeed> listen_for_wakes(const std::optional<std::string>& ns = std::nullopt,
                                             const std::vector<std::string>& queues = {}) const;
  // Tells a listening scheduler of a run time (SQLite: its wake handle; the
  // other backends wake their schedulers by their own means). Never fails.
  void notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at) const;

  // ---- Enqueue: single-job forms take the first job of the list -----------
  Result<std::vector<Job>> enqueue(std::vector<NewJob> jobs) const;
  Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> jobs) const;
  Result<std::vector<Job>> enqueue_debounced(const DebounceOptions& options, std::vector<NewJob> jobs) const;
  Result<std::vector<JobAndHolder>> enqueue_unique(std::vector<NewJob> jobs) const;
  Result<std::vector<JobAndHolder>> enqueue_unique_batch(std::vector<NewJob> jobs) const;
  // The job and its tie to a record of the layer above, in one transaction
  // or script (job_tie.hpp); nothing written unless the answer is Tied.
  // With `shed`, the job is written as that dead-letter row instead.
  Result<TiedEnqueue> enqueue_tied(NewJob job, const JobTie& tie, const ShedRow* shed = nullptr) const;
  static Result<std::string> validate_debounce(const NewJob& job, const DebounceOptions& options) {
    return storage::validate_debounce(job, options);
  }

  // ---- Migration and contract ----------------------------------------------
  Result<migrations::MigrationReport> migrate() const;
  Status check_contract() const;
  // The stored floor ("contract:min_sdk" as a decimal unsigned 32-bit number,
  // white space around it allowed), kOldestContract when unset;
  // CoreError::Config naming the stored text when it is not a number.
  Result<uint32_t> contract_floor() const;
  // One pooled connection of an SQL backend for a layer above the facade that
  // keeps tables of its own in the queue's database (sql_session.hpp);
  // CoreError::Other on a backend without SQL.
  Result<std::unique_ptr<SqlSession>> sql_session() const;
  // The dialect of the SQL backend; none on a backend without SQL.
  std::optional<SqlDialect> sql_dialect() const;
  // One pooled connection of the Redis backend for a layer above the facade
  // that keeps keys of its own on the queue's server (redis_session.hpp);
  // CoreError::Other on an SQL backend.
  Result<std::unique_ptr<RedisSession>> redis_session() const;
  // The key prefix of the Redis backend, which such a layer puts in front of
  // its own keys; none on an SQL backend.
  std::optional<std::string> redis_key_prefix() const;

  // ---- Settings, admission count, coordination ------------------------------
  Status pause_queue(std::string_view queue, const std::optional<std::string>& ns) const;
  // The named locks: a queue's namespace scopes its lock names
  // (namespaced_name.hpp); the store's own elections pass none.
  Result<bool> acquire_lock(const std::optional<std::string>& ns, std::string_view name, std::string_view owner,
                            int64_t ttl_ms) const;

  // ---- Claims, completion, reads and control -------------------------------
  // Epochs are random in 0..2^63-1.
  //
  //   Pending --dequeue/claim_batch--> Running (no claim row yet)
  //   Pending --dequeue/claim_batch with an owner--> claimed (owner, epoch)
  //   Running, no claim --claim_execution(s)--> claimed (owner, epoch)
  //   claimed --reclaim_execution(expected owner [, epoch] [, attempt still Running])--> claimed (new owner, new epoch)
  //   claimed --clear_execution_claim / purge_execution_claims / archive--> no claim
  //   Running --reschedule--> Pending (attempt not spent; claim kept for the caller to clear)
  //
  // With an `owner` each claimed job's execution claim is written in the
  // claim's transaction (replacing a stale row), so a claimer that dies
  // after the commit leaves jobs the orphan scan recovers, never a Running
  // job without a claim.
  Result<DequeueOutcome> dequeue(const std::vector<std::string>& queues, int64_t now,
                                 const std::optional<std::string>& ns, const LifoQueues& lifo,
                                 std::optional<std::string_view> owner = std::nullopt) const;
  Result<ClaimOutcome> claim_batch(const std::vector<std::string>& queues, int64_t now,
                                   const std::optional<std::string>& ns, uint32_t limit, const LifoQueues& lifo,
                                   std::optional<std::string_view> owner = std::nullopt) const;
  // With an `expected_attempt`, only while the job is still Running that
  // attempt, checked in the write's own transaction: a claim can outlive its
  // attempt (reschedule keeps it), and one taken over after its job moved on
  // would fence out the attempt now running, or settle one no longer there.
  Result<ReclaimResult> reclaim_execution(std::string_view id, std::string_view expected_owner,
                                          std::string_view new_owner,
                                          std::optional<int64_t> expected_epoch = std::nullopt,
                                          std::optional<int32_t> expected_attempt = std::nullopt) const;

  // ---- Completion, retries and control --------------------------------------
  // SQLite: the dependents of the completed jobs are woken after success.
  // A completion given a fence is fenced by it inside its own transaction:
  // when the attempt no longer holds the job's claim (another owner or epoch,
  // another attempt, the job no longer Running or gone), nothing is written
  // and the answer is Superseded. Without a fence a job that is not Running
  // is CoreError::JobNotFound. The batch answers per entry, in order; an
  // entry without a fence whose job is not Running fails the whole batch.
  Result<FenceCheck> complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                  const std::optional<std::string>& ns,
                                  const std::optional<AttemptFence>& fence = std::nullopt) const;
  Result<std::vector<FenceCheck>> complete_batch(const std::vector<BatchCompletion>& entries,
                                                 const std::optional<std::string>& ns) const;
  Status schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                        const std::optional<AttemptFence>& fence = std::nullopt,
                        const std::optional<FailedAttempt>& failed = std::nullopt) const;
  // With a namespace a job outside it is left as it is (false).
  Result<bool> requeue_job(std::string_view id, int64_t run_at,
                           const std::optional<std::string>& ns = std::nullopt) const;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, std::string_view error,
                                               const std::optional<std::string>& metadata_override, bool shed,
                                               const std::optional<AttemptFence>& fence = std::nullopt,
                                               const std::optional<FailedAttempt>& failed = std::nullopt) const;

  Result<std::vector<Job>> list_jobs(std::optional<int32_t> status, std::optional<std::string> queue,
                                     std::optional<std::string> task_name, int64_t limit, int64_t offset,
                                     std::optional<std::string> ns) const;
  Result<JobPage> list_jobs_after(std::optional<int32_t> status, std::optional<std::string> queue,
                                  std::optional<std::string> task_name, int64_t limit,
                                  const std::optional<KeysetCursor>& cursor, std::optional<std::string> ns) const;
  Result<JobPage> list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                           const std::optional<KeysetCursor>& cursor) const;
  // True once the cancel committed, even when taking its dependents out failed
  // afterwards (logged; the list is then empty).
  Result<std::pair<bool, std::vector<Job>>> cancel_job(std::string_view id, const std::optional<std::string>& ns) const;
  // Without a namespace these act on every namespace.
  Result<uint64_t> revoke_task(std::string_view task_name, const std::optional<std::string>& ns = std::nullopt) const;
  Result<uint64_t> purge_queue(std::string_view queue, const std::optional<std::string>& ns = std::nullopt) const;
  // Complete jobs completed before `cutoff`, with their job errors, task logs
  // and task metrics.
  Result<uint64_t> purge_completed(int64_t cutoff, const std::optional<std::string>& ns = std::nullopt) const;
  Result<uint64_t> archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns = std::nullopt) const;

  // ---- Worker registry -----------------------------------------------------

  // ---- Maintenance: locks, settings, retention purges, dead-letter retry ---
  Result<bool> extend_lock(const std::optional<std::string>& ns, std::string_view name, std::string_view owner,
                           int64_t ttl_ms) const;
  // Extends the lock when this owner holds it, else takes it when it is free
  // or expired; answers whether the owner holds it afterwards. A store-wide
  // lock (the elections of every namespace's workers).
  Result<bool> acquire_or_extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const;
  // Only the holder's lock is removed.
  Result<bool> release_lock(const std::optional<std::string>& ns, std::string_view name, std::string_view owner) const;
  // The stored lock whether or not it expired; none when no row is stored.
  // Its name is the one asked for.
  Result<std::optional<LockRow>> get_lock_info(const std::optional<std::string>& ns, std::string_view name) const;
  Result<std::map<std::string, std::string>> list_settings() const;

  // ==== Periodic tasks =========================================================

  // ==== Dead letters ==========================================================

  // ==== History beside the jobs ===============================================

  // ==== Topics ================================================================
  // Topic and subscription names hold neither ':' nor '|' (they become key
  // segments on Redis): refused with CoreError::Config on every backend, so a
  // name valid on one backend is valid on all.
  static Status validate_topic_name(std::string_view topic);
  static Status validate_subscription_name(std::string_view subscription_name);
  // Publishing, which passes the quota gate, is quota_gate::publish
  // (core/quota/publish.hpp), above this facade.
  // Every topic operation but the maintenance sweeps is scoped to the
  // namespace given (a publish to the request's): its topics are its own
  // names (namespaced_name.hpp), never another namespace's. Without a
  // namespace the listings show every topic as stored.
  Status declare_topic(const std::optional<std::string>& ns, std::string_view name, TopicMode mode,
                       std::optional<int64_t> retention_ms) const;
  Result<std::optional<DeclaredTopic>> get_topic(const std::optional<std::string>& ns, std::string_view name) const;
  Result<std::vector<DeclaredTopic>> list_declared_topics(const std::optional<std::string>& ns) const;
  Status register_subscription(const std::optional<std::string>& ns, const SubEntry& subscription) const;
  Result<std::vector<SubEntry>> list_subscriptions(const std::optional<std::string>& ns) const;
  Result<std::vector<SubEntry>> list_topic_subscriptions(const std::optional<std::string>& ns,
                                                         std::string_view topic) const;
  Result<bool> unsubscribe(const std::optional<std::string>& ns, std::string_view topic,
                           std::string_view subscription_name) const;
  Result<bool> set_subscription_active(const std::optional<std::string>& ns, std::string_view topic,
                                       std::string_view subscription_name, bool active) const;
  // Removes the ephemeral subscriptions of workers without a heartbeat for
  // kWorkerLivenessMs, in every namespace. With an owner only while it holds
  // kReaperLock (0 otherwise); without one it always sweeps.
  Result<uint64_t> reap_ephemeral_subscriptions(const std::optional<std::string>& owner) const;
  Result<TopicMessage> append_topic_message(const std::optional<std::string>& ns, std::string_view topic,
                                            std::span<const uint8_t> payload,
                                            const std::optional<std::string>& metadata,
                                            const std::optional<std::string>& notes,
                                            std::optional<int64_t> expires_at) const;
  Result<std::vector<TopicMessage>> read_topic_messages(const std::optional<std::string>& ns, std::string_view topic,
                                                        std::string_view subscription_name, int64_t limit) const;
  Result<bool> ack_topic_cursor(const std::optional<std::string>& ns, std::string_view topic,
                                std::string_view subscription_name, std::string_view cursor) const;
  Result<std::vector<TopicMessage>> lease_topic_messages(const std::optional<std::string>& ns, std::string_view topic,
                                                         std::string_view subscription_name, int64_t limit,
                                                         int64_t visibility_ms, int64_t now) const;
  Result<bool> ack_message(const std::optional<std::string>& ns, std::string_view topic,
                           std::string_view subscription_name, std::string_view message_id) const;
  Result<bool> nack_message(const std::optional<std::string>& ns, std::string_view topic,
                            std::string_view subscription_name, std::string_view message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats(const std::optional<std::string>& ns) const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats(const std::optional<std::string>& ns) const;

  // ---- The operations that are one call of the backend's member -------------
#define ORVANE_STORAGE_OP(R, name, params, args) R name params const;
#define ORVANE_SHARED_SQL_OP ORVANE_STORAGE_OP
#define ORVANE_DIALECT_SQL_OP ORVANE_STORAGE_OP
#include "core/storage/storage_operations.inc"
#undef ORVANE_DIALECT_SQL_OP
#undef ORVANE_SHARED_SQL_OP
#undef ORVANE_STORAGE_OP

 private:
  Backend backend_;
};

}  // namespace orvane::storage
