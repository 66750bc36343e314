// The statement table: every named statement on jobs, job_dependencies,
// execution_claims, job_steps, queue_state, periodic_tasks, dashboard_settings,
// distributed_locks, dead_letter, task_logs, replay_history and the topic tables, in both
// dialects, with its
// expected text (written in canonical form and turned into each dialect's
// text by render_canonical) and its expected binds.
#include "statement_cases.hpp"

#include <cctype>
#include <functional>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/coordination_statements.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/periodic_statements.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/replay_history_statements.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/setting_statements.hpp"
#include "core/storage/sql_common/task_log_statements.hpp"
#include "core/storage/sql_common/topic_statements.hpp"

namespace orvane::storage::sql_common::testing {

// Builds one shared list of cases, each pairing a statement that a builder returned with the text
// and binds expected of it. The *_cases functions each fill a Table for one area, Table turns the
// canonical text into the dialect's own through render_canonical, and statement_cases() keeps the
// list for the whole run. Canonical text writes names bare and parameters as $n. A word is quoted
// when it holds a lower-case letter and no parenthesis follows it directly, so keywords must be
// upper case.
std::string render_canonical(Dialect d, std::string_view s) {
  const char q = d == Dialect::Postgres ? '"' : '`';
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      // One lower-case letter is enough to make the word a name, so created_at is quoted while
      // SELECT and NULL are not.
      bool lower = false;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
        lower = lower || std::islower(static_cast<unsigned char>(s[j]));
        ++j;
      }
      const std::string_view word = s.substr(i, j - i);
      // The parenthesis has to touch the word. In count(jobs.id) count stays bare, while in INSERT
      // INTO jobs (id the space leaves jobs a name to be quoted.
      const bool function = j < s.size() && s[j] == '(';
      if (lower && !function) {
        out += q;
        out += word;
        out += q;
      } else {
        out += word;
      }
      // Jumps past the whole word, so its later letters are not read again as words of their own.
      i = j;
    } else if (c == '$' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      // Takes the digits together, so that $12 is one parameter and not $1 followed by a 2.
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // SQLite's text uses a plain ?, which loses the number, and its binds are then matched by
      // position. Canonical text therefore has to number its parameters in the order they appear,
      // from $1 up.
      out += d == Dialect::Postgres ? std::string(s.substr(i, j - i)) : std::string("?");
      i = j;
    } else {
      // Spaces, dots, operators, plain numbers and quotes pass through as they are. Quoted
      // literals are not recognised, so lower-case letters inside one would be wrapped as a name;
      // the '!' after ESCAPE has none.
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

using T = ValueType;
constexpr Dialect PG = Dialect::Postgres;
constexpr Dialect LITE = Dialect::Sqlite;
// Stands for an absent namespace or another absent text argument. What it renders to depends on
// the builder: some leave the condition out, others write IS NULL. The cases below settle it
// statement by statement.
constexpr std::optional<std::string_view> kNoNs = std::nullopt;

// The makers keep the bind type in view: statuses and counters are i32, times and limits i64. The
// type is not decoration, as pg_type_oid turns it into the parameter type that PostgreSQL is
// given.
Value t(std::string_view s) { return Value::text(s); }
Value i32(int32_t v) { return Value::int32(v); }
Value i64(int64_t v) { return Value::int64(v); }
// A null needs a type as well, because a column being cleared is bound like any other value.
Value nul(T type) { return Value::null(type); }

// The 26 columns of a whole job. Their order is part of what is checked, since the texts are
// compared character by character.
const std::string J =
    "jobs.id, jobs.queue, jobs.task_name, jobs.payload, jobs.status, jobs.priority, "
    "jobs.created_at, jobs.scheduled_at, jobs.started_at, jobs.completed_at, jobs.retry_count, "
    "jobs.max_retries, jobs.result, jobs.error, jobs.timeout_ms, jobs.unique_key, jobs.progress, "
    "jobs.metadata, jobs.notes, jobs.cancel_requested, jobs.expires_at, jobs.result_ttl_ms, "
    "jobs.namespace, jobs.has_deps, jobs.debounce_key, jobs.enqueued_by";
// J without payload and result, the two columns that hold the job's bytes, which leaves 24. The
// listings, the timeout scan and the claim on Postgres read this shorter form.
const std::string JS =
    "jobs.id, jobs.queue, jobs.task_name, jobs.status, jobs.priority, jobs.created_at, "
    "jobs.scheduled_at, jobs.started_at, jobs.completed_at, jobs.retry_count, jobs.max_retries, "
    "jobs.error, jobs.timeout_ms, jobs.unique_key, jobs.progress, jobs.metadata, jobs.notes, "
    "jobs.cancel_requested, jobs.expires_at, jobs.result_ttl_ms, jobs.namespace, jobs.has_deps, "
    "jobs.debounce_key, jobs.enqueued_by";
// The 23 columns a job insert can name. Postgres lists them whatever the row holds, SQLite names
// those that have a value. started_at, completed_at, result, error and progress are missing, so a
// job inserted this way starts without them.
const std::string JOB_INSERT_COLUMNS =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
    "max_retries, timeout_ms, unique_key, metadata, notes, cancel_requested, expires_at, "
    "result_ttl_ms, namespace, has_deps, topic, subscription_name, debounce_key, enqueued_by";
const std::string STEP_COLUMNS =
    "job_steps.id, job_steps.job_id, job_steps.namespace, job_steps.step_key, job_steps.seq, "
    "job_steps.kind, job_steps.result, job_steps.result_len, job_steps.wake_at, "
    "job_steps.created_at";

// Rows borrow their texts and bytes: the fixtures point at static storage.
constexpr uint8_t kFullPayload[] = {'p', 0, 'y'};
constexpr uint8_t kMinimalPayload[] = {'p'};

// Sets the optional fields as well, so the insert has no DEFAULT on Postgres and no missing column
// on SQLite, and one canonical text serves both.
JobRow full_job() {
  JobRow r;
  r.id = "j1";
  r.queue = "q";
  r.task_name = "task";
  // Three bytes with a zero in the middle: a builder that read the payload as a C string would
  // bind just the p.
  r.payload = kFullPayload;
  r.status = 0;
  r.priority = 5;
  r.created_at = 1000;
  r.scheduled_at = 2000;
  r.retry_count = 0;
  r.max_retries = 3;
  r.timeout_ms = 30000;
  r.unique_key = "uk";
  r.metadata = "{}";
  r.notes = R"({"topic":"t","subscription":"s"})";
  r.expires_at = 9000;
  r.result_ttl_ms = 60000;
  r.namespace_ = "ns1";
  r.has_deps = true;
  r.topic = "t";
  r.subscription_name = "s";
  r.debounce_key = "dk";
  r.enqueued_by = "me";
  return r;
}

// Lists the binds in the order of JOB_INSERT_COLUMNS. It dereferences the optional fields, so the
// row must have them set, as full_job's does. The i32(0) between notes and expires_at is
// cancel_requested.
std::vector<Value> full_job_binds(const JobRow& r) {
  return {t(r.id),
          t(r.queue),
          t(r.task_name),
          Value::bytes(r.payload),
          i32(r.status),
          i32(r.priority),
          i64(r.created_at),
          i64(r.scheduled_at),
          i32(r.retry_count),
          i32(r.max_retries),
          i64(r.timeout_ms),
          t(*r.unique_key),
          t(*r.metadata),
          t(*r.notes),
          i32(0),
          i64(*r.expires_at),
          i64(*r.result_ttl_ms),
          t(*r.namespace_),
          Value::boolean(true),
          t(*r.topic),
          t(*r.subscription_name),
          t(*r.debounce_key),
          t(*r.enqueued_by)};
}

// Leaves the optional fields unset and keeps the starting values of status, retry_count and
// has_deps, which minimal_job_binds expects to be 0, 0 and false. The row borrows the id, so the
// text behind it must outlive the row; the callers pass literals.
JobRow minimal_job(std::string_view id) {
  JobRow r;
  r.id = id;
  r.queue = "q";
  r.task_name = "task";
  r.payload = kMinimalPayload;
  r.priority = 1;
  r.created_at = 10;
  r.scheduled_at = 20;
  r.max_retries = 2;
  r.timeout_ms = 300;
  return r;
}

// Thirteen binds for a row without options. Most of the numbers are written out again here, so a
// change in minimal_job has to be made in both places.
std::vector<Value> minimal_job_binds(const JobRow& r) {
  return {t(r.id), t("q"),   t("task"), Value::bytes("p"),    i32(0), i32(1), i64(10), i64(20), i32(0),
          i32(2),  i64(300), i32(0),    Value::boolean(false)};
}

// The PostgreSQL value row of minimal_job, numbering from `n`.
std::string minimal_pg_row(int n) {
  // The row is 23 entries wide but uses 13 numbers. From n = 14 it takes $14 to $24 for id through
  // timeout_ms, passes three DEFAULTs, takes $25 for cancel_requested, passes three more, takes
  // $26 for has_deps and ends in four DEFAULTs.
  std::string s = "(";
  for (int k = 0; k < 11; ++k) s += "$" + std::to_string(n + k) + ", ";
  s += "DEFAULT, DEFAULT, DEFAULT, $" + std::to_string(n + 11) + ", DEFAULT, DEFAULT, DEFAULT, $" +
       std::to_string(n + 12) + ", DEFAULT, DEFAULT, DEFAULT, DEFAULT)";
  return s;
}

// Gathers the cases for statement_cases(). add() takes one dialect; both() makes two cases from
// one canonical text, which works where the dialects differ just in quotes and placeholders. Where
// a list or an absent value changes the text itself, the callers use add() for each dialect.
class Table {
 public:
  void add(std::string name, Dialect d, Statement got, std::string_view canonical, std::vector<Value> binds,
           bool on_schema = true) {
    // The suffix keeps the two cases of one statement apart, since the name also serves as the
    // test parameter's name and must not occur twice.
    cases_.push_back({std::move(name) + (d == PG ? "_pg" : "_sqlite"), d, std::move(got),
                      render_canonical(d, canonical), std::move(binds), on_schema});
  }
  // Same canonical text and binds in both dialects.
  void both(const std::string& name, const std::function<Statement(Dialect)>& build, std::string_view canonical,
            const std::vector<Value>& binds) {
    // The builder runs right here, once for each dialect, so whatever a lambda captures by
    // reference needs to last no longer than this call.
    add(name, PG, build(PG), canonical, binds);
    add(name, LITE, build(LITE), canonical, binds);
  }
  // Moves the list out, so this is the last call made on a table.
  std::vector<StatementCase> take() { return std::move(cases_); }

 private:
  std::vector<StatementCase> cases_;
};

// Statuses appear as bare numbers in the binds: 0 is what the pending reads ask for and 1 what the
// running reads ask for. The count of incomplete dependencies leaves out status 2.
void job_read_cases(Table& tb) {
  // The part the dialects share; the column list before it and the locking after it differ.
  // Conditions are joined two at a time from the left, which is where the nested parentheses come
  // from.
  const std::string claim_where =
      " FROM jobs WHERE ((((jobs.queue = $1) AND (jobs.status = $2)) AND (jobs.scheduled_at <= "
      "$3)) AND (jobs.namespace = $4)) ORDER BY jobs.priority DESC, jobs.scheduled_at ASC, "
      "jobs.id ASC LIMIT $5";
  const std::string claim_sql = "SELECT " + JS + claim_where;
  const std::vector<Value> claim_binds{t("q"), i32(0), i64(500), t("ns1"), i64(100)};
  // SKIP LOCKED passes over rows that another transaction has locked, so two claimers neither wait
  // for each other nor pick the same rows. SQLite has no row locks, and its text ends at LIMIT.
  tb.add("claim_candidates_ns_oldest_first", PG, claim_candidates(PG, "q", 500, "ns1", false, 100),
         claim_sql + " FOR UPDATE SKIP LOCKED", claim_binds);
  // SQLite's window carries the whole row: its claim keeps the row it starts.
  tb.add("claim_candidates_ns_oldest_first", LITE, claim_candidates(LITE, "q", 500, "ns1", false, 100),
         "SELECT " + J + claim_where, claim_binds);
  // Newest first turns both scheduled_at and id to DESC but leaves priority as it is, so a higher
  // priority still goes first. With no namespace the condition is IS NULL, which takes no bind,
  // and the limit moves from $5 to $4.
  const std::string lifo_where =
      " FROM jobs WHERE ((((jobs.queue = $1) AND (jobs.status = $2)) AND (jobs.scheduled_at <= "
      "$3)) AND (jobs.namespace IS NULL)) ORDER BY jobs.priority DESC, jobs.scheduled_at DESC, "
      "jobs.id DESC LIMIT $4";
  const std::string lifo_sql = "SELECT " + JS + lifo_where;
  const std::vector<Value> lifo_binds{t("q"), i32(0), i64(500), i64(400)};
  tb.add("claim_candidates_no_ns_newest_first", PG, claim_candidates(PG, "q", 500, kNoNs, true, 400),
         lifo_sql + " FOR UPDATE SKIP LOCKED", lifo_binds);
  tb.add("claim_candidates_no_ns_newest_first", LITE, claim_candidates(LITE, "q", 500, kNoNs, true, 400),
         "SELECT " + J + lifo_where, lifo_binds);

  // Oldest first, with the id deciding between equal times. The limit of 8 is not an argument; the
  // builder supplies it. Postgres adds FOR UPDATE without SKIP LOCKED, so it waits for a locked
  // candidate where the claim above passes over it.
  const std::string deb_ns =
      "SELECT " + JS +
      " FROM jobs WHERE (((jobs.debounce_key = $1) AND (jobs.status = $2)) AND (jobs.namespace = "
      "$3)) ORDER BY jobs.created_at ASC, jobs.id ASC LIMIT $4";
  tb.add("debounce_candidates_ns", PG, debounce_candidates(PG, "dk", "ns1"), deb_ns + " FOR UPDATE",
         {t("dk"), i32(0), t("ns1"), i64(8)});
  tb.add("debounce_candidates_ns", LITE, debounce_candidates(LITE, "dk", "ns1"), deb_ns,
         {t("dk"), i32(0), t("ns1"), i64(8)});
  tb.add("debounce_candidates_no_ns", LITE, debounce_candidates(LITE, "dk", kNoNs),
         "SELECT " + JS +
             " FROM jobs WHERE (((jobs.debounce_key = $1) AND (jobs.status = $2)) AND "
             "(jobs.namespace IS NULL)) ORDER BY jobs.created_at ASC, jobs.id ASC LIMIT $3",
         {t("dk"), i32(0), i64(8)});

  // The statuses 0 and 1 are one array on Postgres and two placeholders on SQLite, so the
  // namespace is $3 here and $4 in the next case.
  tb.add("unique_holder_ns", PG, unique_holder(PG, "uk", "ns1"),
         "SELECT " + J +
             " FROM jobs WHERE (((jobs.unique_key = $1) AND (jobs.status = ANY($2))) AND "
             "(jobs.namespace = $3)) LIMIT $4",
         {t("uk"), Value::int32_list({0, 1}), t("ns1"), i64(1)});
  tb.add("unique_holder_ns", LITE, unique_holder(LITE, "uk", "ns1"),
         "SELECT " + J +
             " FROM jobs WHERE (((jobs.unique_key = $1) AND (jobs.status IN ($2, $3))) AND "
             "(jobs.namespace = $4)) LIMIT $5",
         {t("uk"), i32(0), i32(1), t("ns1"), i64(1)});
  tb.add("unique_holder_no_ns", LITE, unique_holder(LITE, "uk", kNoNs),
         "SELECT " + J +
             " FROM jobs WHERE (((jobs.unique_key = $1) AND (jobs.status IN ($2, $3))) AND "
             "(jobs.namespace IS NULL)) LIMIT $4",
         {t("uk"), i32(0), i32(1), i64(1)});

  // With no namespace this counts the queue across namespaces: the condition is left out, where
  // unique_holder writes IS NULL for the same argument.
  tb.both("pending_count_in_queue", [](Dialect d) { return pending_count_in_queue(d, "q", kNoNs); },
          "SELECT COUNT(*) FROM jobs WHERE ((jobs.queue = $1) AND (jobs.status = $2))", {t("q"), i32(0)});
  tb.both("pending_count_in_queue_ns", [](Dialect d) { return pending_count_in_queue(d, "q", "ns1"); },
          "SELECT COUNT(*) FROM jobs WHERE (((jobs.queue = $1) AND (jobs.status = $2)) AND (jobs.namespace = $3))",
          {t("q"), i32(0), t("ns1")});

  const std::vector<std::string> ab{"a", "b"};
  tb.add("incomplete_dependency_count", PG, incomplete_dependency_count(PG, ab),
         "SELECT COUNT(*) FROM jobs WHERE ((jobs.id = ANY($1)) AND (jobs.status != $2))",
         {Value::text_list(ab), i32(2)});
  tb.add("incomplete_dependency_count", LITE, incomplete_dependency_count(LITE, ab),
         "SELECT COUNT(*) FROM jobs WHERE ((jobs.id IN ($1, $2)) AND (jobs.status != $3))", {t("a"), t("b"), i32(2)});
  // An empty array is still bound on Postgres, and = ANY of it is false for each row. SQLite gets
  // the constant 1=0 and no bind for the list, so the status becomes $1. Both count 0.
  tb.add("incomplete_dependency_count_empty_list", PG, incomplete_dependency_count(PG, {}),
         "SELECT COUNT(*) FROM jobs WHERE ((jobs.id = ANY($1)) AND (jobs.status != $2))",
         {Value::text_list({}), i32(2)});
  tb.add("incomplete_dependency_count_empty_list", LITE, incomplete_dependency_count(LITE, {}),
         "SELECT COUNT(*) FROM jobs WHERE ((1=0) AND (jobs.status != $1))", {i32(2)});

  // The LIMIT of a lookup by id is a bound value like any other, so the binds end in i64(1).
  tb.both("job_by_id", [](Dialect d) { return job_by_id(d, "j1"); },
          "SELECT " + J + " FROM jobs WHERE (jobs.id = $1) LIMIT $2", {t("j1"), i64(1)});
  tb.both("job_namespace_by_id", [](Dialect d) { return job_namespace_by_id(d, "j1"); },
          "SELECT jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2", {t("j1"), i64(1)});
  tb.both("pending_job_by_id", [](Dialect d) { return pending_job_by_id(d, "j1"); },
          "SELECT " + J + " FROM jobs WHERE ((jobs.id = $1) AND (jobs.status = $2)) LIMIT $3",
          {t("j1"), i32(0), i64(1)});
  // The status is asked for together with the id, so a job that is not running gives no row, just
  // as a missing one does.
  tb.both("running_job_by_id_ns", [](Dialect d) { return running_job_by_id(d, "j1", "ns1"); },
          "SELECT " + J +
              " FROM jobs WHERE (((jobs.id = $1) AND (jobs.status = $2)) AND (jobs.namespace = "
              "$3)) LIMIT $4",
          {t("j1"), i32(1), t("ns1"), i64(1)});
  // Without a namespace the condition is dropped and the limit moves up to $3; the job may then be
  // in any namespace.
  tb.both("running_job_by_id_no_ns", [](Dialect d) { return running_job_by_id(d, "j1", kNoNs); },
          "SELECT " + J + " FROM jobs WHERE ((jobs.id = $1) AND (jobs.status = $2)) LIMIT $3",
          {t("j1"), i32(1), i64(1)});

  tb.add("pending_jobs_among_ids_ns", PG, pending_jobs_among_ids(PG, ab, "ns1"),
         "SELECT " + J +
             " FROM jobs WHERE (((jobs.id = ANY($1)) AND (jobs.status = $2)) AND (jobs.namespace "
             "= $3))",
         {Value::text_list(ab), i32(0), t("ns1")});
  // As in expired_pending_batch: SQLite's status as an expression, so that a
  // long list is read by the primary key, not through the status index.
  tb.add("pending_jobs_among_ids_no_ns", LITE, pending_jobs_among_ids(LITE, ab, kNoNs),
         "SELECT " + J + " FROM jobs WHERE ((jobs.id IN ($1, $2)) AND ((jobs.status + 0) = $3))",
         {t("a"), t("b"), i32(0)});

  // The limit of 500 comes from the builder, so a larger backlog takes several calls. The time
  // test is strict: a job that expires at 77 is not picked at 77 but from 78 on.
  tb.add("expired_pending_batch", PG, expired_pending_batch(PG, 77),
         "SELECT " + J +
             " FROM jobs WHERE (((jobs.status = $1) AND (jobs.expires_at IS NOT NULL)) AND "
             "(jobs.expires_at < $2)) LIMIT $3",
         {i32(0), i64(77), i64(500)});
  // SQLite's status as an expression keeps its planner off the status index,
  // so the scan reads the partial index of the jobs that have an expiry.
  tb.add("expired_pending_batch", LITE, expired_pending_batch(LITE, 77),
         "SELECT " + J +
             " FROM jobs WHERE ((((jobs.status + 0) = $1) AND (jobs.expires_at IS NOT NULL)) AND "
             "(jobs.expires_at < $2)) LIMIT $3",
         {i32(0), i64(77), i64(500)});
  // The queue and task batches have the same 500 but no ORDER BY, so the database chooses which
  // matching jobs come first. Callers can't count on the oldest.
  tb.both("pending_batch_of_queue", [](Dialect d) { return pending_batch_of_queue(d, "q"); },
          "SELECT " + J + " FROM jobs WHERE ((jobs.status = $1) AND (jobs.queue = $2)) LIMIT $3",
          {i32(0), t("q"), i64(500)});
  tb.both("pending_batch_of_task", [](Dialect d) { return pending_batch_of_task(d, "task"); },
          "SELECT " + J + " FROM jobs WHERE ((jobs.status = $1) AND (jobs.task_name = $2)) LIMIT $3",
          {i32(0), t("task"), i64(500)});
  // The optional namespace goes in before the limit and moves it from $3 to $4. Left out, as in
  // the two cases above, the batch spans namespaces.
  tb.both("pending_batch_of_queue_ns", [](Dialect d) { return pending_batch_of_queue(d, "q", "ns1"); },
          "SELECT " + J +
              " FROM jobs WHERE (((jobs.status = $1) AND (jobs.queue = $2)) AND (jobs.namespace = $3)) LIMIT $4",
          {i32(0), t("q"), t("ns1"), i64(500)});
  tb.both("pending_batch_of_task_ns", [](Dialect d) { return pending_batch_of_task(d, "task", "ns1"); },
          "SELECT " + J +
              " FROM jobs WHERE (((jobs.status = $1) AND (jobs.task_name = $2)) AND (jobs.namespace = $3)) "
              "LIMIT $4",
          {i32(0), t("task"), t("ns1"), i64(500)});
  // A job is late when started_at + timeout_ms lies below the given time. At 77, a start of 10
  // with a timeout of 60 gives 70 and matches; a start of 17 gives 77 and does not. A timeout of 0
  // is ruled out first and so means no timeout.
  tb.both("timed_out_jobs_ns", [](Dialect d) { return timed_out_jobs(d, 77, "ns1"); },
          "SELECT " + JS +
              " FROM jobs WHERE (((((jobs.status = $1) AND (jobs.started_at IS NOT NULL)) AND "
              "(jobs.timeout_ms > 0)) AND ((jobs.started_at + jobs.timeout_ms) < $2)) AND (jobs.namespace = $3))",
          {i32(1), i64(77), t("ns1")});
  tb.both("timed_out_jobs_no_ns", [](Dialect d) { return timed_out_jobs(d, 77, kNoNs); },
          "SELECT " + JS +
              " FROM jobs WHERE ((((jobs.status = $1) AND (jobs.started_at IS NOT NULL)) AND "
              "(jobs.timeout_ms > 0)) AND ((jobs.started_at + jobs.timeout_ms) < $2))",
          {i32(1), i64(77)});
  // Unlike pending_jobs_among_ids on SQLite, the running form compares the plain status column in
  // both dialects.
  tb.add("running_jobs_among_ids_no_ns", PG, running_jobs_among_ids(PG, ab, kNoNs),
         "SELECT " + JS + " FROM jobs WHERE ((jobs.id = ANY($1)) AND (jobs.status = $2))",
         {Value::text_list(ab), i32(1)});
  tb.add("running_jobs_among_ids_ns", LITE, running_jobs_among_ids(LITE, ab, "ns1"),
         "SELECT " + JS +
             " FROM jobs WHERE (((jobs.id IN ($1, $2)) AND (jobs.status = $3)) AND "
             "(jobs.namespace = $4))",
         {t("a"), t("b"), i32(1), t("ns1")});
}

void job_list_cases(Table& tb) {
  // No filter means no WHERE at all, so the limit is $1. The id after created_at gives jobs of the
  // same time a fixed order; without it a row could appear on two pages or on none.
  tb.both("job_list_page_no_filters", [](Dialect d) { return job_list_page(d, {}, 10, 20); },
          "SELECT " + JS + " FROM jobs ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $1 OFFSET $2",
          {i64(10), i64(20)});
  JobListFilters one;
  one.queue = "q";
  tb.both("job_list_page_one_filter", [&](Dialect d) { return job_list_page(d, one, 10, 0); },
          "SELECT " + JS +
              " FROM jobs WHERE (jobs.queue = $1) ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $2 OFFSET $3",
          {t("q"), i64(10), i64(0)});
  // An unset filter leaves no gap in the numbers: with the task name, the search texts and the
  // times absent, the namespace follows the queue as $3.
  JobListFilters three;
  three.status = 1;
  three.queue = "q";
  three.ns = "ns1";
  tb.both("job_list_page_status_queue_ns", [&](Dialect d) { return job_list_page(d, three, 10, 5); },
          "SELECT " + JS +
              " FROM jobs WHERE (((jobs.status = $1) AND (jobs.queue = $2)) AND (jobs.namespace = "
              "$3)) ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $4 OFFSET $5",
          {i32(1), t("q"), t("ns1"), i64(10), i64(5)});
  // Fills the eight filters, so this case fixes their order: $1 to $8 for the filters, $9 to $11
  // for the cursor and $12 for the limit.
  JobListFilters all;
  all.status = 0;
  all.queue = "q";
  all.task_name = "task";
  // Search text is taken literally. Its % is escaped with ! and the result is wrapped in % on both
  // sides, so m% is bound as %m!%% and finds metadata that contains the two characters m%.
  all.metadata_like = "m%";
  all.error_like = "boom";
  all.created_after = 100;
  all.created_before = 200;
  all.ns = "ns1";
  // The next page holds jobs created before 150, or at 150 with an id below j9. So j8 at 150 is on
  // it and j9 itself is not. The time is needed in both halves of the test and is bound twice.
  const PageCursor cursor{150, "j9"};
  tb.both("job_list_page_after_every_filter_and_cursor",
          [&](Dialect d) { return job_list_page_after(d, all, cursor, 25); },
          "SELECT " + JS +
              " FROM jobs WHERE (((((((((jobs.status = $1) AND (jobs.queue = $2)) AND "
              "(jobs.task_name = $3)) AND (jobs.metadata LIKE $4 ESCAPE '!')) AND (jobs.error LIKE $5 ESCAPE '!')) AND "
              "(jobs.created_at >= $6)) AND (jobs.created_at <= $7)) AND (jobs.namespace = $8)) "
              "AND ((jobs.created_at < $9) OR ((jobs.created_at = $10) AND (jobs.id < $11)))) "
              "ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $12",
          {i32(0), t("q"), t("task"), t("%m!%%"), t("%boom%"), i64(100), i64(200), t("ns1"), i64(150), i64(150),
           t("j9"), i64(25)});
  // Without a cursor the page starts at the newest job. This form has no OFFSET, as the cursor
  // does that work.
  tb.both("job_list_page_after_first_page", [](Dialect d) { return job_list_page_after(d, {}, std::nullopt, 25); },
          "SELECT " + JS + " FROM jobs ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $1", {i64(25)});

  // count is lower case here, against the COUNT(*) of the other counts; render_canonical leaves it
  // bare because the parenthesis follows directly.
  tb.both("status_counts", [](Dialect d) { return status_counts(d); },
          "SELECT jobs.status, count(jobs.id) FROM jobs GROUP BY jobs.status", {});
  tb.both("status_counts_in_namespace", [](Dialect d) { return status_counts_in_namespace(d, "ns1"); },
          "SELECT jobs.status, count(jobs.id) FROM jobs WHERE (jobs.namespace = $1) GROUP BY "
          "jobs.status",
          {t("ns1")});
  tb.both("status_counts_of_queue", [](Dialect d) { return status_counts_of_queue(d, "q"); },
          "SELECT jobs.status, count(jobs.id) FROM jobs WHERE (jobs.queue = $1) GROUP BY "
          "jobs.status",
          {t("q")});
  tb.both("status_counts_of_queue_in_namespace",
          [](Dialect d) { return status_counts_of_queue_in_namespace(d, "q", "ns1"); },
          "SELECT jobs.status, count(jobs.id) FROM jobs WHERE ((jobs.queue = $1) AND "
          "(jobs.namespace = $2)) GROUP BY jobs.status",
          {t("q"), t("ns1")});
  // Grouping gives one row for each pair of queue and status that occurs. A pair without jobs is
  // missing from the result and not reported as 0.
  tb.both("queue_status_counts", [](Dialect d) { return queue_status_counts(d); },
          "SELECT jobs.queue, jobs.status, count(jobs.id) FROM jobs GROUP BY jobs.queue, "
          "jobs.status",
          {});
  tb.both("queue_status_counts_in_namespace", [](Dialect d) { return queue_status_counts_in_namespace(d, "ns1"); },
          "SELECT jobs.queue, jobs.status, count(jobs.id) FROM jobs WHERE (jobs.namespace = $1) "
          "GROUP BY jobs.queue, jobs.status",
          {t("ns1")});
  // The backlog is made of statuses 0 and 1. Jobs without a subscription name are ruled out before
  // the grouping, or they would form a group of their own under NULL.
  tb.add("subscription_backlog_counts", PG, subscription_backlog_counts(PG),
         "SELECT jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id) FROM jobs WHERE "
         "((jobs.subscription_name IS NOT NULL) AND (jobs.status = ANY($1))) GROUP BY jobs.topic, "
         "jobs.subscription_name, jobs.status",
         {Value::int32_list({0, 1})});
  tb.add("subscription_backlog_counts", LITE, subscription_backlog_counts(LITE),
         "SELECT jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id) FROM jobs WHERE "
         "((jobs.subscription_name IS NOT NULL) AND (jobs.status IN ($1, $2))) GROUP BY "
         "jobs.topic, jobs.subscription_name, jobs.status",
         {i32(0), i32(1)});
  // Looks at status 0 alone, so a subscription whose jobs have all started has no row here
  // although the backlog counts may list it.
  tb.both("subscription_oldest_pending", [](Dialect d) { return subscription_oldest_pending(d); },
          "SELECT jobs.topic, jobs.subscription_name, min(jobs.created_at) FROM jobs WHERE "
          "((jobs.subscription_name IS NOT NULL) AND (jobs.status = $1)) GROUP BY jobs.topic, "
          "jobs.subscription_name",
          {i32(0)});
  tb.both("namespace_status_count_ns", [](Dialect d) { return namespace_status_count(d, 0, "ns1"); },
          "SELECT COUNT(*) FROM jobs WHERE ((jobs.status = $1) AND (jobs.namespace = $2))", {i32(0), t("ns1")});
  // An absent namespace is a group of its own here: this counts the jobs whose namespace is NULL.
  tb.both("namespace_status_count_no_ns", [](Dialect d) { return namespace_status_count(d, 1, kNoNs); },
          "SELECT COUNT(*) FROM jobs WHERE ((jobs.status = $1) AND (jobs.namespace IS NULL))", {i32(1)});
  // Here the same absent argument drops the condition, and the running jobs of the task are
  // counted across namespaces. The two meanings are easy to mix up when a case is added.
  tb.both("running_count_of_task_no_ns", [](Dialect d) { return running_count_of_task(d, "task", kNoNs); },
          "SELECT COUNT(*) FROM jobs WHERE ((jobs.task_name = $1) AND (jobs.status = $2))", {t("task"), i32(1)});
  tb.both("running_count_of_task_ns", [](Dialect d) { return running_count_of_task(d, "task", "ns1"); },
          "SELECT COUNT(*) FROM jobs WHERE (((jobs.task_name = $1) AND (jobs.status = $2)) AND "
          "(jobs.namespace = $3))",
          {t("task"), i32(1), t("ns1")});
  tb.both("cancel_flag_of_job", [](Dialect d) { return cancel_flag_of_job(d, "j1"); },
          "SELECT jobs.cancel_requested, jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2", {t("j1"), i64(1)});
  tb.both("claim_state_of_job", [](Dialect d) { return claim_state_of_job(d, "j1"); },
          "SELECT jobs.status, jobs.retry_count, jobs.namespace FROM jobs WHERE (jobs.id = $1) "
          "LIMIT $2",
          {t("j1"), i64(1)});
  // Takes no dialect because the locking form is for Postgres. Inside a transaction the row stays
  // locked until the end, so the status read here cannot change before the caller acts on it.
  tb.add("claim_state_of_job_locked", PG, claim_state_of_job_locked("j1"),
         "SELECT jobs.status, jobs.retry_count, jobs.namespace FROM jobs WHERE (jobs.id = $1) "
         "LIMIT $2 FOR UPDATE",
         {t("j1"), i64(1)});
}

void job_write_cases(Table& tb) {
  const JobRow full = full_job();
  tb.both(
      "job_insert_every_value", [&](Dialect d) { return job_insert(d, full); },
      "INSERT INTO jobs (" + JOB_INSERT_COLUMNS +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
          "$17, $18, $19, $20, $21, $22, $23)",
      full_job_binds(full));
  const JobRow bare = minimal_job("j2");
  // One row, two shapes: Postgres keeps its 23 columns with ten DEFAULTs, SQLite names 13 columns.
  // The 13 binds are the same for both.
  tb.add("job_insert_no_optional_values", PG, job_insert(PG, bare),
         "INSERT INTO jobs (" + JOB_INSERT_COLUMNS + ") VALUES " + minimal_pg_row(1), minimal_job_binds(bare));
  tb.add("job_insert_no_optional_values", LITE, job_insert(LITE, bare),
         "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, "
         "scheduled_at, retry_count, max_retries, timeout_ms, cancel_requested, has_deps) VALUES "
         "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
         minimal_job_binds(bare));
  const std::vector<JobRow> two{minimal_job("j3"), minimal_job("j4")};
  std::vector<Value> two_binds = minimal_job_binds(two[0]);
  // Moves the values out of a temporary vector, which the range loop keeps alive until it ends.
  for (Value& v : minimal_job_binds(two[1])) two_binds.push_back(std::move(v));
  // The second row starts at $14 because the first uses $1 to $13. Starting again at $1 would
  // insert the first job's values twice. SQLite has no case here, as its batch is one statement
  // for each row.
  tb.add("job_insert_batch_second_row_continues_numbers", PG, job_insert_batch(PG, two).at(0).statements.at(0),
         "INSERT INTO jobs (" + JOB_INSERT_COLUMNS + ") VALUES " + minimal_pg_row(1) + ", " + minimal_pg_row(14),
         two_binds);

  tb.both("update_job_run_time", [](Dialect d) { return update_job_run_time(d, "j1", 50); },
          "UPDATE jobs SET scheduled_at = $1 WHERE (jobs.id = $2)", {i64(50), t("j1")});
  // The payload goes in as bytes between the time and the id, which moves the id from $2 to $3.
  tb.both(
      "update_job_run_time_and_payload", [](Dialect d) { return update_job_run_time_and_payload(d, "j1", 50, "new"); },
      "UPDATE jobs SET scheduled_at = $1, payload = $2 WHERE (jobs.id = $3)", {i64(50), Value::bytes("new"), t("j1")});
  // The old status in the WHERE makes the start conditional: if the job is no longer pending, no
  // row changes, and the row count shows it.
  tb.both("update_job_start", [](Dialect d) { return update_job_start(d, "j1", 60); },
          "UPDATE jobs SET status = $1, started_at = $2 WHERE ((jobs.id = $3) AND (jobs.status = "
          "$4))",
          {i32(1), i64(60), t("j1"), i32(0)});
  // Going back to pending clears the traces of the run. The cleared columns are set to typed
  // nulls; leaving them out of the SET would keep the old start time and error.
  tb.both("update_job_pending_from_running", [](Dialect d) { return update_job_pending_from_running(d, "j1", 70); },
          "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, "
          "error = $5 WHERE ((jobs.id = $6) AND (jobs.status = $7))",
          {i32(0), i64(70), nul(T::Int64), nul(T::Int64), nul(T::Text), t("j1"), i32(1)});
  // Also takes back a cancel request, which the statement above leaves in place. Without that, the
  // requeued job would carry the old request into its next run.
  tb.both("update_job_requeue_running", [](Dialect d) { return update_job_requeue_running(d, "j1", 80); },
          "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, "
          "error = $5, cancel_requested = $6 WHERE ((jobs.id = $7) AND (jobs.status = $8))",
          {i32(0), i64(80), nul(T::Int64), nul(T::Int64), nul(T::Text), i32(0), t("j1"), i32(1)});
  tb.both("update_job_requeue_running_ns", [](Dialect d) { return update_job_requeue_running(d, "j1", 80, "ns1"); },
          "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, "
          "error = $5, cancel_requested = $6 WHERE (((jobs.id = $7) AND (jobs.status = $8)) AND "
          "(jobs.namespace = $9))",
          {i32(0), i64(80), nul(T::Int64), nul(T::Int64), nul(T::Text), i32(0), t("j1"), i32(1), t("ns1")});
  // The first 1 is the flag and the last one the running status, so a job that is not running gets
  // no cancel flag from this statement.
  tb.both("update_job_cancel_requested_no_ns", [](Dialect d) { return update_job_cancel_requested(d, "j1", kNoNs); },
          "UPDATE jobs SET cancel_requested = $1 WHERE ((jobs.id = $2) AND (jobs.status = $3))",
          {i32(1), t("j1"), i32(1)});
  tb.both("update_job_cancel_requested_ns", [](Dialect d) { return update_job_cancel_requested(d, "j1", "ns1"); },
          "UPDATE jobs SET cancel_requested = $1 WHERE (((jobs.id = $2) AND (jobs.status = $3)) "
          "AND (jobs.namespace = $4))",
          {i32(1), t("j1"), i32(1), t("ns1")});
  // Tests the id and the namespace but not the status, unlike the cancel request above.
  tb.both("update_job_progress_ns", [](Dialect d) { return update_job_progress(d, "j1", 40, "ns1"); },
          "UPDATE jobs SET progress = $1 WHERE ((jobs.id = $2) AND (jobs.namespace = $3))",
          {i32(40), t("j1"), t("ns1")});
  tb.both("update_job_progress_no_ns", [](Dialect d) { return update_job_progress(d, "j1", 40, kNoNs); },
          "UPDATE jobs SET progress = $1 WHERE (jobs.id = $2)", {i32(40), t("j1")});
  // There is no status condition, so a job goes back to 0 from whatever state it is in. The
  // requeue forms above demand a running job.
  tb.both("update_job_reschedule_no_ns", [](Dialect d) { return update_job_reschedule(d, "j1", 90, kNoNs); },
          "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, "
          "error = $5 WHERE (jobs.id = $6)",
          {i32(0), i64(90), nul(T::Int64), nul(T::Int64), nul(T::Text), t("j1")});
  // The CASE stops the counter at the largest int32: below 2147483647 one is added, at that value
  // it stays. So 2 retries become 3, and a full counter does not overflow. Both numbers are bound,
  // which is why started_at begins at $5.
  tb.both("update_job_retry_ns", [](Dialect d) { return update_job_retry(d, "j1", 95, "ns1"); },
          "UPDATE jobs SET status = $1, scheduled_at = $2, retry_count = CASE WHEN ((jobs.retry_count "
          "< $3)) THEN ((jobs.retry_count + $4)) ELSE (jobs.retry_count) END, started_at = $5, "
          "completed_at = $6, error = $7 WHERE ((jobs.id = $8) AND (jobs.namespace = $9))",
          {i32(0), i64(95), i32(2147483647), i32(1), nul(T::Int64), nul(T::Int64), nul(T::Text), t("j1"), t("ns1")});
  tb.both("delete_job", [](Dialect d) { return delete_job(d, "j1"); }, "DELETE FROM jobs WHERE (jobs.id = $1)",
          {t("j1")});
}

void claim_cases(Table& tb) {
  // The two claims differ in the epoch, 42 against none, which is enough to show both column
  // shapes.
  const ClaimRow with_epoch{"j1", "w1", 100, 42};
  const ClaimRow no_epoch{"j2", "w1", 100, std::nullopt};
  tb.both("claim_insert", [&](Dialect d) { return claim_insert(d, with_epoch); },
          "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, "
          "$3, $4)",
          {t("j1"), t("w1"), i64(100), i64(42)});
  tb.add("claim_insert_no_epoch", PG, claim_insert(PG, no_epoch),
         "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, "
         "DEFAULT)",
         {t("j2"), t("w1"), i64(100)});
  tb.add("claim_insert_no_epoch", LITE, claim_insert(LITE, no_epoch),
         "INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ($1, $2, $3)",
         {t("j2"), t("w1"), i64(100)});
  // A second claim on the same job does nothing in place of failing, since job_id is the conflict
  // target. The first claim stays, and the row count tells the caller which of the two happened.
  tb.add("claim_insert_if_absent", PG, claim_insert_if_absent(with_epoch),
         "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, "
         "$4) ON CONFLICT (job_id) DO NOTHING",
         {t("j1"), t("w1"), i64(100), i64(42)});
  const std::vector<ClaimRow> rows{with_epoch, no_epoch};
  // RETURNING lists the rows inserted and not those skipped by DO NOTHING, so the caller learns
  // which claims it got. The second row has no epoch and ends in DEFAULT, hence seven binds for
  // two rows.
  tb.add("claim_insert_batch", PG, claim_insert_batch(rows).at(0),
         "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, "
         "$4), ($5, $6, $7, DEFAULT) ON CONFLICT (job_id) DO NOTHING RETURNING "
         "execution_claims.job_id, execution_claims.epoch",
         {t("j1"), t("w1"), i64(100), i64(42), t("j2"), t("w1"), i64(100)});
  // Without rows there would be nothing after VALUES, which is not valid SQL. The builder gives a
  // select that yields no row, so the caller can run it and read its result like the others.
  tb.add("claim_insert_batch_empty", PG, claim_insert_batch({}).at(0), "SELECT 1 FROM execution_claims WHERE 1=0", {});

  // Moves the claim from w1 to w2. The old owner is part of the WHERE, so nothing changes if the
  // claim has passed to another worker in the meantime.
  tb.both("update_claim_owner", [](Dialect d) { return update_claim_owner(d, "w2", 200, 7, "j1", "w1"); },
          "UPDATE execution_claims SET worker_id = $1, claimed_at = $2, epoch = $3 WHERE "
          "((execution_claims.job_id = $4) AND (execution_claims.worker_id = $5))",
          {t("w2"), i64(200), i64(7), t("j1"), t("w1")});
  // The expected epoch 5 narrows it further: a claim that is still under w1's name but has another
  // epoch is left alone.
  tb.both("update_claim_owner_expected_epoch",
          [](Dialect d) { return update_claim_owner(d, "w2", 200, 7, "j1", "w1", 5); },
          "UPDATE execution_claims SET worker_id = $1, claimed_at = $2, epoch = $3 WHERE "
          "(((execution_claims.job_id = $4) AND (execution_claims.worker_id = $5)) AND (execution_claims.epoch = $6))",
          {t("w2"), i64(200), i64(7), t("j1"), t("w1"), i64(5)});
  // Clears the settle deadline. Asking for NOT NULL lets the row count say whether there was one
  // to clear; a second call finds NULL and changes nothing.
  const std::string settle =
      "UPDATE execution_claims SET settle_deadline_ms = $1 WHERE ((execution_claims.job_id = $2) "
      "AND (execution_claims.settle_deadline_ms IS NOT NULL))";
  tb.both("update_claim_settle_deadline_any",
          [](Dialect d) { return update_claim_settle_deadline(d, "j1", storage::SettleMode::unconditional()); }, settle,
          {nul(T::Int64), t("j1")});
  // The mode adds one condition to the shared text. Here the claim's epoch must still be 9.
  tb.both("update_claim_settle_deadline_exact_epoch",
          [](Dialect d) { return update_claim_settle_deadline(d, "j1", storage::SettleMode::exact_epoch(9)); },
          "UPDATE execution_claims SET settle_deadline_ms = $1 WHERE (((execution_claims.job_id = "
          "$2) AND (execution_claims.settle_deadline_ms IS NOT NULL)) AND (execution_claims.epoch "
          "= $3))",
          {nul(T::Int64), t("j1"), i64(9)});
  // A deadline equal to the given time counts as passed: at 300 a deadline of 300 is cleared and
  // one of 301 is not.
  tb.both("update_claim_settle_deadline_passed_deadline",
          [](Dialect d) { return update_claim_settle_deadline(d, "j1", storage::SettleMode::deadline_passed(300)); },
          "UPDATE execution_claims SET settle_deadline_ms = $1 WHERE (((execution_claims.job_id = "
          "$2) AND (execution_claims.settle_deadline_ms IS NOT NULL)) AND "
          "(execution_claims.settle_deadline_ms <= $3))",
          {nul(T::Int64), t("j1"), i64(300)});
  tb.both("delete_claim", [](Dialect d) { return delete_claim(d, "j1"); },
          "DELETE FROM execution_claims WHERE (execution_claims.job_id = $1)", {t("j1")});
  // Three things must hold for a claim to go: it was made before 1000, it has no settle deadline
  // or one before 5000, and no running job stands behind it. The NOT EXISTS keeps the claim of a
  // long-running job however old it is.
  tb.both("delete_stale_claims", [](Dialect d) { return delete_stale_claims(d, 1000, 5000); },
          "DELETE FROM execution_claims WHERE (((execution_claims.claimed_at < $1) AND "
          "((execution_claims.settle_deadline_ms IS NULL) OR (execution_claims.settle_deadline_ms "
          "< $2))) AND NOT (EXISTS (SELECT 1 FROM jobs WHERE ((jobs.id = execution_claims.job_id) "
          "AND (jobs.status = $3)))))",
          {i64(1000), i64(5000), i32(1)});

  const std::vector<std::string> abc{"a", "b", "c"};
  // Ids without a claim are simply missing from the result, so the caller has to compare what it
  // gets with what it asked for.
  tb.add("claimed_job_ids", PG, claimed_job_ids(PG, abc),
         "SELECT execution_claims.job_id FROM execution_claims WHERE (execution_claims.job_id = "
         "ANY($1))",
         {Value::text_list(abc)});
  tb.add("claimed_job_ids", LITE, claimed_job_ids(LITE, abc),
         "SELECT execution_claims.job_id FROM execution_claims WHERE (execution_claims.job_id IN "
         "($1, $2, $3))",
         {t("a"), t("b"), t("c")});
  // Claims without a deadline are left out, so a missing id means either no claim or no deadline.
  tb.add("settle_deadlines_of_jobs", PG, settle_deadlines_of_jobs(PG, abc),
         "SELECT execution_claims.job_id, execution_claims.settle_deadline_ms FROM "
         "execution_claims WHERE ((execution_claims.job_id = ANY($1)) AND "
         "(execution_claims.settle_deadline_ms IS NOT NULL))",
         {Value::text_list(abc)});
  tb.add("settle_deadlines_of_jobs", LITE, settle_deadlines_of_jobs(LITE, abc),
         "SELECT execution_claims.job_id, execution_claims.settle_deadline_ms FROM "
         "execution_claims WHERE ((execution_claims.job_id IN ($1, $2, $3)) AND "
         "(execution_claims.settle_deadline_ms IS NOT NULL))",
         {t("a"), t("b"), t("c")});
  // The list names the owners to leave out, so NOT wraps the whole membership test in both
  // dialects.
  const std::vector<std::string> owners{"w1", "w2"};
  tb.add("claims_not_owned_by", PG, claims_not_owned_by(PG, owners),
         "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE "
         "NOT ((execution_claims.worker_id = ANY($1)))",
         {Value::text_list(owners)});
  tb.add("claims_not_owned_by", LITE, claims_not_owned_by(LITE, owners),
         "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE "
         "NOT ((execution_claims.worker_id IN ($1, $2)))",
         {t("w1"), t("w2")});
  tb.add("claims_of_jobs", PG, claims_of_jobs(PG, abc),
         "SELECT execution_claims.job_id, execution_claims.worker_id, execution_claims.epoch FROM "
         "execution_claims WHERE (execution_claims.job_id = ANY($1))",
         {Value::text_list(abc)});
  tb.add("claims_of_jobs", LITE, claims_of_jobs(LITE, abc),
         "SELECT execution_claims.job_id, execution_claims.worker_id, execution_claims.epoch FROM "
         "execution_claims WHERE (execution_claims.job_id IN ($1, $2, $3))",
         {t("a"), t("b"), t("c")});
  tb.both("claims_owned_by", [](Dialect d) { return claims_owned_by(d, "w1"); },
          "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE "
          "(execution_claims.worker_id = $1)",
          {t("w1")});
  // Reads the owner and epoch, the same two values that update_claim_owner can test against.
  tb.both("claim_fence_of_job", [](Dialect d) { return claim_fence_of_job(d, "j1"); },
          "SELECT execution_claims.worker_id, execution_claims.epoch FROM execution_claims WHERE "
          "(execution_claims.job_id = $1) LIMIT $2",
          {t("j1"), i64(1)});
  // The outer join keeps a job that has no claim; its worker_id and epoch come back as NULL. With
  // an inner join such a job would look as if it did not exist.
  tb.both("job_with_claim_by_id", [](Dialect d) { return job_with_claim_by_id(d, "j1"); },
          "SELECT " + J +
              ", execution_claims.worker_id, execution_claims.epoch FROM (jobs LEFT OUTER JOIN execution_claims ON "
              "(execution_claims.job_id = jobs.id)) WHERE (jobs.id = $1) LIMIT $2",
          {t("j1"), i64(1)});
}

void dependency_cases(Table& tb) {
  // e1 is the id of the dependency row itself. Of the two jobs, j1 is the one that waits and j0
  // the one it waits for.
  tb.both("dependency_insert", [](Dialect d) { return dependency_insert(d, "e1", "j1", "j0"); },
          "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ($1, $2, $3)",
          {t("e1"), t("j1"), t("j0")});
  // This read and the next walk the same rows in opposite directions: here from a job to those it
  // waits for, there from a job to those waiting for it.
  tb.both("dependency_ids_of_job", [](Dialect d) { return dependency_ids_of_job(d, "j1"); },
          "SELECT job_dependencies.depends_on_job_id FROM job_dependencies WHERE "
          "(job_dependencies.job_id = $1)",
          {t("j1")});
  tb.both("dependent_ids_of_job", [](Dialect d) { return dependent_ids_of_job(d, "j0"); },
          "SELECT job_dependencies.job_id FROM job_dependencies WHERE "
          "(job_dependencies.depends_on_job_id = $1)",
          {t("j0")});
  const std::vector<std::string> abc{"a", "b", "c"};
  // LIMIT 1 makes this a yes or no question, so the database can stop at the first match instead
  // of collecting them. The builder takes no dialect, and the case is SQLite's.
  tb.add("any_dependent_of_jobs", LITE, any_dependent_of_jobs_chunks(abc).at(0),
         "SELECT job_dependencies.id FROM job_dependencies WHERE "
         "(job_dependencies.depends_on_job_id IN ($1, $2, $3)) LIMIT $4",
         {t("a"), t("b"), t("c"), i64(1)});
  const std::vector<std::string> one{"a"};
  // A dependency goes when a listed job stands on either end of it, so the list is bound twice.
  // With one id that is two arrays on Postgres and two placeholders on SQLite.
  tb.add("delete_dependencies_of_jobs", PG, delete_dependencies_of_jobs(PG, one),
         "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id = ANY($1)) OR "
         "(job_dependencies.depends_on_job_id = ANY($2)))",
         {Value::text_list(one), Value::text_list(one)});
  tb.add("delete_dependencies_of_jobs", LITE, delete_dependencies_of_jobs(LITE, one),
         "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id IN ($1)) OR "
         "(job_dependencies.depends_on_job_id IN ($2)))",
         {t("a"), t("a")});
}

void step_cases(Table& tb) {
  // Positional fields: after the kind come no result, a length of 0, the wake time 5000 and the
  // creation time 100.
  const StepRow sleep{"s1", "j1", "ns1", "nap", 2, "sleep", std::nullopt, 0, 5000, 100};
  // The missing result is DEFAULT and takes no number, but its length is still written as 0 and
  // gets $7. SQLite leaves the result column out and keeps result_len.
  tb.add("step_insert_sleep_without_result", PG, step_insert(PG, sleep),
         "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result, result_len, "
         "wake_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, $7, $8, $9)",
         {t("s1"), t("j1"), t("ns1"), t("nap"), i32(2), t("sleep"), i32(0), i64(5000), i64(100)});
  tb.add("step_insert_sleep_without_result", LITE, step_insert(LITE, sleep),
         "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result_len, wake_at, "
         "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
         {t("s1"), t("j1"), t("ns1"), t("nap"), i32(2), t("sleep"), i32(0), i64(5000), i64(100)});
  // The explicit length keeps the zero byte; taken from the literal alone the string would end
  // after the r. The bytes bound then agree with the result_len of 2.
  const StepRow run{"s2", "j1", "ns1", "fetch", 0, "run", std::string("r\0", 2), 2, 7, 100};
  tb.both("step_insert_every_value", [&](Dialect d) { return step_insert(d, run); },
          "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result, result_len, "
          "wake_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {t("s2"), t("j1"), t("ns1"), t("fetch"), i32(0), t("run"), Value::bytes(std::string("r\0", 2)), i32(2),
           i64(7), i64(100)});
  tb.both("steps_of_job_no_ns", [](Dialect d) { return steps_of_job(d, "j1", kNoNs); },
          "SELECT " + STEP_COLUMNS + " FROM job_steps WHERE (job_steps.job_id = $1) ORDER BY job_steps.seq ASC",
          {t("j1")});
  tb.both("steps_of_job_ns", [](Dialect d) { return steps_of_job(d, "j1", "ns1"); },
          "SELECT " + STEP_COLUMNS +
              " FROM job_steps WHERE ((job_steps.job_id = $1) AND (job_steps.namespace = $2)) "
              "ORDER BY job_steps.seq ASC",
          {t("j1"), t("ns1")});
  tb.both("step_count_of_job", [](Dialect d) { return step_count_of_job(d, "j1"); },
          "SELECT COUNT(*) FROM job_steps WHERE (job_steps.job_id = $1)", {t("j1")});
  // Adds up the stored lengths, so no result has to be read. Over no rows SQL's sum is NULL and
  // not 0, which the caller has to allow for.
  tb.both("step_bytes_of_job", [](Dialect d) { return step_bytes_of_job(d, "j1"); },
          "SELECT sum(job_steps.result_len) FROM job_steps WHERE (job_steps.job_id = $1) LIMIT $2", {t("j1"), i64(1)});
  // Goes from a key to its position; the two reads after it go from a position to the key stored
  // there.
  tb.both("step_position_of_key", [](Dialect d) { return step_position_of_key(d, "j1", "k"); },
          "SELECT job_steps.seq FROM job_steps WHERE ((job_steps.job_id = $1) AND "
          "(job_steps.step_key = $2)) LIMIT $3",
          {t("j1"), t("k"), i64(1)});
  // The position is the search term and step_key comes back, so the caller can compare it with the
  // step it expects there. The sleep form differs in its last column, wake_at in place of result.
  tb.both("run_step_at_position", [](Dialect d) { return run_step_at_position(d, "j1", 3); },
          "SELECT job_steps.step_key, job_steps.kind, job_steps.result FROM job_steps WHERE "
          "((job_steps.job_id = $1) AND (job_steps.seq = $2)) LIMIT $3",
          {t("j1"), i32(3), i64(1)});
  tb.both("sleep_step_at_position", [](Dialect d) { return sleep_step_at_position(d, "j1", 3); },
          "SELECT job_steps.step_key, job_steps.kind, job_steps.wake_at FROM job_steps WHERE "
          "((job_steps.job_id = $1) AND (job_steps.seq = $2)) LIMIT $3",
          {t("j1"), i32(3), i64(1)});
  tb.both("delete_job_steps", [](Dialect d) { return delete_job_steps(d, "j1"); },
          "DELETE FROM job_steps WHERE (job_steps.job_id = $1)", {t("j1")});
}

void queue_state_cases(Table& tb) {
  const Value yes = Value::boolean(true);
  // Queues without a namespace are stored with NULL, and = NULL matches nothing in SQL. The _no_ns
  // cases of the reads, updates and deletes here therefore use IS NULL and have one bind less.
  tb.both("paused_queue_names_ns", [](Dialect d) { return paused_queue_names(d, "ns1"); },
          "SELECT queue_state.queue_name FROM queue_state WHERE ((queue_state.namespace = $1) AND "
          "(queue_state.paused = $2))",
          {t("ns1"), yes});
  tb.both("paused_queue_names_no_ns", [](Dialect d) { return paused_queue_names(d, kNoNs); },
          "SELECT queue_state.queue_name FROM queue_state WHERE ((queue_state.namespace IS NULL) "
          "AND (queue_state.paused = $1))",
          {yes});
  // Changes nothing when the queue has no row yet; the insert below is the form that creates one,
  // with the same paused flag and time.
  tb.both("update_queue_paused_ns", [](Dialect d) { return update_queue_paused(d, "q", 9, "ns1"); },
          "UPDATE queue_state SET paused = $1, paused_at = $2 WHERE ((queue_state.namespace = $3) "
          "AND (queue_state.queue_name = $4))",
          {yes, i64(9), t("ns1"), t("q")});
  tb.both("update_queue_paused_no_ns", [](Dialect d) { return update_queue_paused(d, "q", 9, kNoNs); },
          "UPDATE queue_state SET paused = $1, paused_at = $2 WHERE ((queue_state.namespace IS "
          "NULL) AND (queue_state.queue_name = $3))",
          {yes, i64(9), t("q")});
  tb.both("queue_state_insert_ns", [](Dialect d) { return queue_state_insert(d, "q", 9, "ns1"); },
          "INSERT INTO queue_state (queue_name, paused, paused_at, namespace) VALUES ($1, $2, $3, "
          "$4)",
          {t("q"), yes, i64(9), t("ns1")});
  // namespace stands last in the column list, so leaving it out on SQLite or writing DEFAULT on
  // Postgres shifts no other number.
  tb.add("queue_state_insert_no_ns", PG, queue_state_insert(PG, "q", 9, kNoNs),
         "INSERT INTO queue_state (queue_name, paused, paused_at, namespace) VALUES ($1, $2, $3, "
         "DEFAULT)",
         {t("q"), yes, i64(9)});
  tb.add("queue_state_insert_no_ns", LITE, queue_state_insert(LITE, "q", 9, kNoNs),
         "INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ($1, $2, $3)", {t("q"), yes, i64(9)});
  // Removes the row altogether. The read above asks for paused = true, so a queue without a row
  // counts as not paused.
  tb.both("delete_queue_state_ns", [](Dialect d) { return delete_queue_state(d, "q", "ns1"); },
          "DELETE FROM queue_state WHERE ((queue_state.namespace = $1) AND "
          "(queue_state.queue_name = $2))",
          {t("ns1"), t("q")});
  tb.both("delete_queue_state_no_ns", [](Dialect d) { return delete_queue_state(d, "q", kNoNs); },
          "DELETE FROM queue_state WHERE ((queue_state.namespace IS NULL) AND "
          "(queue_state.queue_name = $1))",
          {t("q")});
}

void dead_letter_cases(Table& tb) {
  // The 16 columns of a dead-letter listing. payload, job_metadata and enqueued_by are not among
  // them, which keeps the larger values out of a page of rows.
  const std::string L =
      "dead_letter.id, dead_letter.original_job_id, dead_letter.queue, dead_letter.task_name, dead_letter.error, "
      "dead_letter.retry_count, dead_letter.failed_at, dead_letter.metadata, dead_letter.notes, "
      "dead_letter.priority, dead_letter.max_retries, dead_letter.timeout_ms, dead_letter.result_ttl_ms, "
      "dead_letter.namespace, dead_letter.dlq_retry_count, dead_letter.origin_job_id";
  tb.both("dead_letters_page_no_ns", [](Dialect d) { return dead_letters_page(d, 10, 0, kNoNs); },
          "SELECT " + L + " FROM dead_letter ORDER BY dead_letter.failed_at DESC LIMIT $1 OFFSET $2",
          {i64(10), i64(0)});
  // The call passes limit and offset before the namespace, but the binds follow the text: the two
  // filters first, then 5 and 2.
  tb.both("dead_letters_by_task_page_ns", [](Dialect d) { return dead_letters_by_task_page(d, "t", 5, 2, "ns1"); },
          "SELECT " + L +
              " FROM dead_letter WHERE ((dead_letter.task_name = $1) AND (dead_letter.namespace = $2)) "
              "ORDER BY dead_letter.failed_at DESC LIMIT $3 OFFSET $4",
          {t("t"), t("ns1"), i64(5), i64(2)});
  // Newest first, so the next page holds entries that failed before 7, or at 7 with an id below k.
  // The cursor takes $1 to $3 and the filters follow; in job_list_page_after it is the other way
  // round.
  tb.both("dead_letters_after_page_every_filter",
          [](Dialect d) { return dead_letters_after_page(d, KeysetCursor{7, "k"}, "ns1", "q", "t", 3); },
          "SELECT " + L +
              " FROM dead_letter WHERE (((((dead_letter.failed_at < $1) OR ((dead_letter.failed_at = $2) AND "
              "(dead_letter.id < $3))) AND (dead_letter.namespace = $4)) AND (dead_letter.queue = $5)) AND "
              "(dead_letter.task_name = $6)) ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $7",
          {i64(7), i64(7), t("k"), t("ns1"), t("q"), t("t"), i64(3)});
  // The three kNoNs stand for namespace, queue and task name. With the cursor absent too, no WHERE
  // is left.
  tb.both("dead_letters_after_page_first",
          [](Dialect d) { return dead_letters_after_page(d, std::nullopt, kNoNs, kNoNs, kNoNs, 3); },
          "SELECT " + L + " FROM dead_letter ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $1",
          {i64(3)});
  // Reads a whole entry in 19 columns: those of L, with payload after task_name and with
  // job_metadata and enqueued_by at the end.
  tb.both("dead_letter_by_id_first", [](Dialect d) { return dead_letter_by_id_first(d, "d1"); },
          "SELECT dead_letter.id, dead_letter.original_job_id, dead_letter.queue, dead_letter.task_name, "
          "dead_letter.payload, dead_letter.error, dead_letter.retry_count, dead_letter.failed_at, "
          "dead_letter.metadata, dead_letter.notes, dead_letter.priority, dead_letter.max_retries, "
          "dead_letter.timeout_ms, dead_letter.result_ttl_ms, dead_letter.namespace, dead_letter.dlq_retry_count, "
          "dead_letter.origin_job_id, dead_letter.job_metadata, dead_letter.enqueued_by FROM dead_letter "
          "WHERE (dead_letter.id = $1) LIMIT $2",
          {t("d1"), i64(1)});
  tb.both("dead_letter_delete_by_id", [](Dialect d) { return dead_letter_delete_by_id(d, "d1"); },
          "DELETE FROM dead_letter WHERE (dead_letter.id = $1)", {t("d1")});
  // The key chooses the column to match, dead_letter.id here and dead_letter.task_name in the next
  // case, while the value stays a bind. Without a namespace that condition is dropped.
  tb.both("dead_letter_delete_filtered_id_ns",
          [](Dialect d) { return dead_letter_delete_filtered(d, DeadLetterKey::Id, "d1", "ns1"); },
          "DELETE FROM dead_letter WHERE ((dead_letter.id = $1) AND (dead_letter.namespace = $2))",
          {t("d1"), t("ns1")});
  tb.both("dead_letter_delete_filtered_task",
          [](Dialect d) { return dead_letter_delete_filtered(d, DeadLetterKey::TaskName, "t", kNoNs); },
          "DELETE FROM dead_letter WHERE (dead_letter.task_name = $1)", {t("t")});
  tb.add("dead_letter_delete_ids", PG, dead_letter_delete_ids(PG, {"a", "b"}),
         "DELETE FROM dead_letter WHERE (dead_letter.id = ANY($1))", {Value::text_list({"a", "b"})});
  tb.add("dead_letter_delete_ids", LITE, dead_letter_delete_ids(LITE, {"a", "b"}),
         "DELETE FROM dead_letter WHERE (dead_letter.id IN ($1, $2))", {t("a"), t("b")});
  // No ids must delete nothing. Leaving the WHERE out for an empty list would clear the table.
  tb.add("dead_letter_delete_ids_none", LITE, dead_letter_delete_ids(LITE, {}), "DELETE FROM dead_letter WHERE (1=0)",
         {});
  // A candidate failed at 9 or earlier, has fewer than 2 dead-letter retries, is in a listed queue
  // and has shed = false. Oldest first, so a limit of 50 takes those that have waited longest.
  tb.add("dlq_retry_candidates_select_ns", LITE, dlq_retry_candidates_select(LITE, 9, 2, "ns1", {"q1", "q2"}, 50),
         "SELECT " + L +
             " FROM dead_letter WHERE (((((dead_letter.failed_at <= $1) AND (dead_letter.dlq_retry_count < $2)) AND "
             "(dead_letter.queue IN ($3, $4))) AND (dead_letter.shed = $5)) AND (dead_letter.namespace = $6)) "
             "ORDER BY dead_letter.failed_at ASC LIMIT $7",
         {i64(9), i32(2), t("q1"), t("q2"), Value::boolean(false), t("ns1"), i64(50)});
  // One array for the queues and IS NULL for the namespace leave five binds, against seven in the
  // case above. An absent namespace here means the entries without one, not those of any.
  tb.add("dlq_retry_candidates_select_no_ns", PG, dlq_retry_candidates_select(PG, 9, 2, kNoNs, {"q1"}, 50),
         "SELECT " + L +
             " FROM dead_letter WHERE (((((dead_letter.failed_at <= $1) AND (dead_letter.dlq_retry_count < $2)) AND "
             "(dead_letter.queue = ANY($3))) AND (dead_letter.shed = $4)) AND (dead_letter.namespace IS NULL)) "
             "ORDER BY dead_letter.failed_at ASC LIMIT $5",
         {i64(9), i32(2), Value::text_list({"q1"}), Value::boolean(false), i64(50)});
  tb.both("dead_letter_namespace_count_no_ns", [](Dialect d) { return dead_letter_namespace_count(d, kNoNs); },
          "SELECT COUNT(*) FROM dead_letter WHERE (dead_letter.namespace IS NULL)", {});
  // Takes the oldest 20, with the id settling equal times, so trimming removes the entries that
  // failed first and two calls agree on which those are.
  tb.both("dead_letter_trim_ids_ns", [](Dialect d) { return dead_letter_trim_ids(d, "ns1", 20); },
          "SELECT dead_letter.id FROM dead_letter WHERE (dead_letter.namespace = $1) "
          "ORDER BY dead_letter.failed_at ASC, dead_letter.id ASC LIMIT $2",
          {t("ns1"), i64(20)});
  // The test is strict, so with a cutoff of 9 an entry that failed at 9 stays. There is no order,
  // since each entry that matches is due.
  tb.both("dead_letter_purge_ids_ns", [](Dialect d) { return dead_letter_purge_ids(d, 9, "ns1", 500); },
          "SELECT dead_letter.id FROM dead_letter WHERE ((dead_letter.failed_at < $1) AND "
          "(dead_letter.namespace = $2)) LIMIT $3",
          {i64(9), t("ns1"), i64(500)});
  // Covers the entries without a TTL of their own, which go by the given cutoff. The count below
  // looks at the other half, those that do have one.
  tb.both("dead_letter_ttl_window_ids", [](Dialect d) { return dead_letter_ttl_window_ids(d, 9, "acme", 500); },
          "SELECT dead_letter.id FROM dead_letter WHERE (((dead_letter.result_ttl_ms IS NULL) AND "
          "(dead_letter.failed_at < $1)) AND (dead_letter.namespace = $2)) LIMIT $3",
          {i64(9), t("acme"), i64(500)});
  // An entry with its own TTL is due once failed_at + result_ttl_ms reaches the given time. At 9,
  // a failure at 4 with a TTL of 5 counts and one with a TTL of 6 does not.
  tb.both("dead_letter_ttl_row_count", [](Dialect d) { return dead_letter_ttl_row_count(d, 9, std::nullopt); },
          "SELECT COUNT(*) FROM dead_letter WHERE (((dead_letter.result_ttl_ms IS NOT NULL) AND "
          "((dead_letter.failed_at + dead_letter.result_ttl_ms) <= $1)) AND (dead_letter.namespace IS NULL))",
          {i64(9)});
}

void task_log_and_replay_cases(Table& tb) {
  const std::string L =
      "task_logs.id, task_logs.job_id, task_logs.task_name, task_logs.level, task_logs.message, task_logs.extra, "
      "task_logs.logged_at, task_logs.namespace";
  // extra and namespace are unset and lie on either side of logged_at, so this row shows a gap in
  // the middle of the column list as well as one at its end.
  const LogEntry bare{"l1", "j1", "t", "info", "m", std::nullopt, 5, std::nullopt};
  // logged_at is the seventh column but $6, because the DEFAULT before it uses no number.
  tb.add("task_logs_insert_bare", PG, task_logs_insert(PG, bare),
         "INSERT INTO task_logs (id, job_id, task_name, level, message, extra, logged_at, namespace) "
         "VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
         {t("l1"), t("j1"), t("t"), t("info"), t("m"), i64(5)});
  tb.add("task_logs_insert_bare", LITE, task_logs_insert(LITE, bare),
         "INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES ($1, $2, $3, $4, $5, $6)",
         {t("l1"), t("j1"), t("t"), t("info"), t("m"), i64(5)});
  // The log of one job reads from old to new and has no limit. The query across jobs below runs
  // newest first and has one.
  tb.both("task_logs_by_job_ns", [](Dialect d) { return task_logs_by_job(d, "j1", "ns1"); },
          "SELECT " + L +
              " FROM task_logs WHERE ((task_logs.job_id = $1) AND (task_logs.namespace = $2)) "
              "ORDER BY task_logs.logged_at ASC",
          {t("j1"), t("ns1")});
  // The first kNoNs stands for the task name and the second for the namespace. Both conditions
  // vanish, and the level becomes $2.
  tb.both("task_logs_query_level_only", [](Dialect d) { return task_logs_query(d, 9, kNoNs, "warn", kNoNs, 100); },
          "SELECT " + L +
              " FROM task_logs WHERE ((task_logs.logged_at >= $1) AND (task_logs.level = $2)) "
              "ORDER BY task_logs.logged_at DESC LIMIT $3",
          {i64(9), t("warn"), i64(100)});
  // The same call with nothing absent: the conditions keep the order time, task name, level,
  // namespace, and the limit ends up as $5.
  tb.both("task_logs_query_every_filter", [](Dialect d) { return task_logs_query(d, 9, "t", "warn", "ns1", 100); },
          "SELECT " + L +
              " FROM task_logs WHERE ((((task_logs.logged_at >= $1) AND (task_logs.task_name = $2)) AND "
              "(task_logs.level = $3)) AND (task_logs.namespace = $4)) ORDER BY task_logs.logged_at DESC LIMIT $5",
          {i64(9), t("t"), t("warn"), t("ns1"), i64(100)});
  tb.both("task_logs_expired_count", [](Dialect d) { return task_logs_expired_count(d, 9, "acme"); },
          "SELECT COUNT(*) FROM task_logs WHERE ((task_logs.logged_at < $1) AND (task_logs.namespace = $2))",
          {i64(9), t("acme")});

  // One result and one error are set, each on the original's side. The absent replay values then
  // fall between them and after them.
  ReplayHistoryEntry replay{"r", "o", "n", 7, std::vector<uint8_t>{1}, std::nullopt, std::string("e"), std::nullopt};
  // original_result is $5 and original_error $6, although the DEFAULT for replay_result stands
  // between the two.
  tb.add("replay_history_insert_result_and_error", PG, replay_history_insert(PG, replay),
         "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
         "replay_result, original_error, replay_error) VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
         {t("r"), t("o"), t("n"), i64(7), Value::bytes(std::span<const uint8_t>(*replay.original_result)), t("e")});
  tb.add("replay_history_insert_result_and_error", LITE, replay_history_insert(LITE, replay),
         "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
         "original_error) VALUES ($1, $2, $3, $4, $5, $6)",
         {t("r"), t("o"), t("n"), i64(7), Value::bytes(std::span<const uint8_t>(*replay.original_result)), t("e")});
  tb.both("replay_history_by_original", [](Dialect d) { return replay_history_by_original(d, "o"); },
          "SELECT replay_history.id, replay_history.original_job_id, replay_history.replay_job_id, "
          "replay_history.replayed_at, replay_history.original_result, replay_history.replay_result, "
          "replay_history.original_error, replay_history.replay_error FROM replay_history WHERE "
          "(replay_history.original_job_id = $1) ORDER BY replay_history.replayed_at DESC",
          {t("o")});
  // A single id still travels as an array, so the text does not depend on the length of the list.
  tb.add("replay_history_delete_by_originals", PG, replay_history_delete_by_originals(PG, {"a"}),
         "DELETE FROM replay_history WHERE (replay_history.original_job_id = ANY($1))", {Value::text_list({"a"})});
}

void periodic_cases(Table& tb) {
  const std::string L =
      "periodic_tasks.name, periodic_tasks.task_name, periodic_tasks.cron_expr, periodic_tasks.args, "
      "periodic_tasks.kwargs, periodic_tasks.queue, periodic_tasks.enabled, periodic_tasks.last_run, "
      "periodic_tasks.next_run, periodic_tasks.timezone, periodic_tasks.namespace";
  const Value yes = Value::boolean(true);
  // Absent args or kwargs are written as a null of the bytes type when a declaration is updated;
  // this names that bind.
  const Value no_bytes = nul(T::Bytes);
  tb.both("periodic_tasks_select_ns", [](Dialect d) { return periodic_tasks_select(d, "ns1"); },
          "SELECT " + L + " FROM periodic_tasks WHERE (periodic_tasks.namespace = $1)", {t("ns1")});
  // An absent namespace reads the schedules stored without one. It does not read those of all
  // namespaces.
  tb.both("periodic_tasks_select_no_ns", [](Dialect d) { return periodic_tasks_select(d, kNoNs); },
          "SELECT " + L + " FROM periodic_tasks WHERE (periodic_tasks.namespace IS NULL)", {});
  // Due means enabled and with a next_run at or before the given time, so a schedule set for 77 is
  // due at 77.
  tb.both(
      "periodic_tasks_select_due_no_ns", [](Dialect d) { return periodic_tasks_select_due(d, 77, kNoNs); },
      "SELECT " + L + " FROM periodic_tasks WHERE ((periodic_tasks.enabled = $1) AND (periodic_tasks.next_run <= $2))",
      {yes, i64(77)});
  tb.both("periodic_tasks_select_due_ns", [](Dialect d) { return periodic_tasks_select_due(d, 77, "ns1"); },
          "SELECT " + L +
              " FROM periodic_tasks WHERE (((periodic_tasks.enabled = $1) AND (periodic_tasks.next_run <= $2)) AND "
              "(periodic_tasks.namespace = $3))",
          {yes, i64(77), t("ns1")});

  // The base for the other rows, which are copied from it directly or through another copy, so a
  // change here reaches them too. It has args but no kwargs and no timezone.
  NewPeriodic utc;
  utc.name = "nightly";
  utc.task_name = "task";
  utc.cron_expr = "0 0 3 * * * *";
  utc.args = std::vector<uint8_t>{'a'};
  utc.queue = "q";
  utc.next_run = 500;
  utc.namespace_ = "ns1";
  // Declaring a schedule again keeps its stored next_run unless the cron text or the timezone has
  // changed; then 500 is taken. The new timezone is absent here, so a stored one that is not NULL
  // counts as a change. Without the CASE, a repeated declaration would move a run that is already
  // planned.
  tb.both("periodic_tasks_update_declaration_utc_ns",
          [utc](Dialect d) { return periodic_tasks_update_declaration(d, utc); },
          "UPDATE periodic_tasks SET task_name = $1, cron_expr = $2, args = $3, kwargs = $4, queue = $5, "
          "timezone = $6, next_run = CASE WHEN (((periodic_tasks.cron_expr != $7) OR (periodic_tasks.timezone IS "
          "NOT NULL))) THEN ($8) ELSE (periodic_tasks.next_run) END WHERE ((periodic_tasks.namespace = $9) AND "
          "(periodic_tasks.name = $10))",
          {t("task"), t("0 0 3 * * * *"), Value::bytes("a"), no_bytes, t("q"), nul(T::Text), t("0 0 3 * * * *"),
           i64(500), t("ns1"), t("nightly")});
  NewPeriodic paris = utc;
  paris.args.reset();
  paris.timezone = "Europe/Paris";
  paris.namespace_.reset();
  // With a zone given, a stored NULL needs a test of its own: NULL != 'Europe/Paris' is NULL and
  // not true, so a change from no zone to Paris would otherwise keep the old next_run. The zone
  // and the cron text are each bound twice, for the SET and for the comparison.
  tb.both("periodic_tasks_update_declaration_zone_no_ns",
          [paris](Dialect d) { return periodic_tasks_update_declaration(d, paris); },
          "UPDATE periodic_tasks SET task_name = $1, cron_expr = $2, args = $3, kwargs = $4, queue = $5, "
          "timezone = $6, next_run = CASE WHEN ((((periodic_tasks.cron_expr != $7) OR (periodic_tasks.timezone IS "
          "NULL)) OR (periodic_tasks.timezone != $8))) THEN ($9) ELSE (periodic_tasks.next_run) END WHERE "
          "((periodic_tasks.namespace IS NULL) AND (periodic_tasks.name = $10))",
          {t("task"), t("0 0 3 * * * *"), no_bytes, no_bytes, t("q"), t("Europe/Paris"), t("0 0 3 * * * *"),
           t("Europe/Paris"), i64(500), t("nightly")});

  NewPeriodic bare = utc;
  bare.namespace_.reset();
  // The row carries no value for enabled; the insert binds true, so a new schedule starts switched
  // on. The declaration update above does not touch that column, so a schedule switched off stays
  // off when it is declared again.
  tb.add("periodic_tasks_insert_absent_values", PG, periodic_tasks_insert(PG, bare),
         "INSERT INTO periodic_tasks (name, task_name, cron_expr, args, kwargs, queue, enabled, next_run, timezone, "
         "namespace) VALUES ($1, $2, $3, $4, DEFAULT, $5, $6, $7, DEFAULT, DEFAULT)",
         {t("nightly"), t("task"), t("0 0 3 * * * *"), Value::bytes("a"), t("q"), yes, i64(500)});
  tb.add("periodic_tasks_insert_absent_values", LITE, periodic_tasks_insert(LITE, bare),
         "INSERT INTO periodic_tasks (name, task_name, cron_expr, args, queue, enabled, next_run) VALUES ($1, $2, "
         "$3, $4, $5, $6, $7)",
         {t("nightly"), t("task"), t("0 0 3 * * * *"), Value::bytes("a"), t("q"), yes, i64(500)});
  // Starts from paris for its timezone, then gets back the args and namespace removed there and
  // adds kwargs, so that no column is absent.
  NewPeriodic full = paris;
  full.args = std::vector<uint8_t>{'a'};
  full.kwargs = std::vector<uint8_t>{'k'};
  full.namespace_ = "ns1";
  tb.both("periodic_tasks_insert_every_value", [full](Dialect d) { return periodic_tasks_insert(d, full); },
          "INSERT INTO periodic_tasks (name, task_name, cron_expr, args, kwargs, queue, enabled, next_run, "
          "timezone, namespace) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {t("nightly"), t("task"), t("0 0 3 * * * *"), Value::bytes("a"), Value::bytes("k"), t("q"), yes, i64(500),
           t("Europe/Paris"), t("ns1")});

  tb.both("periodic_tasks_update_enabled_ns",
          [](Dialect d) { return periodic_tasks_update_enabled(d, "nightly", false, "ns1"); },
          "UPDATE periodic_tasks SET enabled = $1 WHERE ((periodic_tasks.namespace = $2) AND (periodic_tasks.name = "
          "$3))",
          {Value::boolean(false), t("ns1"), t("nightly")});
  tb.both("periodic_tasks_update_enabled_no_ns",
          [](Dialect d) { return periodic_tasks_update_enabled(d, "nightly", true, kNoNs); },
          "UPDATE periodic_tasks SET enabled = $1 WHERE ((periodic_tasks.namespace IS NULL) AND (periodic_tasks.name "
          "= $2))",
          {yes, t("nightly")});
  // The last condition is a compare and swap: next_run goes from 5 to 20 if it is still 5. Of two
  // schedulers that both read 5, the second changes no row and so learns that the run is taken.
  tb.both("periodic_tasks_update_runs_ns",
          [](Dialect d) { return periodic_tasks_update_runs(d, "nightly", 10, 20, 5, "ns1"); },
          "UPDATE periodic_tasks SET last_run = $1, next_run = $2 WHERE (((periodic_tasks.namespace = $3) AND "
          "(periodic_tasks.name = $4)) AND (periodic_tasks.next_run = $5))",
          {i64(10), i64(20), t("ns1"), t("nightly"), i64(5)});
  // The way back: next_run goes from 20 to 5. A schedule that had not run before gets last_run set
  // to a typed null, since leaving the column out would keep the time already written.
  tb.both("periodic_tasks_update_runs_restoring_no_last_run",
          [](Dialect d) { return periodic_tasks_update_runs(d, "nightly", std::nullopt, 5, 20, kNoNs); },
          "UPDATE periodic_tasks SET last_run = $1, next_run = $2 WHERE (((periodic_tasks.namespace IS NULL) AND "
          "(periodic_tasks.name = $3)) AND (periodic_tasks.next_run = $4))",
          {nul(T::Int64), i64(5), t("nightly"), i64(20)});
  tb.both("periodic_tasks_delete_by_name_ns",
          [](Dialect d) { return periodic_tasks_delete_by_name(d, "nightly", "ns1"); },
          "DELETE FROM periodic_tasks WHERE ((periodic_tasks.namespace = $1) AND (periodic_tasks.name = $2))",
          {t("ns1"), t("nightly")});
  tb.both("periodic_tasks_delete_by_name_no_ns",
          [](Dialect d) { return periodic_tasks_delete_by_name(d, "nightly", kNoNs); },
          "DELETE FROM periodic_tasks WHERE ((periodic_tasks.namespace IS NULL) AND (periodic_tasks.name = $1))",
          {t("nightly")});
}

void row_upsert_cases(Table& tb) {
  // Seven fields are set here; the other nine of the 16 columns stay absent.
  WorkerRow w;
  w.worker_id = "w1";
  w.last_heartbeat = 5;
  w.queues = "[\"q\"]";
  w.status = "active";
  w.threads = 4;
  w.hostname = "h";
  w.pid = 77;
  // An absent value is DEFAULT in VALUES but missing from the UPDATE list, so on a conflict the
  // stored value stays. The seven values present are needed in both halves and bound twice, as $1
  // to $7 and $8 to $14.
  tb.add("worker_upsert_with_absent_optionals", PG, worker_upsert(w),
         "INSERT INTO workers (worker_id, last_heartbeat, queues, status, tags, resources, "
         "resource_health, threads, started_at, hostname, pid, pool_type, sdk, sdk_version, "
         "registry_fingerprint, namespace) VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, "
         "DEFAULT, $6, $7, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT) ON CONFLICT (worker_id) DO "
         "UPDATE SET worker_id = $8, last_heartbeat = $9, queues = $10, status = $11, threads = "
         "$12, hostname = $13, pid = $14",
         {t("w1"), i64(5), t("[\"q\"]"), t("active"), i32(4), t("h"), i32(77), t("w1"), i64(5), t("[\"q\"]"),
          t("active"), i32(4), t("h"), i32(77)});
  // REPLACE removes the old row and inserts a new one, so the columns not named here go back to
  // their defaults, where the Postgres upsert keeps what is stored. The values are bound once.
  tb.add("worker_replace", LITE, worker_replace(w),
         "REPLACE INTO workers (worker_id, last_heartbeat, queues, status, threads, hostname, pid) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7)",
         {t("w1"), i64(5), t("[\"q\"]"), t("active"), i32(4), t("h"), i32(77)});
  // Gets the lock if the name is free. If a row exists nothing changes, whatever its expiry, and
  // the row count tells the caller which it was.
  tb.add("lock_insert_if_absent", PG, lock_insert_if_absent("l", "o", 1, 2),
         "INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ($1, "
         "$2, $3, $4) ON CONFLICT (lock_name) DO NOTHING",
         {t("l"), t("o"), i64(1), i64(2)});
  // value and updated_at are bound a second time for the update half; the key is the conflict
  // target and is not written again.
  tb.both("setting_upsert", [](Dialect d) { return setting_upsert(d, "k", "v", 9); },
          "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3) ON "
          "CONFLICT (key) DO UPDATE SET value = $4, updated_at = $5",
          {t("k"), t("v"), i64(9), t("v"), i64(9)});
  // No conflict target is named, so a clash on whichever unique index is ignored and the stored
  // setting stays.
  tb.both("setting_insert_if_absent", [](Dialect d) { return setting_insert_if_absent(d, "k", "v", 9); },
          "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3) ON "
          "CONFLICT DO NOTHING",
          {t("k"), t("v"), i64(9)});
}

// The four topic tables: topics, topic_subscriptions, topic_messages and
// topic_deliveries, and the dead-letter count of the subscription backlog.
void topic_cases(Table& tb) {
  const Value yes = Value::boolean(true), no = Value::boolean(false);
  const std::string topic_columns =
      "SELECT topics.name, topics.mode, topics.retention_ms, topics.created_at FROM topics";
  const std::string subs =
      "SELECT topic_subscriptions.topic, topic_subscriptions.subscription_name, topic_subscriptions.task_name, "
      "topic_subscriptions.queue, topic_subscriptions.active, topic_subscriptions.durable, "
      "topic_subscriptions.owner_worker_id, topic_subscriptions.created_at, topic_subscriptions.priority, "
      "topic_subscriptions.max_retries, topic_subscriptions.timeout_ms, topic_subscriptions.mode, "
      "topic_subscriptions.cursor FROM topic_subscriptions";
  const std::string msgs =
      "SELECT topic_messages.id, topic_messages.topic, topic_messages.payload, topic_messages.metadata, "
      "topic_messages.notes, topic_messages.created_at, topic_messages.expires_at FROM topic_messages";
  // created_at is inserted but not in the update list, so declaring a topic again keeps its first
  // creation time.
  tb.both("topics_upsert", [](Dialect d) { return topics_upsert(d, "tp", "log", 60, 3); },
          "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, $3, $4) ON "
          "CONFLICT (name) DO UPDATE SET mode = $5, retention_ms = $6",
          {t("tp"), t("log"), i64(60), i64(3), t("log"), i64(60)});
  // An absent retention is DEFAULT on insert but a typed null in the update, so declaring the
  // topic again without one clears the stored value. The worker upsert does the opposite and
  // leaves absent values out.
  tb.add("topics_upsert_without_retention", PG, topics_upsert(PG, "tp", "log", std::nullopt, 3),
         "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ($1, $2, DEFAULT, $3) "
         "ON CONFLICT (name) DO UPDATE SET mode = $4, retention_ms = $5",
         {t("tp"), t("log"), i64(3), t("log"), nul(T::Int64)});
  tb.add("topics_upsert_without_retention", LITE, topics_upsert(LITE, "tp", "log", std::nullopt, 3),
         "INSERT INTO topics (name, mode, created_at) VALUES ($1, $2, $3) ON CONFLICT (name) DO "
         "UPDATE SET mode = $4, retention_ms = $5",
         {t("tp"), t("log"), i64(3), t("log"), nul(T::Int64)});
  tb.both("topics_all", [](Dialect d) { return topics_all(d); }, topic_columns, {});
  tb.both("topics_by_name", [](Dialect d) { return topics_by_name(d, "tp"); },
          topic_columns + " WHERE (topics.name = $1) LIMIT $2", {t("tp"), i64(1)});
  // Positional fields: active is true and durable false, then the owner w1, created at 4, priority
  // 2, no max_retries and a timeout of 100.
  NewSubscriptionRow sub{"tp", "s", "task", "q", true, false, "w1", 4, 2, std::nullopt, 100, "fanout"};
  // active, created_at and cursor are not in the update list, so declaring a subscription again
  // does not wake a paused one or move its reading position. The eight update values follow the 11
  // of the insert as $12 to $19.
  tb.add("topic_subscriptions_upsert", PG, topic_subscriptions_upsert(PG, sub),
         "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, "
         "durable, owner_worker_id, created_at, priority, max_retries, timeout_ms, mode) VALUES "
         "($1, $2, $3, $4, $5, $6, $7, $8, $9, DEFAULT, $10, $11) ON CONFLICT (topic, "
         "subscription_name) DO UPDATE SET task_name = $12, queue = $13, durable = $14, "
         "owner_worker_id = $15, priority = $16, max_retries = $17, timeout_ms = $18, mode = $19",
         {t("tp"), t("s"), t("task"), t("q"), yes, no, t("w1"), i64(4), i32(2), i64(100), t("fanout"), t("task"),
          t("q"), no, t("w1"), i32(2), nul(T::Int32), i64(100), t("fanout")});
  // max_retries has left the insert column list but is still set in the update, as a null. The
  // binds are therefore the same as on Postgres.
  tb.add("topic_subscriptions_upsert", LITE, topic_subscriptions_upsert(LITE, sub),
         "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, "
         "durable, owner_worker_id, created_at, priority, timeout_ms, mode) VALUES ($1, $2, $3, "
         "$4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (topic, subscription_name) DO UPDATE SET "
         "task_name = $12, queue = $13, durable = $14, owner_worker_id = $15, priority = $16, "
         "max_retries = $17, timeout_ms = $18, mode = $19",
         {t("tp"), t("s"), t("task"), t("q"), yes, no, t("w1"), i64(4), i32(2), i64(100), t("fanout"), t("task"),
          t("q"), no, t("w1"), i32(2), nul(T::Int32), i64(100), t("fanout")});
  NewSubscriptionRow bare{"tp",         "s", "task",       "q",          true,         true,
                          std::nullopt, 4,   std::nullopt, std::nullopt, std::nullopt, "log"};
  // The four absent options are DEFAULT when inserted and nulls of their own type when updated:
  // text for the owner, int32 for priority and max_retries, int64 for the timeout.
  tb.add("topic_subscriptions_upsert_without_options", PG, topic_subscriptions_upsert(PG, bare),
         "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, "
         "durable, owner_worker_id, created_at, priority, max_retries, timeout_ms, mode) VALUES "
         "($1, $2, $3, $4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8) ON CONFLICT (topic, "
         "subscription_name) DO UPDATE SET task_name = $9, queue = $10, durable = $11, "
         "owner_worker_id = $12, priority = $13, max_retries = $14, timeout_ms = $15, mode = $16",
         {t("tp"), t("s"), t("task"), t("q"), yes, yes, i64(4), t("log"), t("task"), t("q"), yes, nul(T::Text),
          nul(T::Int32), nul(T::Int32), nul(T::Int64), t("log")});
  tb.both("topic_subscriptions_delete", [](Dialect d) { return topic_subscriptions_delete(d, "tp", "s"); },
          "DELETE FROM topic_subscriptions WHERE ((topic_subscriptions.topic = $1) AND "
          "(topic_subscriptions.subscription_name = $2))",
          {t("tp"), t("s")});
  tb.both("topic_subscriptions_set_active",
          [](Dialect d) { return topic_subscriptions_set_active(d, "tp", "s", false); },
          "UPDATE topic_subscriptions SET active = $1 WHERE ((topic_subscriptions.topic = $2) AND "
          "(topic_subscriptions.subscription_name = $3))",
          {no, t("tp"), t("s")});
  // The cursor moves forward only: from NULL or m1 to m2, but not from m3 back to m2. Ids are
  // compared as text. The mode test leaves subscriptions alone that do not read a log. m2 is bound
  // twice, as the new value and for the comparison.
  tb.both("topic_subscriptions_advance_cursor",
          [](Dialect d) { return topic_subscriptions_advance_cursor(d, "tp", "s", "m2"); },
          "UPDATE topic_subscriptions SET cursor = $1 WHERE ((((topic_subscriptions.topic = $2) AND "
          "(topic_subscriptions.subscription_name = $3)) AND (topic_subscriptions.mode = $4)) AND "
          "((topic_subscriptions.cursor IS NULL) OR (topic_subscriptions.cursor < $5)))",
          {t("m2"), t("tp"), t("s"), t("log"), t("m2")});
  const std::vector<std::string> live{"w1", "w2"};
  // Removes subscriptions whose owner is not in the live list, that are not durable and that were
  // created before 9. The age test spares a fresh one, whose owner may not be in the list yet.
  // Those without an owner are ruled out by the first condition.
  tb.add("topic_subscriptions_reap_owned", PG, topic_subscriptions_reap_owned(PG, live, 9),
         "DELETE FROM topic_subscriptions WHERE ((((topic_subscriptions.owner_worker_id IS NOT NULL) AND "
         "NOT ((topic_subscriptions.owner_worker_id = ANY($1)))) AND (topic_subscriptions.durable = $2)) AND "
         "(topic_subscriptions.created_at < $3))",
         {Value::text_list(live), no, i64(9)});
  tb.add("topic_subscriptions_reap_owned", LITE, topic_subscriptions_reap_owned(LITE, live, 9),
         "DELETE FROM topic_subscriptions WHERE ((((topic_subscriptions.owner_worker_id IS NOT NULL) AND "
         "NOT ((topic_subscriptions.owner_worker_id IN ($1, $2)))) AND (topic_subscriptions.durable = $3)) AND "
         "(topic_subscriptions.created_at < $4))",
         {t("w1"), t("w2"), no, i64(9)});
  // With no live worker the inner test is 1=0, and NOT makes it true. Each owned subscription then
  // qualifies, and the durable and age tests decide alone.
  tb.add("topic_subscriptions_reap_owned_none_live", LITE, topic_subscriptions_reap_owned(LITE, {}, 9),
         "DELETE FROM topic_subscriptions WHERE ((((topic_subscriptions.owner_worker_id IS NOT NULL) AND "
         "NOT ((1=0))) AND (topic_subscriptions.durable = $1)) AND (topic_subscriptions.created_at < $2))",
         {no, i64(9)});
  tb.both("topic_subscriptions_all", [](Dialect d) { return topic_subscriptions_all(d); }, subs, {});
  // The name settles the order of subscriptions created at the same time, so repeated reads list
  // them alike.
  tb.both("topic_subscriptions_active_for_topic",
          [](Dialect d) { return topic_subscriptions_active_for_topic(d, "tp"); },
          subs +
              " WHERE ((topic_subscriptions.topic = $1) AND (topic_subscriptions.active = $2)) ORDER BY "
              "topic_subscriptions.created_at ASC, topic_subscriptions.subscription_name ASC",
          {t("tp"), yes});
  // Finds one active log subscription by topic and name. For the cursor read, a row with NULL
  // means that nothing has been read yet, while no row means there is no such active subscription.
  const std::string one_log_sub =
      " FROM topic_subscriptions WHERE ((((topic_subscriptions.topic = $1) AND (topic_subscriptions.subscription_name "
      "= $2)) AND (topic_subscriptions.mode = $3)) AND (topic_subscriptions.active = $4)) LIMIT $5";
  tb.both("log_subscription_name", [](Dialect d) { return log_subscription_name(d, "tp", "s"); },
          "SELECT topic_subscriptions.subscription_name" + one_log_sub, {t("tp"), t("s"), t("log"), yes, i64(1)});
  tb.both("log_subscription_cursor", [](Dialect d) { return log_subscription_cursor(d, "tp", "s"); },
          "SELECT topic_subscriptions.cursor" + one_log_sub, {t("tp"), t("s"), t("log"), yes, i64(1)});
  // There is no test for active here, so log subscriptions that are paused are listed too.
  const std::string of_log = " FROM topic_subscriptions WHERE (topic_subscriptions.mode = $1)";
  tb.both("log_subscriptions", [](Dialect d) { return log_subscriptions(d); },
          "SELECT topic_subscriptions.topic, topic_subscriptions.subscription_name" + of_log, {t("log")});
  tb.both(
      "log_subscription_cursors", [](Dialect d) { return log_subscription_cursors(d); },
      "SELECT topic_subscriptions.topic, topic_subscriptions.subscription_name, topic_subscriptions.cursor" + of_log,
      {t("log")});
  tb.both("log_topic_cursors", [](Dialect d) { return log_topic_cursors(d); },
          "SELECT topic_subscriptions.topic, topic_subscriptions.cursor" + of_log, {t("log")});

  // Static storage lets the lambda below use full without capturing it. The payload ends in a zero
  // byte, which has to survive the binding.
  static const TopicMessage full{"m1", "tp", {'p', 0}, "{}", "n", 5, 9};
  static const TopicMessage bare_msg{"m1", "tp", {'p'}, std::nullopt, std::nullopt, 5, std::nullopt};
  const std::vector<uint8_t> full_payload{'p', 0}, bare_payload{'p'};
  tb.both("topic_messages_insert", [](Dialect d) { return topic_messages_insert(d, full); },
          "INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, expires_at) VALUES ($1, $2, "
          "$3, $4, $5, $6, $7)",
          {t("m1"), t("tp"), Value::bytes(std::span<const uint8_t>(full_payload)), t("{}"), t("n"), i64(5), i64(9)});
  // metadata, notes and expires_at are absent. created_at lies between them and takes $4, right
  // after the payload.
  tb.add("topic_messages_insert_without_options", PG, topic_messages_insert(PG, bare_msg),
         "INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, expires_at) VALUES ($1, $2, "
         "$3, DEFAULT, DEFAULT, $4, DEFAULT)",
         {t("m1"), t("tp"), Value::bytes(std::span<const uint8_t>(bare_payload)), i64(5)});
  tb.add("topic_messages_insert_without_options", LITE, topic_messages_insert(LITE, bare_msg),
         "INSERT INTO topic_messages (id, topic, payload, created_at) VALUES ($1, $2, $3, $4)",
         {t("m1"), t("tp"), Value::bytes(std::span<const uint8_t>(bare_payload)), i64(5)});
  // Reads on from a cursor: ids above m1 in ascending order, so the id of the last message
  // returned can serve as the next cursor.
  tb.both("topic_messages_after_cursor",
          [](Dialect d) { return topic_messages_after_cursor(d, "tp", std::string("m1"), 10); },
          msgs +
              " WHERE ((topic_messages.topic = $1) AND (topic_messages.id > $2)) ORDER BY topic_messages.id ASC "
              "LIMIT $3",
          {t("tp"), t("m1"), i64(10)});
  // With no cursor the id condition is left out, and reading starts at the lowest id of the topic.
  tb.both("topic_messages_after_no_cursor",
          [](Dialect d) { return topic_messages_after_cursor(d, "tp", std::nullopt, 10); },
          msgs + " WHERE (topic_messages.topic = $1) ORDER BY topic_messages.id ASC LIMIT $2", {t("tp"), i64(10)});
  // The lag is the number of messages past the cursor and the creation time of the oldest of them.
  // An aggregate without GROUP BY gives one row even when nothing is waiting: a count of 0 and a
  // NULL time.
  tb.both("topic_messages_log_lag", [](Dialect d) { return topic_messages_log_lag(d, "tp", std::string("m1")); },
          "SELECT COUNT(*), min(topic_messages.created_at) FROM topic_messages WHERE ((topic_messages.topic = $1) "
          "AND (topic_messages.id > $2)) LIMIT $3",
          {t("tp"), t("m1"), i64(1)});
  tb.both("topic_messages_log_lag_no_cursor", [](Dialect d) { return topic_messages_log_lag(d, "tp", std::nullopt); },
          "SELECT COUNT(*), min(topic_messages.created_at) FROM topic_messages WHERE (topic_messages.topic = $1) "
          "LIMIT $2",
          {t("tp"), i64(1)});
  // A message without expires_at is not picked by this statement. One that expires at 7 is due at
  // 7.
  tb.both("topic_messages_expired_ids", [](Dialect d) { return topic_messages_expired_ids(d, 7, 100); },
          "SELECT topic_messages.id FROM topic_messages WHERE ((topic_messages.expires_at IS NOT NULL) AND "
          "(topic_messages.expires_at <= $1)) LIMIT $2",
          {i64(7), i64(100)});
  // Includes the cursor's own message, the mirror of the > used for reading on: what lies at or
  // below the cursor has been read, what lies above it has not.
  tb.both("topic_messages_ids_through_cursor",
          [](Dialect d) { return topic_messages_ids_through_cursor(d, "tp", "m1", 100); },
          "SELECT topic_messages.id FROM topic_messages WHERE ((topic_messages.topic = $1) AND (topic_messages.id <= "
          "$2)) LIMIT $3",
          {t("tp"), t("m1"), i64(100)});
  tb.both("topic_messages_oldest_ids", [](Dialect d) { return topic_messages_oldest_ids(d, "tp", 100); },
          "SELECT topic_messages.id FROM topic_messages WHERE (topic_messages.topic = $1) ORDER BY topic_messages.id "
          "ASC LIMIT $2",
          {t("tp"), i64(100)});
  const std::vector<std::string> ids{"m1", "m2"};
  tb.add("topic_messages_delete_ids", PG, topic_messages_delete_ids(PG, ids),
         "DELETE FROM topic_messages WHERE (topic_messages.id = ANY($1))", {Value::text_list(ids)});
  tb.add("topic_messages_delete_ids", LITE, topic_messages_delete_ids(LITE, ids),
         "DELETE FROM topic_messages WHERE (topic_messages.id IN ($1, $2))", {t("m1"), t("m2")});

  // Cuts the FROM off msgs to reuse its columns over a join. The subscription is tested in the ON
  // part, so a message it has no delivery for survives with NULLs and counts as due, like one not
  // acked whose lease ended by 7. Tested in the WHERE part, the first kind would be lost. It is
  // also why s is $1, ahead of the topic.
  tb.both("topic_messages_due_for_lease", [](Dialect d) { return topic_messages_due_for_lease(d, "tp", "s", 7, 5); },
          msgs.substr(0, msgs.size() - std::string(" FROM topic_messages").size()) +
              " FROM (topic_messages LEFT OUTER JOIN topic_deliveries ON (((topic_deliveries.topic = "
              "topic_messages.topic) AND (topic_deliveries.subscription_name = $1)) AND (topic_deliveries.message_id "
              "= topic_messages.id))) WHERE ((topic_messages.topic = $2) AND ((topic_deliveries.message_id IS NULL) "
              "OR ((topic_deliveries.acked = $3) AND (topic_deliveries.lease_expires_at <= $4)))) ORDER BY "
              "topic_messages.id ASC LIMIT $5",
          {t("s"), t("tp"), no, i64(7), i64(5)});
  // Leases m1 at 100 for 30, so the lease ends at 130. A first delivery is inserted with attempts
  // 1, a repeated one adds 1. The WHERE of the update refuses a message that is acked or leased
  // beyond 100; RETURNING then gives no row, so of two consumers one gets the message.
  tb.both("topic_deliveries_lease_upsert",
          [](Dialect d) { return topic_deliveries_lease_upsert(d, "tp", "s", "m1", 100, 30); },
          "INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, lease_expires_at, "
          "delivered_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (topic, subscription_name, message_id) DO "
          "UPDATE SET attempts = (topic_deliveries.attempts + $8), lease_expires_at = $9, delivered_at = $10 WHERE "
          "((topic_deliveries.acked = $11) AND (topic_deliveries.lease_expires_at <= $12)) RETURNING "
          "topic_deliveries.message_id",
          {t("tp"), t("s"), t("m1"), no, i32(1), i64(130), i64(100), i32(1), i64(130), i64(100), no, i64(100)});
  // Starts at $2 because the SET before it uses $1. Asking for acked = false means that a second
  // ack, or a nack after an ack, changes no row.
  const std::string one_delivery =
      " WHERE (((topic_deliveries.topic = $2) AND ((topic_deliveries.subscription_name = $3) AND "
      "(topic_deliveries.message_id = $4))) AND (topic_deliveries.acked = $5))";
  tb.both("topic_deliveries_ack", [](Dialect d) { return topic_deliveries_ack(d, "tp", "s", "m1"); },
          "UPDATE topic_deliveries SET acked = $1" + one_delivery, {yes, t("tp"), t("s"), t("m1"), no});
  // A lease end of 0 lies in the past, so the message is due again at once for
  // topic_messages_due_for_lease. The attempts already counted stay.
  tb.both("topic_deliveries_nack", [](Dialect d) { return topic_deliveries_nack(d, "tp", "s", "m1"); },
          "UPDATE topic_deliveries SET lease_expires_at = $1" + one_delivery, {i64(0), t("tp"), t("s"), t("m1"), no});
  tb.both("topic_deliveries_subscriptions", [](Dialect d) { return topic_deliveries_subscriptions(d); },
          "SELECT DISTINCT topic_deliveries.topic, topic_deliveries.subscription_name FROM topic_deliveries", {});
  // A message that has no acked delivery forms no group and is missing from the result, so the
  // caller must read its absence as 0.
  tb.add("topic_deliveries_acked_counts", PG, topic_deliveries_acked_counts(PG, "tp", ids),
         "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE (((topic_deliveries.topic = $1) "
         "AND (topic_deliveries.message_id = ANY($2))) AND (topic_deliveries.acked = $3)) GROUP BY "
         "topic_deliveries.message_id",
         {t("tp"), Value::text_list(ids), yes});
  tb.add("topic_deliveries_acked_counts", LITE, topic_deliveries_acked_counts(LITE, "tp", ids),
         "SELECT topic_deliveries.message_id, COUNT(*) FROM topic_deliveries WHERE (((topic_deliveries.topic = $1) "
         "AND (topic_deliveries.message_id IN ($2, $3))) AND (topic_deliveries.acked = $4)) GROUP BY "
         "topic_deliveries.message_id",
         {t("tp"), t("m1"), t("m2"), yes});
  // Matches on the message id alone, so the deliveries of all subscriptions to these messages go.
  tb.add("topic_deliveries_delete_for_messages", PG, topic_deliveries_delete_for_messages(PG, ids),
         "DELETE FROM topic_deliveries WHERE (topic_deliveries.message_id = ANY($1))", {Value::text_list(ids)});
  tb.add("topic_deliveries_delete_for_messages", LITE, topic_deliveries_delete_for_messages(LITE, ids),
         "DELETE FROM topic_deliveries WHERE (topic_deliveries.message_id IN ($1, $2))", {t("m1"), t("m2")});
  // A lease still runs if it ends after 7, the exact opposite of the <= that makes a message due.
  // DISTINCT is needed because several subscriptions can hold a lease on the same message.
  tb.add("topic_deliveries_leased_ids", PG, topic_deliveries_leased_ids(PG, ids, 7),
         "SELECT DISTINCT topic_deliveries.message_id FROM topic_deliveries WHERE (((topic_deliveries.message_id = "
         "ANY($1)) AND (topic_deliveries.acked = $2)) AND (topic_deliveries.lease_expires_at > $3))",
         {Value::text_list(ids), no, i64(7)});
  tb.add("topic_deliveries_leased_ids", LITE, topic_deliveries_leased_ids(LITE, ids, 7),
         "SELECT DISTINCT topic_deliveries.message_id FROM topic_deliveries WHERE (((topic_deliveries.message_id IN "
         "($1, $2)) AND (topic_deliveries.acked = $3)) AND (topic_deliveries.lease_expires_at > $4))",
         {t("m1"), t("m2"), no, i64(7)});
  // Groups by topic and subscription name like the backlog counts over jobs, so the two results
  // can be matched up. Entries that came from no subscription are left out.
  tb.both("subscription_dead_counts", [](Dialect d) { return subscription_dead_counts(d); },
          "SELECT dead_letter.topic, dead_letter.subscription_name, count(dead_letter.id) FROM dead_letter WHERE "
          "(dead_letter.subscription_name IS NOT NULL) GROUP BY dead_letter.topic, dead_letter.subscription_name",
          {});
}

// Settings and named locks.
void operations_table_cases(Table& tb) {
  const std::string setting_columns =
      "SELECT dashboard_settings.key, dashboard_settings.value, dashboard_settings.updated_at FROM "
      "dashboard_settings";
  tb.both("setting_by_key", [](Dialect d) { return setting_by_key(d, "k"); },
          setting_columns + " WHERE (dashboard_settings.key = $1) LIMIT $2", {t("k"), i64(1)});
  tb.both("settings_all", [](Dialect d) { return settings_all(d); }, setting_columns, {});
  tb.both("setting_delete", [](Dialect d) { return setting_delete(d, "k"); },
          "DELETE FROM dashboard_settings WHERE (dashboard_settings.key = $1)", {t("k")});
  // Compare and set: the value becomes new if it is still old, so two writers cannot overwrite
  // each other unnoticed. The call names the old value first, but the SET comes first in the text
  // and so does its bind.
  tb.both("setting_update_if", [](Dialect d) { return setting_update_if(d, "k", "old", "new", 9); },
          "UPDATE dashboard_settings SET value = $1, updated_at = $2 WHERE ((dashboard_settings.key = "
          "$3) AND (dashboard_settings.value = $4))",
          {t("new"), i64(9), t("k"), t("old")});
  tb.both("lock_by_name", [](Dialect d) { return lock_by_name(d, "l"); },
          "SELECT distributed_locks.lock_name, distributed_locks.owner_id, distributed_locks.acquired_at, "
          "distributed_locks.expires_at FROM distributed_locks WHERE (distributed_locks.lock_name = $1) "
          "LIMIT $2",
          {t("l"), i64(1)});
  // The owner is part of the test. A holder whose lock has passed to someone else changes no row
  // and learns from the count that it has lost it.
  tb.both("lock_extend", [](Dialect d) { return lock_extend(d, "l", "o", 7); },
          "UPDATE distributed_locks SET expires_at = $1 WHERE ((distributed_locks.lock_name = $2) AND "
          "(distributed_locks.owner_id = $3))",
          {i64(7), t("l"), t("o")});
  // Tests the owner too, so a late release cannot drop a lock that now belongs to another.
  tb.both("lock_release", [](Dialect d) { return lock_release(d, "l", "o"); },
          "DELETE FROM distributed_locks WHERE ((distributed_locks.lock_name = $1) AND "
          "(distributed_locks.owner_id = $2))",
          {t("l"), t("o")});
  // A lock that ends at 5 counts as expired at 5.
  tb.both("locks_expired_delete", [](Dialect d) { return locks_expired_delete(d, 5); },
          "DELETE FROM distributed_locks WHERE (distributed_locks.expires_at <= $1)", {i64(5)});
  // Gives an existing lock a new owner and new times, matching on the name alone. Whether the lock
  // may be taken has to be settled before this runs.
  tb.add("lock_take_over", PG, lock_take_over("l", "o", 1, 2),
         "UPDATE distributed_locks SET owner_id = $1, acquired_at = $2, expires_at = $3 WHERE "
         "(distributed_locks.lock_name = $4)",
         {t("o"), i64(1), i64(2), t("l")});
  // On SQLite one statement covers both a free name and an existing row, as REPLACE inserts after
  // removing any row in its way. It too looks at no owner or expiry.
  tb.add("lock_replace", LITE, lock_replace("l", "o", 1, 2),
         "REPLACE INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ($1, $2, $3, $4)",
         {t("l"), t("o"), i64(1), i64(2)});
}

// Rendering rules that the named statements above do not reach.
void builder_rule_cases(Table& tb) {
  // SQLite's grammar allows OFFSET just after a LIMIT, so the builder writes LIMIT -1, which means
  // no limit there. PostgreSQL accepts OFFSET on its own.
  auto offset_only = [](Dialect d) { return Select("jobs", {col("jobs", "id")}).offset(5).render(d); };
  tb.add("offset_without_limit", PG, offset_only(PG), "SELECT jobs.id FROM jobs OFFSET $1", {i64(5)});
  tb.add("offset_without_limit", LITE, offset_only(LITE), "SELECT jobs.id FROM jobs LIMIT -1 OFFSET $1", {i64(5)});
  // With both assignments absent nothing would follow SET, so the clause turns into DO NOTHING.
  // The conflict target stays.
  auto every_absent = [](Dialect d) {
    return Insert("dashboard_settings", {"key", "value", "updated_at"})
        .row({Cell::of(t("k")), Cell::of(t("v")), Cell::of(i64(1))})
        .on_conflict_do_update({"key"}, {{"value", std::nullopt}, {"updated_at", std::nullopt}})
        .render_one(d);
  };
  tb.both("conflict_update_with_every_assignment_absent_does_nothing", every_absent,
          "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3) ON "
          "CONFLICT (key) DO NOTHING",
          {t("k"), t("v"), i64(1)});
  // One of the two assignments remains. On a conflict value is overwritten, while updated_at keeps
  // what is stored.
  auto upsert = [](Dialect d) {
    return Insert("dashboard_settings", {"key", "value", "updated_at"})
        .row({Cell::of(t("k")), Cell::of(t("v")), Cell::of(i64(1))})
        .on_conflict_do_update({"key"}, {{"value", val(t("v"))}, {"updated_at", std::nullopt}})
        .render_one(d);
  };
  tb.both("conflict_update_leaves_absent_assignment_out", upsert,
          "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3) ON "
          "CONFLICT (key) DO UPDATE SET value = $4",
          {t("k"), t("v"), i64(1), t("v")});
  // REPLACE INTO is not part of PostgreSQL's SQL, so this rule has a case for SQLite alone.
  tb.add("replace_into", LITE,
         Insert("dashboard_settings", {"key", "value", "updated_at"})
             .replace()
             .row({Cell::of(t("k")), Cell::of(t("v")), Cell::of(i64(1))})
             .render_one(LITE),
         "REPLACE INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3)", {t("k"), t("v"), i64(1)});
  // No row() call, so there is nothing to insert. The conflict and RETURNING parts go as well, and
  // a select without result rows takes the place of the whole statement.
  auto empty_returning = [](Dialect d) {
    return Insert("execution_claims", {"job_id"})
        .on_conflict_do_nothing({"job_id"})
        .returning({col("execution_claims", "job_id")})
        .render_one(d);
  };
  tb.both("empty_multi_row_insert", empty_returning, "SELECT 1 FROM execution_claims WHERE 1=0", {});
  // A boolean is sent as a bind and not written into the text as TRUE or 0. Not-equal is spelt !=
  // in both dialects.
  auto bools = [](Dialect d) {
    return Select("queue_state", {col("queue_state", "queue_name")})
        .where(Cond::cmp(col("queue_state", "paused"), CmpOp::Ne, val(Value::boolean(false))))
        .render(d);
  };
  tb.both("booleans_and_not_equal_are_bound_and_spelt_bang_equal", bools,
          "SELECT queue_state.queue_name FROM queue_state WHERE (queue_state.paused != $1)", {Value::boolean(false)});
  // Int lists follow the rule of the text lists: an empty array is bound on Postgres, and SQLite
  // gets 1=0 with no bind.
  auto empty_int_list = [](Dialect d) {
    return Delete("jobs").where(Cond::in_list(col("jobs", "status"), Value::int32_list({}))).render(d);
  };
  tb.add("empty_int_list", PG, empty_int_list(PG), "DELETE FROM jobs WHERE (jobs.status = ANY($1))",
         {Value::int32_list({})});
  tb.add("empty_int_list", LITE, empty_int_list(LITE), "DELETE FROM jobs WHERE (1=0)", {});
}

}  // namespace

// The exact-text test and the prepare test both read this list, so a case added to one of the
// functions below reaches both; those with on_schema false are skipped when preparing.
const std::vector<StatementCase>& statement_cases() {
  // Built on the first call and kept until the process ends, so the reference stays valid. The
  // cases read J, JS and other strings at namespace level; a first call from a static initialiser
  // in another file could come before those strings exist.
  static const std::vector<StatementCase> cases = [] {
    Table tb;
    // Each function just adds to the table and needs nothing from the others, so the order here
    // sets the order of the cases and nothing more.
    job_read_cases(tb);
    job_list_cases(tb);
    job_write_cases(tb);
    claim_cases(tb);
    dependency_cases(tb);
    step_cases(tb);
    queue_state_cases(tb);
    periodic_cases(tb);
    dead_letter_cases(tb);
    task_log_and_replay_cases(tb);
    row_upsert_cases(tb);
    topic_cases(tb);
    operations_table_cases(tb);
    builder_rule_cases(tb);
    return tb.take();
  }();
  return cases;
}

}  // namespace orvane::storage::sql_common::testing
