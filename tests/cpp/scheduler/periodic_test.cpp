// Stage B of the maintenance tick over a real SQLite file: the job a due
// task fires and its event, the schedule moved on from the tick's time (in
// the task's zone), the occurrence fired once however stale a listing is,
// and the failures that leave a task due without enqueuing it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cron/next_run.hpp"
#include "core/records/clock.hpp"
#include "core/scheduler/maintenance.hpp"
#include "scheduler/log_capture.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

namespace mt = maintenance;
using storage::NewPeriodic;
using storage::PeriodicEntry;

// 2024-07-01T12:00:00.250Z.
constexpr int64_t kNow = 1'719'835'200'250;
// Seven fields, seconds first and the year last. This one matches second 0 of each minute, so from
// kNow (12:00:00.250) the next run is 12:01:00.000, which the tests write as kNow - 250 + 60'000.
constexpr const char* kEveryMinute = "0 * * * * * *";

// Runs stage B at a time the test chooses, so no test waits for a schedule. A test calls start()
// before run(), since run() dereferences sched_.
class PeriodicStageTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    // Drops the lines captured so far, so that tests which count log lines start from none.
    logs().take();
  }

  // The queue and arguments differ from what a bare task gets ("default", an empty payload), so a
  // job showing them must have taken them from the task.
  void declare(std::string name, std::string cron, int64_t next_run, std::optional<std::string> zone = std::nullopt,
               std::optional<std::string> ns = std::nullopt) {
    NewPeriodic p;
    p.name = std::move(name);
    p.task_name = "report.build";
    p.cron_expr = std::move(cron);
    p.args = std::vector<uint8_t>{7, 8};
    p.queue = "reports";
    p.next_run = next_run;
    p.timezone = std::move(zone);
    p.namespace_ = std::move(ns);
    auto st = storage_->register_periodic(p);
    ASSERT_TRUE(st) << st.error().message();
  }

  PeriodicEntry task(const std::string& name, const std::optional<std::string>& ns = std::nullopt) {
    auto all = storage_->list_periodic(ns);
    EXPECT_TRUE(all) << all.error().message();
    for (const PeriodicEntry& e : *all)
      if (e.name == name) return e;
    // Records the failure without leaving the function, so the caller goes on with a default
    // entry.
    ADD_FAILURE() << "no task " << name;
    return {};
  }

  // Finished jobs are listed too: the stale listing test still finds its completed job here. A
  // count of one therefore means one job was ever enqueued, not one still waiting.
  std::vector<Job> jobs() {
    auto all = storage_->list_jobs(std::nullopt, std::nullopt, std::nullopt, 1000, 0, std::nullopt);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<Job>{};
  }

  // Succeeds even when a single task could not be fired. Such failures are only logged, so tests
  // of them must look at the log and at the task's unchanged next_run.
  void run(int64_t now = kNow) {
    auto st = mt::run_periodic(*sched_, *storage_, now);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(PeriodicStageTest, ADueTaskIsEnqueuedUnderItsOccurrencesKeyAndMovesToItsNextRunAfterTheTick) {
  start();
  // Off the minute grid on purpose: the key must carry the stored next_run, which neither the
  // expression nor the tick's time would give.
  const int64_t occurrence = kNow - 30'250;  // 11:59:30
  declare("report", kEveryMinute, occurrence);
  run();

  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  const Job& j = all.front();
  EXPECT_EQ(j.unique_key, "periodic:report:" + std::to_string(occurrence));
  EXPECT_EQ(j.queue, "reports");
  EXPECT_EQ(j.task_name, "report.build");
  EXPECT_EQ(job(j.id)->payload, (std::vector<uint8_t>{7, 8}));
  // The job is scheduled for the tick's time, not for the occurrence 30.25 seconds earlier; only
  // the key keeps the occurrence.
  EXPECT_EQ(j.scheduled_at, kNow);
  EXPECT_EQ(j.priority, 0);
  EXPECT_EQ(j.max_retries, 3);
  EXPECT_EQ(j.timeout_ms, 300'000);
  EXPECT_FALSE(j.namespace_);

  PeriodicEntry e = task("report");
  EXPECT_EQ(e.last_run, kNow);
  EXPECT_EQ(e.next_run, kNow - 250 + 60'000);  // 12:01:00

  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, events::EventKind::Enqueued);
  EXPECT_EQ(events[0].job_id, j.id);
  EXPECT_EQ(events[0].queue, "reports");
  EXPECT_EQ(events[0].attempt, 0);
  EXPECT_FALSE(events[0].payload);

  run();  // not due before 12:01:00
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(PeriodicStageTest, ATaskWithoutArgumentsGetsAnEmptyPayload) {
  start();
  // Built by hand because declare() always sets arguments and a queue.
  NewPeriodic p;
  p.name = "bare";
  p.task_name = "t";
  p.cron_expr = kEveryMinute;
  // Equal to the stage's time, so this also pins that a task is due at its next_run and not only
  // after it.
  p.next_run = kNow;
  ASSERT_TRUE(storage_->register_periodic(p));
  run();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(job(jobs().front().id)->payload.empty());
  EXPECT_EQ(jobs().front().queue, "default");
}

TEST_F(PeriodicStageTest, ATaskDueLongAgoRunsOnceAndThenAtTheFirstOccurrenceAfterNow) {
  start();
  // Ten days of a one-minute schedule are 14,400 missed occurrences, and they collapse into one
  // job.
  declare("report", kEveryMinute, kNow - 10LL * 24 * 3600 * 1000);
  run();
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(task("report").next_run, kNow - 250 + 60'000);
  // 12:00:59.250, still 750 ms short of the next run.
  run(kNow + 59'000);
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(PeriodicStageTest, AZonedTaskMovesToItsNextLocalOccurrence) {
  start();
  // 09:00 in Paris is 07:00 UTC in summer and 08:00 UTC in winter.
  declare("morning", "0 0 9 * * * *", kNow, "Europe/Paris");
  run();
  // kNow is 14:00 in Paris, past that day's 09:00, so the next run is on 2 July. The expected
  // value comes from a UTC expression that matches one instant only.
  EXPECT_EQ(task("morning").next_run, *cron::next_run_utc("0 0 7 2 7 * 2024", kNow));
  const int64_t winter = 1'735'732'800'000;  // 2025-01-01T12:00:00Z
  declare("winter", "0 0 9 * * * *", winter, "Europe/Paris");
  run(winter);
  EXPECT_EQ(task("winter").next_run, *cron::next_run_utc("0 0 8 2 1 * 2025", winter));
}

// Regression: the job was enqueued before the next run was computed, so a
// task whose expression or zone broke after it was stored stayed due and was
// enqueued again, under a new key, at every stage.
TEST_F(PeriodicStageTest, ATaskWhoseNextRunCannotBeComputedIsLoggedAndNeverEnqueued) {
  start();
  declare("expr", kEveryMinute, kNow - 1000);
  declare("zone", kEveryMinute, kNow - 1000, "Europe/Paris");
  // Broken directly in the table after a valid registration, so that the stage itself is what
  // meets the bad value.
  exec("UPDATE periodic_tasks SET cron_expr = 'every day' WHERE name = 'expr'");
  exec("UPDATE periodic_tasks SET timezone = 'Mars/Olympus' WHERE name = 'zone'");
  // A minute apart, so each stage would have a new occurrence to fire if the schedule had moved.
  // Each logs one line per task, hence the counts of three.
  for (int stage = 0; stage < 3; ++stage) run(kNow + stage * 60'000);
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(task("expr").next_run, kNow - 1000);
  EXPECT_FALSE(task("expr").last_run);
  // Taking the lines empties the capture, so both tasks are checked against this one copy.
  auto lines = logs().take();
  auto expr = containing(lines, "failed to compute next run for 'expr': ");
  ASSERT_EQ(expr.size(), 3u);
  EXPECT_NE(expr[0].find("|orvane_core::scheduler::maintenance|failed to compute next run for 'expr': config error: "
                         "invalid cron expression 'every day': "),
            std::string::npos)
      << expr[0];
  EXPECT_EQ(containing(lines,
                       "failed to compute next run for 'zone': config error: invalid timezone "
                       "'Mars/Olympus'")
                .size(),
            3u);
}

// Regression: two schedulers holding the same listing each enqueued the
// occurrence; the unique key alone stopped the second only while the first
// job was unfinished.
TEST_F(PeriodicStageTest, AStaleListingEnqueuesNothingOnceTheOccurrenceWasFiredAndItsJobFinished) {
  start();
  declare("report", kEveryMinute, kNow - 1000);
  // Kept across both firings, as a second scheduler would hold it: its next_run stays at the old
  // occurrence while the stored one moves on.
  auto listed = storage_->due_periodic_tasks(kNow, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  mt::fire_periodic(*sched_, *storage_, listed->front(), kNow);
  ASSERT_EQ(jobs().size(), 1u);
  // The claim uses the real clock; the job was scheduled in 2024, so it is already due.
  auto claimed = storage_->claim_batch({"reports"}, now_ms(), std::nullopt, 1, {});
  ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
  // Completing the job frees its unique key, which leaves the stored schedule as the only thing
  // that can stop a second enqueue.
  ASSERT_TRUE(storage_->complete_job(claimed->claimed.front().id, std::nullopt, std::nullopt));
  ASSERT_EQ(job(claimed->claimed.front().id)->status, JobStatus::Complete);
  drain_events();

  // Five milliseconds later, so a second firing would show in last_run, which must stay at kNow.
  mt::fire_periodic(*sched_, *storage_, listed->front(), kNow + 5);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(task("report").last_run, kNow);
}

TEST_F(PeriodicStageTest, AKeyAnUnfinishedJobHoldsGetsNoSecondJobNorEventAndTheScheduleStillMoves) {
  start();
  const int64_t occurrence = kNow - 1000;
  declare("report", kEveryMinute, occurrence);
  NewJob holder;
  holder.queue = "reports";
  holder.task_name = "report.build";
  // An hour ahead, and nothing claims it, so the holder stays unfinished and keeps the key.
  holder.scheduled_at = kNow + 3'600'000;
  holder.unique_key = "periodic:report:" + std::to_string(occurrence);
  ASSERT_TRUE(storage_->enqueue_unique({holder}));
  run();
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(task("report").next_run, kNow - 250 + 60'000);
}

TEST_F(PeriodicStageTest, AShedPeriodicJobStillMovesTheScheduleOnAndEmitsNothing) {
  start();
  // With no pending jobs allowed, the first enqueue is already shed. The job then goes to
  // dead_letter instead of jobs, and the occurrence counts as fired.
  ASSERT_TRUE(storage_->set_setting("quota:default", R"({"max_pending":0,"on_excess":"drop"})"));
  declare("report", kEveryMinute, kNow - 1000);
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter WHERE task_name = 'report.build'"), 1);
  EXPECT_EQ(task("report").next_run, kNow - 250 + 60'000);
  EXPECT_EQ(task("report").last_run, kNow);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(PeriodicStageTest, AFailedEnqueueLeavesTheOccurrenceDueForTheNextStage) {
  start();
  const int64_t occurrence = kNow - 1000;
  declare("report", kEveryMinute, occurrence);
  // Makes only the insert into jobs fail; the listing of due tasks still works, so the stage
  // reaches the enqueue.
  exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'jobs refused'); END");
  run();
  EXPECT_EQ(containing(logs().take(), "failed to enqueue periodic task 'report': storage error: ").size(), 1u);
  EXPECT_EQ(task("report").next_run, occurrence);
  EXPECT_FALSE(task("report").last_run);

  exec("DROP TRIGGER refuse_jobs");
  run(kNow + 10);
  ASSERT_EQ(jobs().size(), 1u);
  // The retry builds the same key as the failed attempt, because next_run did not move.
  EXPECT_EQ(jobs().front().unique_key, "periodic:report:" + std::to_string(occurrence));
  EXPECT_EQ(task("report").last_run, kNow + 10);
}

TEST_F(PeriodicStageTest, AnEventIsEmittedOnlyForJobsOfTheSchedulersOwnNamespace) {
  start();  // no namespace: the due listing spans every namespace
  declare("mine", kEveryMinute, kNow - 1000);
  declare("theirs", kEveryMinute, kNow - 1000, std::nullopt, "billing");
  run();
  EXPECT_EQ(jobs().size(), 2u);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].namespace_);
  // Shows that the other namespace's task was fired as well, and only its event was held back.
  EXPECT_EQ(task("theirs", "billing").last_run, kNow);
}

TEST_F(PeriodicStageTest, TheTickReportsWorkWheneverStageBListsAndNotWhenTheListingFails) {
  SchedulerConfig config;
  // Stage B runs on every second tick, counted in counters: the second tick lists, the third does
  // not, and the fourth meets the dropped table.
  config.periodic_interval = 2;
  start(config);
  mt::MaintenanceCounters counters;
  EXPECT_FALSE(mt::tick(*sched_, counters));
  EXPECT_TRUE(mt::tick(*sched_, counters));  // nothing due, but the listing ran
  EXPECT_FALSE(mt::tick(*sched_, counters));

  exec("DROP TABLE periodic_tasks");
  logs().take();
  EXPECT_FALSE(mt::tick(*sched_, counters));
  auto lines = containing(logs().take(), "periodic check error: storage error: ");
  ASSERT_EQ(lines.size(), 1u);
  // Logged under the scheduler's own target, unlike the failures of single tasks, which go under
  // scheduler::maintenance.
  EXPECT_TRUE(lines[0].find("|orvane_core::scheduler|") != std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvane::scheduler::testing
