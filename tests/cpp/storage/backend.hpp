// What a storage backend brings to the conformance suite: a store of its own
// for each test (SQLite: a temporary file; PostgreSQL: a schema; Redis: a key
// prefix), a second handle on it, the questions a case asks of the store
// behind the facade's back (a job's stored fields, a family's record count,
// every record the fault sweep compares) and the set-ups no operation makes,
// and the statement fault seam. Every backend answers every question; plain
// SQL (query, exec) is there only for the cases that ask Capability::Sql. A
// backend joins the suite by adding its factory to backends() (backends.cpp).
//
// Thread-safety: a TestBackend belongs to one test; its store may be used from
// any thread, and the fault picker is called on whichever thread runs a
// statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage::testing {

// How an injected statement fails. LostAnswer sends the statement and then
// cuts the connection before its answer comes (Capability::LosesAnswers).
enum class Fault { Io, Busy, UniqueViolation, LostAnswer };

// Sees the text of each statement a store's connections run (transaction
// control included) and names the fault it fails with, or none to run it.
using FaultPicker = std::function<std::optional<Fault>(std::string_view sql)>;

using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// What some backends have and others do not, for a case that cannot apply
// without it; the case names it with why, in one line (ORVANE_REQUIRE).
enum class Capability {
  // The store runs SQL statements: a fault can be aimed at one statement by
  // its text, and a case can read rows with query().
  Sql,
  // The store keeps when each dashboard setting was last written (Redis
  // keeps the value alone).
  SettingWriteTimes,
  // Revoking or purging a Pending job cancels its dependents at once (Redis
  // ends each at the next claim that meets it).
  CancelsDependentsAtEveryEnding,
  // A dependency listed twice is kept as two records (Redis keeps a job's
  // dependencies as a set, where it is one).
  DependencyRecordPerListing,
  // A fence over a job without a claim passes, whatever epoch the attempt
  // carries, as the claim guard adopts a missing claim (Redis supersedes an
  // attempt dispatched with an epoch once its claim is gone).
  PassesAFenceOverAMissingClaim,
  // The fault seam can send a statement and cut the connection before its
  // answer (Fault::LostAnswer): a COMMIT that commits unanswered. SQLite
  // has no connection to lose; Redis's seam refuses a command before
  // sending it (its lost answers are a frozen server's, in the Python
  // suite).
  LosesAnswers,
  // Another writer can commit between an enqueue's dependency check and its
  // write (SQLite's write transaction holds the database from the check to
  // the commit).
  WritesBetweenAnEnqueuesCheckAndItsWrite,
  // An empty namespace text guards a fence check as a namespace of its own
  // (Redis's fence script reads an empty namespace argument as none).
  EmptyNamespaceGuardsAFence,
};

// Where a job's record is: under the live jobs or in the archive.
enum class Place { Live, Archived };

// The record families a case counts, by job: the live jobs and the archived
// ones (by id), dead letters (by original job), execution claims, the
// dependencies a job waits on (by the waiting job), those that wait on a job
// (by the job waited on), steps, error history, metrics, task logs,
// replays (by original job); rate-limit buckets and dashboard settings (by
// key), named locks, registered workers and paused queues (by name).
enum class Family {
  Live,
  Archived,
  DeadLetters,
  Claims,
  Dependencies,
  Dependents,
  Steps,
  Errors,
  Metrics,
  Logs,
  Replays,
  RateLimits,
  Settings,
  Locks,
  Workers,
  PausedQueues
};

// The rows the fail-every-statement sweep compares, as a backend without SQL
// reads them back; numbers as decimal text.
struct StoreRows {
  struct Live {
    std::string id, status, retry_count, queue, payload_length;
  };
  struct Claim {
    std::string job_id, owner, epoch;
  };
  std::vector<Live> live;
  std::vector<std::pair<std::string, std::string>> archived;  // id, status
  std::vector<std::string> dead;                              // original job ids
  std::vector<Claim> claims;
  std::vector<std::pair<std::string, std::string>> deps;  // job, the job it waits for
  std::vector<std::string> metrics;                       // job ids
};

// A token bucket as stored.
struct RateBucket {
  double tokens = 0, max_tokens = 0, refill_rate = 0;
  int64_t last_refill = 0;
};

class TestBackend {
 public:
  virtual ~TestBackend() = default;  // removes the store

  // The facade over the migrated store.
  virtual const Storage& storage() const = 0;
  // A second handle with its own connections on the same store, unmigrated.
  virtual Result<Storage> open_other() const = 0;
  // Whether the backend has `c`; the SQL backends have Capability::Sql.
  virtual bool has(Capability c) const = 0;
  // A statement on the test's own connection (outside the store's pool), for
  // the cases that ask Capability::Sql. A NULL cell is nullopt. A failing
  // statement fails the test.
  virtual TextRows query(const std::string& sql) const = 0;
  virtual void exec(const std::string& sql) const = 0;

  // A field of a job's live or archived record as the SQL backends show it
  // (numbers in decimal, a status as its number, a boolean as 0 or 1, a text
  // or byte field as its text); "NULL" for null or when there is no record.
  // Fields by their column names: queue, task_name, status, priority, error,
  // result, retry_count, max_retries, timeout_ms, started_at, completed_at,
  // scheduled_at, created_at, expires_at, result_ttl_ms, cancel_requested,
  // topic, subscription_name, unique_key, debounce_key, metadata, namespace,
  // has_deps, enqueued_by.
  virtual std::string job_field(Place place, const std::string& id, std::string_view column) const;
  // Rewrites fields of a live job behind every operation's back, its indices
  // too; values as SQL literals ("2", "NULL", "'text'"), fields as above. The
  // job stays live whatever status it is given (as an older build left
  // finished jobs).
  virtual void set_job_fields(const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& fields) const;
  // How many records of `family` the store holds; with `job`, those of that
  // job (see Family).
  virtual int64_t family_count(Family family, const std::optional<std::string>& job = std::nullopt) const;
  // Gives a job an execution claim by `owner` taken at time 1, with `epoch`
  // or without one (as a claim an older build wrote).
  virtual void add_execution_claim(const std::string& job, const std::string& owner,
                                   std::optional<int64_t> epoch = std::nullopt) const {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + job + "', '" + owner +
         "', 1, " + (epoch ? std::to_string(*epoch) : std::string("NULL")) + ")");
  }
  // Moves the time the job's claim was taken back to 1, keeping its owner
  // and epoch.
  virtual void age_execution_claim(const std::string& job) const {
    exec("UPDATE execution_claims SET claimed_at = 1 WHERE job_id = '" + job + "'");
  }
  // Gives the job's claim a settle deadline, as a push target that accepted
  // the job writes it.
  virtual void set_settle_deadline(const std::string& job, int64_t deadline_ms) const {
    exec("UPDATE execution_claims SET settle_deadline_ms = " + std::to_string(deadline_ms) + " WHERE job_id = '" + job +
         "'");
  }
  // Every later statement of the store passes `pick` first; null removes it.
  // On Redis a statement is a command (its verb) or a script ("EVALSHA"
  // and its digest).
  virtual void inject(FaultPicker pick) const = 0;
  // Moves a job's creation time, live or archived, for cases that order by it.
  virtual void set_created_at(const std::string& id, int64_t created_at) const {
    for (std::string_view table : {"jobs", "archived_jobs"})
      exec("UPDATE " + std::string(table) + " SET created_at = " + std::to_string(created_at) + " WHERE id = '" + id +
           "'");
  }
  // Takes the store back to the listing layout of the build before the
  // creation-ordered listing indexes: on SQL the narrower indexes, and the
  // migration that widened them unrecorded, so the next migrate runs it over
  // the rows as they are (Redis: the archive's creation-order sets and their
  // marker gone, rebuilt by the next handle that opens the store).
  virtual void to_listing_layout_before_creation_order() const {
    const std::pair<const char*, const char*> narrower[] = {
        {"idx_jobs_status", "jobs (status)"},
        {"idx_jobs_task_status", "jobs (task_name, status)"},
        {"idx_jobs_namespace_status", "jobs (namespace, status)"},
        {"idx_jobs_created_at", "jobs (created_at)"},
        {"idx_archived_jobs_status", "archived_jobs (status)"},
        {"idx_archived_jobs_queue_status", "archived_jobs (queue, status)"},
        {"idx_archived_jobs_created_at", "archived_jobs (created_at)"},
    };
    for (const auto& [name, on] : narrower) {
      exec(std::string("DROP INDEX IF EXISTS ") + name);
      exec(std::string("CREATE INDEX ") + name + " ON " + on);
    }
    exec("DELETE FROM schema_migrations WHERE version = '0034_job_listing_order'");
  }
  // Makes the live job `job` wait for `dependency` behind every operation's
  // back (a state no operation makes: a dependency that died first).
  virtual void add_dependency(const std::string& job, const std::string& dependency) const {
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('dep-" + job + "', '" + job + "', '" +
         dependency + "')");
    exec("UPDATE jobs SET has_deps = TRUE WHERE id = '" + job + "'");
  }
  // Moves the live job `id` to the archive in `status` behind every
  // operation's back: a job ended by a process that stopped before its
  // cascade ran.
  virtual void archive_without_cascade(const std::string& id, JobStatus status) const {
    exec(
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "retry_count, max_retries, timeout_ms, cancel_requested, namespace) SELECT id, queue, task_name, payload, " +
        std::to_string(job_status_number(status)) +
        ", priority, created_at, scheduled_at, retry_count, max_retries, timeout_ms, 0, namespace FROM jobs WHERE id = "
        "'" +
        id + "'");
    exec("DELETE FROM jobs WHERE id = '" + id + "'");
  }
  // Ends the live job `id` in `status`, and deletes the archived job `id`, as
  // a process of the previous release writes them: on Redis without the
  // archive's creation order, which that release does not keep (so the
  // delete leaves the id in it); on SQL the rows every release writes.
  virtual void archive_as_previous_release(const std::string& id, JobStatus status) const {
    archive_without_cascade(id, status);
  }
  virtual void delete_archived_as_previous_release(const std::string& id) const {
    exec("DELETE FROM archived_jobs WHERE id = '" + id + "'");
  }
  // A rate-limit bucket as stored (none without one), and one stored behind
  // every operation's back.
  virtual std::optional<RateBucket> rate_bucket(const std::string& key) const {
    auto r = query("SELECT tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = '" + key + "'");
    if (r.empty()) return std::nullopt;
    return RateBucket{std::stod(r[0].at(0).value_or("0")), std::stod(r[0].at(1).value_or("0")),
                      std::stod(r[0].at(2).value_or("0")), std::stoll(r[0].at(3).value_or("0"))};
  }
  virtual void seed_rate_bucket(const std::string& key, const RateBucket& b) const {
    exec("INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ('" + key + "', " +
         std::to_string(b.tokens) + ", " + std::to_string(b.max_tokens) + ", " + std::to_string(b.refill_rate) + ", " +
         std::to_string(b.last_refill) + ")");
  }
  // Moves a held lock's expiry (the lock as stored, its namespace's form).
  virtual void expire_lock(const std::string& name, int64_t at) const {
    exec("UPDATE distributed_locks SET expires_at = " + std::to_string(at) + " WHERE lock_name = '" + name + "'");
  }
  // A registered worker's last heartbeat, and its status as a raw text, set
  // behind every operation's back.
  virtual void set_worker_heartbeat(const std::string& id, int64_t at) const {
    exec("UPDATE workers SET last_heartbeat = " + std::to_string(at) + " WHERE worker_id = '" + id + "'");
  }
  virtual void set_worker_status_text(const std::string& id, const std::string& status) const {
    exec("UPDATE workers SET status = '" + status + "' WHERE worker_id = '" + id + "'");
  }
  // Moves the time of every error record of `job`.
  virtual void stamp_job_errors(const std::string& job, int64_t at) const {
    exec("UPDATE job_errors SET failed_at = " + std::to_string(at) + " WHERE job_id = '" + job + "'");
  }
  // The error records kept under namespace `ns` (none: without one), which
  // that namespace's retention walks.
  virtual int64_t errors_in_namespace(const std::optional<std::string>& ns) const {
    auto r = query(ns ? "SELECT COUNT(*) FROM job_errors WHERE namespace = '" + *ns + "'"
                      : std::string("SELECT COUNT(*) FROM job_errors WHERE namespace IS NULL"));
    return r.empty() || r[0].empty() || !r[0][0] ? 0 : std::stoll(*r[0][0]);
  }
  // Writes an archived copy of the live job `id` in `status` with `error`,
  // leaving the live job as it is: an id archived before, by an older build.
  virtual void copy_to_archive(const std::string& id, JobStatus status, const std::string& error) const {
    exec(
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, error) SELECT id, "
        "queue, task_name, payload, " +
        std::to_string(job_status_number(status)) + ", created_at, scheduled_at, '" + error +
        "' FROM jobs WHERE id = '" + id + "'");
  }
  // The newest row of a history table ("task_logs", "task_metrics",
  // "replay_history"), by id (ids sort in the order they were made), and
  // moving that row's time column.
  virtual std::string newest_id(std::string_view table) const {
    auto r = query("SELECT id FROM " + std::string(table) + " ORDER BY id DESC LIMIT 1");
    return r.empty() || r[0].empty() || !r[0][0] ? std::string() : *r[0][0];
  }
  virtual void stamp_time(std::string_view table, std::string_view column, const std::string& id, int64_t at) const {
    exec("UPDATE " + std::string(table) + " SET " + std::string(column) + " = " + std::to_string(at) + " WHERE id = '" +
         id + "'");
  }
  // `n` run steps of `job` at positions 0..n-1 (keys "k0", "k1", ...), each
  // counting `len` result bytes without holding any: a job near its caps
  // without committing every step.
  virtual void seed_run_steps(const std::string& job, int64_t n, int64_t len) const {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) SELECT '" + job +
         "-' || CAST(n AS TEXT), '" + job + "', 'k' || CAST(n AS TEXT), n, 'run', " + std::to_string(len) +
         ", 1 FROM (WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(n - 1) +
         ") SELECT n FROM s) q");
  }
  // A sleep step recorded without a deadline, a row no commit writes.
  virtual void seed_undated_sleep(const std::string& job, int32_t seq, const std::string& key) const {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('odd', '" + job +
         "', '" + key + "', " + std::to_string(seq) + ", 'sleep', 0, 1)");
  }

  // The ids of every dead letter, in no particular order.
  virtual std::vector<std::string> dead_letter_ids() const {
    std::vector<std::string> out;
    for (auto& r : query("SELECT id FROM dead_letter")) out.push_back(r.at(0).value_or(""));
    return out;
  }
  // The id of the dead letter of job `original_job_id` (empty when none).
  virtual std::string dead_letter_of(const std::string& original_job_id) const {
    auto r = query("SELECT id FROM dead_letter WHERE original_job_id = '" + original_job_id + "'");
    return r.empty() ? std::string() : r[0].at(0).value_or("");
  }
  // A field of the dead letter of job `original_job_id` as the SQL backends
  // show it (see job_field): error, metadata, job_metadata, shed, failed_at,
  // topic, subscription_name; "NULL" for null or without a dead letter.
  virtual std::string dead_letter_field(const std::string& original_job_id, std::string_view column) const {
    auto r =
        query("SELECT " + std::string(column) + " FROM dead_letter WHERE original_job_id = '" + original_job_id + "'");
    return r.empty() || r[0].empty() || !r[0][0] ? std::string("NULL") : *r[0][0];
  }
  // Rewrites fields of a stored dead letter behind every operation's back,
  // each value a JSON literal ("12", "null", "true", "\"text\""); a new
  // failed_at moves the entry in its indices too.
  virtual void edit_dead_letter(const std::string& id,
                                const std::vector<std::pair<std::string, std::string>>& fields) const;
  // `n` dead letters of the default queue, task "t", no namespace, ids
  // d1..dn, failed at 1000 + i.
  virtual void bulk_dead_letters(int n) const {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
         "priority, max_retries, timeout_ms, dlq_retry_count, shed) "
         "SELECT 'd' || i, 'j' || i, 'default', 't', '', 0, 1000 + i, 0, 3, 1000, 0, false FROM n");
  }
  // Moves an archived job's completion time (and sets or clears its own
  // result time-to-live), in its indices too.
  virtual void set_archived_finish(const std::string& id, int64_t completed_at,
                                   std::optional<int64_t> result_ttl_ms) const {
    exec("UPDATE archived_jobs SET completed_at = " + std::to_string(completed_at) + ", result_ttl_ms = " +
         (result_ttl_ms ? std::to_string(*result_ttl_ms) : std::string("NULL")) + " WHERE id = '" + id + "'");
  }
  // Every job, dead letter, claim, dependency and metric of the store, and
  // emptying the store of every job and what hangs off them.
  virtual StoreRows store_rows() const;
  virtual void wipe() const;

  // Topic and audit read-backs and set-ups, topics named as stored (with the
  // "ns:" form of a namespace). The defaults are the SQL backends'.
  virtual void set_topic_created_at(const std::string& topic, int64_t created_at) const {
    exec("UPDATE topics SET created_at = " + std::to_string(created_at) + " WHERE name = '" + topic + "'");
  }
  virtual void set_topic_mode(const std::string& topic, const std::string& mode) const {
    exec("UPDATE topics SET mode = '" + mode + "' WHERE name = '" + topic + "'");
  }
  virtual void set_subscription_created_at(const std::string& topic, const std::string& name,
                                           int64_t created_at) const {
    exec("UPDATE topic_subscriptions SET created_at = " + std::to_string(created_at) + " WHERE topic = '" + topic +
         "' AND subscription_name = '" + name + "'");
  }
  // The ids of the topic's stored messages, oldest first.
  virtual std::vector<std::string> topic_message_ids(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& r : query("SELECT id FROM topic_messages WHERE topic = '" + topic + "' ORDER BY id"))
      out.push_back(r.at(0).value_or(""));
    return out;
  }
  // The lease states kept for the topic's messages, of every subscription.
  virtual int64_t delivery_count(const std::string& topic) const {
    auto r = query("SELECT COUNT(*) FROM topic_deliveries WHERE topic = '" + topic + "'");
    return r.empty() || !r[0].at(0) ? 0 : std::stoll(*r[0][0]);
  }
  // Every stored audit record, by time and then id.
  virtual std::vector<AuditRecord> audit_records() const {
    std::vector<AuditRecord> out;
    for (const auto& r :
         query("SELECT id, namespace, at_ms, principal_kind, token_id, principal, operation, target_kind, target, "
               "outcome, access FROM audit_log ORDER BY at_ms, id")) {
      AuditRecord a;
      a.id = r.at(0).value_or("");
      a.namespace_ = r.at(1).value_or("");
      a.at_ms = std::stoll(r.at(2).value_or("0"));
      a.principal_kind = r.at(3).value_or("");
      a.token_id = r.at(4).value_or("");
      a.principal = r.at(5).value_or("");
      a.operation = r.at(6).value_or("");
      a.target_kind = r.at(7);
      a.target = r.at(8);
      a.outcome = r.at(9).value_or("");
      a.access = r.at(10).value_or("");
      out.push_back(std::move(a));
    }
    return out;
  }
};

struct BackendFactory {
  std::string name;
  std::function<std::unique_ptr<TestBackend>()> open;  // null on a failed open (reported)
};

// gtest shows a test's backend by its name.
inline void PrintTo(const BackendFactory& factory, std::ostream* os) { *os << factory.name; }

// The backends the suite runs on.
const std::vector<BackendFactory>& backends();

}  // namespace orvane::storage::testing
