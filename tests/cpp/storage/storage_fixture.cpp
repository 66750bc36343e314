// The conformance fixture's helpers; see storage_fixture.hpp.
#include "storage/storage_fixture.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "storage/sample_job.hpp"

namespace orvane::storage::testing {

// Opens a store from the test's backend factory, fills it through the storage facade and reads it
// back through TestBackend, whose raw SQL reads and edits are implemented here too. SetUp must
// have opened backend_ before a helper is used, and TearDown drops it again. Helpers that return a
// value record a failure with EXPECT and hand back a placeholder such as an empty Job or -1, so
// the test goes on to its own checks. Cells travel as text, with "NULL" for null, which is why job
// statuses are compared as the text of their numbers.
void StorageTest::SetUp() {
  backend_ = GetParam().open();
  ASSERT_TRUE(backend_) << "the " << GetParam().name << " store did not open";
}

void StorageTest::fresh_store() {
  // Dropped first on purpose: assigning the result of open() directly would open the new store
  // while the old one still exists.
  backend_.reset();
  backend_ = GetParam().open();
  ASSERT_TRUE(backend_) << "the " << GetParam().name << " store did not open";
}

void StorageTest::TearDown() {
  // GoogleTest runs TearDown even when SetUp failed, hence the null check. The picker goes before
  // the store because it may refer to locals of the test body, which are gone by now, and closing
  // the store must not call it.
  if (backend_) backend_->inject(nullptr);
  backend_.reset();
}

NewJob StorageTest::job(std::string queue, std::string task) { return sample_job(std::move(queue), std::move(task)); }

Job StorageTest::enqueue(std::string queue, std::vector<std::string> deps, std::optional<std::string> ns,
                         int32_t priority, std::optional<int64_t> scheduled_at) const {
  NewJob nj = job(std::move(queue));
  nj.priority = priority;
  // A second in the past, so that a claim made right away finds the job due.
  nj.scheduled_at = scheduled_at.value_or(now_ms() - 1000);
  nj.timeout_ms = 60000;
  nj.namespace_ = std::move(ns);
  nj.depends_on = std::move(deps);
  return enqueue(std::move(nj));
}

Job StorageTest::enqueue(NewJob nj) const {
  auto out = st().enqueue({std::move(nj)});
  EXPECT_TRUE(out) << out.error().message();
  // The facade takes a batch; this is a batch of one, so its first job is the answer.
  return out && !out->empty() ? out->front() : Job{};
}

std::vector<Job> StorageTest::claim_all(const std::string& queue, const std::optional<std::string>& ns) const {
  auto out = st().claim_batch({queue}, now_ms(), ns, 1000, {});
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->claimed : std::vector<Job>{};
}

// Takes two steps: claim_batch makes the job Running, then claim_execution records the owner and
// yields the epoch. The "default" queue must hold no other due job, or the count of 1 fails. The
// returned Job is the one enqueue gave, so its status predates the claim; read the job again for
// its current state.
std::pair<Job, int64_t> StorageTest::dispatched(const std::string& owner) const {
  Job job = enqueue();
  auto claimed = claim_all();
  EXPECT_EQ(claimed.size(), 1u);
  auto epoch = st().claim_execution(job.id, owner);
  EXPECT_TRUE(epoch && *epoch);
  return {job, epoch && *epoch ? **epoch : -1};
}

std::vector<std::vector<std::string>> StorageTest::rows(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  for (auto& r : backend_->query(sql)) {
    std::vector<std::string> cells;
    for (auto& c : r) cells.push_back(c.value_or("NULL"));
    out.push_back(std::move(cells));
  }
  return out;
}

// Tells a missing row from a NULL cell: SUM over an empty table returns one row holding NULL and
// gives 0, while a SELECT that matches nothing gives -1.
int64_t StorageTest::count(const std::string& sql) const {
  auto r = backend_->query(sql);
  if (r.empty() || r[0].empty()) return -1;
  return r[0][0] ? std::stoll(*r[0][0]) : 0;
}

std::optional<std::string> StorageTest::text(const std::string& sql) const {
  auto r = backend_->query(sql);
  if (r.empty() || r[0].empty()) return std::nullopt;
  return r[0][0];
}

int64_t StorageTest::archived_with_error(const std::string& error, std::optional<JobStatus> status) const {
  int64_t n = 0;
  for (const auto& [id, s] : backend_->store_rows().archived) {
    // The status is checked first because the error text costs a further query for each job.
    if (status && s != std::to_string(job_status_number(*status))) continue;
    if (archived(id, "error") == error) ++n;
  }
  return n;
}

std::vector<std::string> StorageTest::live_ids() const {
  std::vector<std::string> out;
  for (const auto& r : backend_->store_rows().live) out.push_back(r.id);
  return out;
}

std::optional<StoreRows::Claim> StorageTest::claim_of(const std::string& id) const {
  // The loop binds to a member of the returned StoreRows, which keeps the whole temporary alive
  // until the loop ends.
  for (auto& c : backend_->store_rows().claims)
    if (c.job_id == id) return c;
  return std::nullopt;
}

std::vector<std::string> StorageTest::ids_in(Place place, JobStatus status, const std::string& queue) const {
  const std::string number = std::to_string(job_status_number(status));
  std::vector<std::string> out;
  const StoreRows rows = backend_->store_rows();
  if (place == Place::Live) {
    for (const auto& r : rows.live)
      if (r.status == number && (queue.empty() || r.queue == queue)) out.push_back(r.id);
  } else {
    // Archived rows carry just id and status, so `queue` has no effect here.
    for (const auto& [id, s] : rows.archived)
      if (s == number) out.push_back(id);
  }
  return out;
}

// Turns SELECT "id" FROM "archived_jobs" into SELECT id FROM archived_jobs, so one search text
// fits each dialect. Quotes inside string literals are dropped as well, so the result is for
// matching, not for running.
std::string unquoted(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (char c : sql)
    if (c != '`' && c != '"') out.push_back(c);
  return out;
}

// GoogleTest accepts only letters, digits and underscores in this suffix, and each name must be
// unique, so backend names have to keep to that.
std::string backend_name(const ::testing::TestParamInfo<BackendFactory>& info) { return info.param.name; }

// Each value is given as a JSON-style literal: a quoted string is decoded and written as an SQL
// string, null becomes NULL, and anything else, such as a number, goes in as it stands. "it's"
// becomes 'it''s'. The row is found by the dead letter's own id, not by the original job's.
void TestBackend::edit_dead_letter(const std::string& id,
                                   const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string sets;
  for (const auto& [column, literal] : fields) {
    std::string value = literal;
    if (literal.starts_with('"')) {
      auto doc = json::parse(literal);
      // A malformed string returns from here before the UPDATE is run, so the row stays as it was.
      ASSERT_TRUE(doc && doc->root().is_string()) << literal;
      value = "'";
      for (char c : doc->root().as_string()) value += c == '\'' ? std::string("''") : std::string(1, c);
      value += "'";
    } else if (literal == "null") {
      value = "NULL";
    }
    if (!sets.empty()) sets += ", ";
    sets += column + " = " + value;
  }
  exec("UPDATE dead_letter SET " + sets + " WHERE id = '" + id + "'");
}

namespace {

// The table and the column that names the job, of each family.
std::pair<std::string_view, std::string_view> family_table(Family family) {
  switch (family) {
    case Family::Live:
      return {"jobs", "id"};
    case Family::Archived:
      return {"archived_jobs", "id"};
    case Family::DeadLetters:
      return {"dead_letter", "original_job_id"};
    case Family::Claims:
      return {"execution_claims", "job_id"};
    case Family::Dependencies:
      // Shares its table with Dependents below: this column names the job that waits, the other
      // the job it waits for.
      return {"job_dependencies", "job_id"};
    case Family::Dependents:
      return {"job_dependencies", "depends_on_job_id"};
    case Family::Steps:
      return {"job_steps", "job_id"};
    case Family::Errors:
      return {"job_errors", "job_id"};
    case Family::Metrics:
      return {"task_metrics", "job_id"};
    case Family::Logs:
      return {"task_logs", "job_id"};
    case Family::Replays:
      return {"replay_history", "original_job_id"};
    case Family::RateLimits:
      // From here on the tables have no job column, so the `job` argument of family_count is
      // matched against their own key, such as a lock's name.
      return {"rate_limits", "key"};
    case Family::Settings:
      return {"dashboard_settings", "key"};
    case Family::Locks:
      return {"distributed_locks", "lock_name"};
    case Family::Workers:
      return {"workers", "worker_id"};
    case Family::PausedQueues:
      return {"queue_state", "queue_name"};
  }
  // Reached by no listed family. The switch has no default, so a compiler can warn when a new
  // Family lacks a case.
  return {"jobs", "id"};
}

}  // namespace

std::string TestBackend::job_field(Place place, const std::string& id, std::string_view column) const {
  auto r = query(
      fmt::format("SELECT {} FROM {} WHERE id = '{}'", column, place == Place::Live ? "jobs" : "archived_jobs", id));
  return r.empty() || r[0].empty() || !r[0][0] ? std::string("NULL") : *r[0][0];
}

// Values are pasted in as SQL literals without conversion, unlike in edit_dead_letter: text needs
// its own single quotes. Just the live table is changed.
void TestBackend::set_job_fields(const std::string& id,
                                 const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string sets;
  for (const auto& [column, literal] : fields) sets += (sets.empty() ? "" : ", ") + column + " = " + literal;
  exec(fmt::format("UPDATE jobs SET {} WHERE id = '{}'", sets, id));
}

int64_t TestBackend::family_count(Family family, const std::optional<std::string>& job) const {
  const auto [table, column] = family_table(family);
  auto r = query(job ? fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, *job)
                     : fmt::format("SELECT COUNT(*) FROM {}", table));
  return r.empty() || r[0].empty() || !r[0][0] ? 0 : std::stoll(*r[0][0]);
}

// Runs one query per table, and nothing here ties them to one snapshot, so the lists fit together
// when no other writer is moving jobs meanwhile.
StoreRows TestBackend::store_rows() const {
  StoreRows out;
  auto cell = [](const std::optional<std::string>& c) { return c.value_or("NULL"); };
  // The columns fill the record by position, so their order must follow the fields of StoreRows.
  // The payload is represented by its length.
  for (auto& r : query("SELECT id, status, retry_count, queue, length(payload) FROM jobs"))
    out.live.push_back({cell(r[0]), cell(r[1]), cell(r[2]), cell(r[3]), cell(r[4])});
  for (auto& r : query("SELECT id, status FROM archived_jobs")) out.archived.emplace_back(cell(r[0]), cell(r[1]));
  for (auto& r : query("SELECT original_job_id FROM dead_letter")) out.dead.push_back(cell(r[0]));
  for (auto& r : query("SELECT job_id, worker_id, epoch FROM execution_claims"))
    out.claims.push_back({cell(r[0]), cell(r[1]), cell(r[2])});
  for (auto& r : query("SELECT job_id, depends_on_job_id FROM job_dependencies"))
    out.deps.emplace_back(cell(r[0]), cell(r[1]));
  for (auto& r : query("SELECT job_id FROM task_metrics")) out.metrics.push_back(cell(r[0]));
  return out;
}

// Clears jobs and the records about them. Rate limits, settings, locks, workers and paused queues
// keep their rows, so a case that needs those empty must use fresh_store.
void TestBackend::wipe() const {
  for (std::string_view table : {"jobs", "archived_jobs", "dead_letter", "job_dependencies", "execution_claims",
                                 "task_metrics", "job_errors", "job_steps", "replay_history", "task_logs"})
    exec(fmt::format("DELETE FROM {}", table));
}

}  // namespace orvane::storage::testing
