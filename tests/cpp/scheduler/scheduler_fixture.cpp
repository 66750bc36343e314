// The scheduler test fixture; see scheduler_fixture.hpp.
#include "scheduler/scheduler_fixture.hpp"

#include <fmt/format.h>

#include <random>

#include "core/records/clock.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/result_handler.hpp"

namespace orvane::scheduler::testing {

// Sets up a scheduler over a private SQLite file and lets a test drive it one step at a time. A
// test calls start first, then enqueue writes a job through the storage, a poll helper runs one
// pass and takes the job from the channel, and report feeds a result back. Events pile up in the
// hub's sink until a drain call empties it. exec, count and text use raw_, a second connection to
// the same file, so they see only what the scheduler's side has committed.
void SchedulerTest::SetUp() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-scheduler-{:x}{:x}", rd(), rd());
  std::filesystem::create_directories(dir_);
  auto s = storage::SqliteStorage::open((dir_ / "orvane.db").string());
  ASSERT_TRUE(s) << s.error().message();
  sqlite_.emplace(std::move(*s));
  storage_.emplace(*sqlite_);
  ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw_), SQLITE_OK);
  // Two connections share the file, so a statement here waits up to 5000 ms for a lock instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw_, 5000);
}

// Runs even when an ASSERT cut SetUp short, hence the check on raw_. The scheduler goes before the
// storage it was built on, and the files go last, once these handles are released; an error in the
// removal is ignored.
void SchedulerTest::TearDown() {
  if (raw_) sqlite3_close(raw_);
  sched_.reset();
  storage_.reset();
  sqlite_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// May be called again in one test: scheduler, hub and both channel ends are replaced, while the
// database keeps its rows.
void SchedulerTest::start(SchedulerConfig config, size_t capacity) {
  sched_ = std::make_shared<Scheduler>(*storage_, std::vector<std::string>{"default"}, config, std::nullopt, kWorker);
  hub_ = std::make_shared<events::EventHub>("test");
  event_rx_.emplace(hub_->add_sink("probe", "http", {}, 1024, false));
  sched_->events = hub_;
  auto [tx, rx] = runtime::make_channel<Job>(capacity);
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

Job SchedulerTest::enqueue(const std::string& task, int32_t max_retries, std::vector<std::string> deps,
                           std::string queue, std::optional<int64_t> scheduled_at) {
  NewJob n;
  n.queue = std::move(queue);
  n.task_name = task;
  n.payload = {1, 2, 3};
  // Without an explicit time the job is due at once, so the next poll can claim it.
  n.scheduled_at = scheduled_at.value_or(now_ms());
  n.max_retries = max_retries;
  n.timeout_ms = 60000;
  n.depends_on = std::move(deps);
  auto jobs = storage_->enqueue({std::move(n)});
  EXPECT_TRUE(jobs) << jobs.error().message();
  return jobs->front();
}

std::optional<Job> SchedulerTest::job(const std::string& id) const {
  auto j = storage_->get_job(id, std::nullopt);
  EXPECT_TRUE(j) << j.error().message();
  return j ? *j : std::nullopt;
}

std::optional<Job> SchedulerTest::poll_and_take() {
  auto j = poll_and_hold();
  if (!j) return j;
  // As a pool's start gate does when it lets the body begin.
  if (auto epoch = sched_->claim_epochs()->begin(j->id, std::nullopt))
    result_handler::emit_started(*sched_, *j, *epoch);
  return j;
}

std::optional<Job> SchedulerTest::poll_and_hold() {
  poller::poll_once(*sched_, *tx_);
  Job j;
  // Does not wait, and takes one job at most; others the pass dispatched stay in the channel for
  // the next call.
  if (rx_->try_recv(j) != runtime::RecvStatus::Received) return std::nullopt;
  return j;
}

Result<ResultOutcome> SchedulerTest::report(JobResult r) {
  std::vector<JobResult> batch;
  batch.push_back(std::move(r));
  auto out = result_handler::handle_batch(*sched_, std::move(batch));
  return std::move(out.front());
}

// The retry counters come from the Job passed in, not from the database, so a second failure needs
// a freshly read or polled Job.
JobResult SchedulerTest::failure_of(const Job& job, std::string error, bool should_retry) {
  return JobResult{
      JobFailure{job.id, std::move(error), job.task_name, 1000, job.retry_count, job.max_retries, should_retry, false}};
}

JobResult SchedulerTest::success_of(const Job& job) {
  return JobResult{JobSuccess{job.id, job.task_name, std::vector<uint8_t>{9}, 2000}};
}

std::vector<events::JobEvent> SchedulerTest::drain_events() {
  std::vector<events::JobEvent> out;
  events::SharedEvent e;
  while (event_rx_->try_recv(e) == runtime::RecvStatus::Received) out.push_back(*e);
  return out;
}

std::vector<std::string> SchedulerTest::drain_event_kinds() {
  std::vector<std::string> out;
  for (const auto& e : drain_events()) out.emplace_back(events::event_kind_name(e.kind));
  return out;
}

void SchedulerTest::exec(const std::string& sql) const {
  char* err = nullptr;
  const int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
}

int64_t SchedulerTest::count(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  int64_t n = -1;
  // The result stays -1 when there is no row, which keeps that case apart from a count of 0.
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

std::optional<std::string> SchedulerTest::text(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::optional<std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    // The text belongs to the statement, so it is copied before the finalize below.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace orvane::scheduler::testing
