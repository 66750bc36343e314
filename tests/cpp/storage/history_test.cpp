// The history kept beside the jobs: task log lines, task metrics, replay
// records and job errors, written, read back in their orders and filtered by
// namespace, task, level and time.
#include <fmt/format.h>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

const std::optional<std::string> kHistoryNs = std::string("acme");

// Rows are written through the facade at the current time, and their time column is then
// overwritten through the backend. That lets the tests pick small fixed times such as 1'000 and
// check orders and bounds without waiting on the clock.
class HistoryTest : public StorageTest {
 protected:
  // Stamps the newest row of `table` (by its time column) with `at`.
  void stamp_last(std::string_view table, std::string_view column, const std::string& id, int64_t at) const {
    backend().stamp_time(table, column, id, at);
  }
  std::string newest_id(std::string_view table) const { return backend().newest_id(table); }
  // Stores one line and returns its id, taken from the newest row right after the write, so no
  // other line may be written in between. Newest has to mean last written, not latest `logged_at`:
  // the purge test stamps a line ahead of the clock and then writes more. The message is built
  // from the level, so "info" is stored with "msg info".
  std::string log(std::string job, std::string task, std::string level, int64_t at,
                  const std::optional<std::string>& ns = std::nullopt,
                  std::optional<std::string> extra = std::nullopt) const {
    EXPECT_TRUE(st().write_task_log(job, task, level, "msg " + level, extra, ns));
    const std::string id = newest_id("task_logs");
    stamp_last("task_logs", "logged_at", id, at);
    return id;
  }
};

// A failed read is reported as a test failure and gives an empty list, so callers can compare the
// ids without checking the result first.
std::vector<std::string> history_ids(const Result<std::vector<LogEntry>>& rows) {
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.id);
  return out;
}

TEST_P(HistoryTest, TaskLogLinesReadBackInTheirOrdersAndFilters) {
  // The stamps differ from the order of writing: a, b, c are written in turn but timed 1'000,
  // 3'000 and 2'000. A read that returned insertion order would therefore be caught.
  const auto a = log("j1", "t", "info", 1'000, std::nullopt, R"({"k":1})");
  const auto b = log("j1", "t", "ERROR", 3'000, kHistoryNs);
  const auto c = log("j1", "u", "error", 2'000);
  const auto other_job = log("j2", "t", "info", 2'500);

  // The lines of one job come oldest first, the reverse of query_task_logs below. Without a
  // namespace nothing is filtered out, so b of "acme" is listed with the others.
  auto lines = st().get_task_logs("j1", std::nullopt);
  EXPECT_EQ(history_ids(lines), (std::vector<std::string>{a, c, b}));
  ASSERT_TRUE(lines && lines->size() == 3);
  EXPECT_EQ(lines->front(), (LogEntry{a, "j1", "t", "info", "msg info", R"({"k":1})", 1'000, std::nullopt}));
  EXPECT_EQ((*lines)[1].extra, std::nullopt);
  EXPECT_EQ((*lines)[2].namespace_, kHistoryNs);
  EXPECT_EQ(history_ids(st().get_task_logs("j1", kHistoryNs)), (std::vector<std::string>{b}));

  EXPECT_EQ(history_ids(st().query_task_logs(std::nullopt, std::nullopt, 2'000, 10, std::nullopt)),
            (std::vector<std::string>{b, other_job, c}))
      << "newest first, a line at `since` included";
  // The limit cuts after the newest-first ordering: of the times 3'000, 2'500, 2'000 and 1'000 the
  // first two stay.
  EXPECT_EQ(history_ids(st().query_task_logs(std::nullopt, std::nullopt, 0, 2, std::nullopt)),
            (std::vector<std::string>{b, other_job}));
  EXPECT_EQ(history_ids(st().query_task_logs(std::nullopt, std::string("error"), 0, 10, std::nullopt)),
            (std::vector<std::string>{c}))
      << "levels match exactly, case included";
  // Both filters must hold together. a and other_job have task "t" too but no namespace, so only b
  // is left.
  EXPECT_EQ(history_ids(st().query_task_logs(std::string("t"), std::nullopt, 0, 10, kHistoryNs)),
            (std::vector<std::string>{b}));
  // A limit of 0 means no rows, not an unlimited read.
  EXPECT_TRUE(history_ids(st().query_task_logs(std::nullopt, std::nullopt, 0, 0, std::nullopt)).empty());
  EXPECT_TRUE(history_ids(st().query_task_logs(std::nullopt, std::nullopt, 3'001, 10, std::nullopt)).empty());
}

TEST_P(HistoryTest, TaskLogTextsAreBoundNeverSpliced) {
  // Quotes, a comment marker and a statement separator in one text. It is stored in four columns
  // and used again as the task and level filters, so both the write and the query have to pass it
  // as a value.
  const std::string odd = "it's \"quoted\" -- ; DROP TABLE jobs";
  ASSERT_TRUE(st().write_task_log("j'1", odd, odd, odd, odd, std::string("n's")));
  auto lines = st().query_task_logs(odd, odd, 0, 10, std::string("n's"));
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_EQ(lines->front().job_id, "j'1");
  EXPECT_EQ(lines->front().message, odd);
  EXPECT_EQ(lines->front().extra, odd);
}

TEST_P(HistoryTest, MetricsListNewestFirstFromSinceOfTheirTaskAndNamespace) {
  ASSERT_TRUE(st().record_metric("t", "j1", 10, std::nullopt, true, std::nullopt));
  const auto plain = newest_id("task_metrics");
  // The stamp equals the `since` of the first read below, which shows that the lower bound is
  // inclusive.
  stamp_last("task_metrics", "recorded_at", plain, 1'000);
  ASSERT_TRUE(st().record_metric("t", "j2", 20, 5, false, kHistoryNs));
  const auto scoped = newest_id("task_metrics");
  stamp_last("task_metrics", "recorded_at", scoped, 2'000);
  ASSERT_TRUE(st().record_metric("u", "j3", 30, std::nullopt, true, std::nullopt));
  const auto other_task = newest_id("task_metrics");
  stamp_last("task_metrics", "recorded_at", other_task, 3'000);

  auto all = st().get_metrics(std::nullopt, 1'000, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, other_task);
  // Comparing the whole entry pins each field of the row, including the optional number that is 5
  // here and absent in the other two rows.
  EXPECT_EQ((*all)[1], (MetricEntry{scoped, "t", "j2", 20, 5, false, 2'000, kHistoryNs}));
  EXPECT_EQ((*all)[2].id, plain);
  EXPECT_EQ((*all)[2].namespace_, std::nullopt);

  // One past the stamp of `plain`, which has the same task, so only the row at 2'000 is left.
  auto of_task = st().get_metrics(std::string("t"), 1'001, std::nullopt);
  ASSERT_TRUE(of_task && of_task->size() == 1);
  EXPECT_EQ(of_task->front().id, scoped);
  auto in_ns = st().get_metrics(std::nullopt, 0, kHistoryNs);
  ASSERT_TRUE(in_ns && in_ns->size() == 1) << "rows without a namespace are left out";
  EXPECT_TRUE(st().get_metrics(std::nullopt, 3'001, std::nullopt)->empty());
}

TEST_P(HistoryTest, ReplaysListNewestFirstPerOriginalWithAbsentFieldsAbsent) {
  // The zero byte in the middle shows that a result is kept as bytes with its length and is not
  // cut off like a C string.
  ASSERT_TRUE(
      st().record_replay("orig", "r1", std::vector<uint8_t>{1, 0, 2}, std::nullopt, std::string("boom"), std::nullopt));
  stamp_last("replay_history", "replayed_at", newest_id("replay_history"), 1'000);
  ASSERT_TRUE(st().record_replay("orig", "r2", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  stamp_last("replay_history", "replayed_at", newest_id("replay_history"), 3'000);
  // r3 replays r1, which is itself a replay of orig. It must not show up under orig: a history
  // covers direct replays and does not follow the chain.
  ASSERT_TRUE(st().record_replay("r1", "r3", std::nullopt, std::nullopt, std::nullopt, std::nullopt));

  auto history = st().get_replay_history("orig");
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].replay_job_id, "r2");
  EXPECT_EQ((*history)[0].original_result, std::nullopt);
  EXPECT_EQ((*history)[0].original_error, std::nullopt);
  EXPECT_EQ((*history)[1].replay_job_id, "r1");
  EXPECT_EQ((*history)[1].original_result, (std::vector<uint8_t>{1, 0, 2}));
  EXPECT_EQ((*history)[1].original_error, "boom");
  EXPECT_EQ((*history)[1].replay_result, std::nullopt);
  EXPECT_EQ((*history)[1].replayed_at, 1'000);

  auto of_replay = st().get_replay_history("r1");
  ASSERT_TRUE(of_replay && of_replay->size() == 1);
  EXPECT_EQ(of_replay->front().replay_job_id, "r3");
  // An original that was never replayed gives an empty list, not an error.
  EXPECT_TRUE(st().get_replay_history("never")->empty());
}

TEST_P(HistoryTest, JobErrorsOfAnotherNamespaceAreNotSeen) {
  const Job scoped = enqueue("q", {}, kHistoryNs);
  // Recorded without a namespace although the job belongs to "acme": an unscoped call reaches the
  // job whatever its namespace. Attempt 1 goes in before attempt 0, so the read has to sort.
  ASSERT_TRUE(st().record_job_error(scoped.id, 1, "second", std::nullopt));
  ASSERT_TRUE(st().record_job_error(scoped.id, 0, "first", kHistoryNs));
  ASSERT_TRUE(st().record_job_error(scoped.id, 2, "ignored", std::string("other"))) << "not found there: no row";
  auto errors = st().get_job_errors(scoped.id, kHistoryNs);
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0].error, "first");
  EXPECT_EQ((*errors)[1].attempt, 1);
  // Reading from a foreign namespace looks the same as a job without errors: it succeeds with an
  // empty list.
  EXPECT_TRUE(st().get_job_errors(scoped.id, std::string("other"))->empty());
  EXPECT_EQ(st().get_job_errors(scoped.id, std::nullopt)->size(), 2u);
}

// Regression (Redis): the task-log purge took the lines of every namespace,
// so one namespace's retention window emptied the others' logs.
TEST_P(HistoryTest, TaskLogPurgesTakeTheirNamespaceOnlyAndStopAtTheCutoff) {
  // More lines of another namespace than one purge batch takes, all older
  // than the cutoff and ahead of this namespace's lines in the time index.
  const std::optional<std::string> other = std::string("other");
  for (int i = 0; i < 510; ++i) ASSERT_TRUE(st().write_task_log("j3", "t", "info", "m", std::nullopt, other));
  // The cutoff lies a minute ahead of the clock, so the 510 lines just written count as older
  // without being stamped one by one.
  const int64_t cutoff = now_ms() + 60'000;
  const auto old_plain = log("j1", "t", "info", cutoff - 1);
  log("j2", "t", "info", cutoff - 1, kHistoryNs);
  // Exactly at the cutoff, so it must survive: a purge takes only lines strictly before it.
  const auto at_cutoff = log("j2", "t", "info", cutoff, kHistoryNs);

  auto purged = st().purge_task_logs(cutoff, kHistoryNs);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u) << "only the acme line before the cutoff";
  EXPECT_EQ(history_ids(st().get_task_logs("j2", std::nullopt)), (std::vector<std::string>{at_cutoff}));
  EXPECT_EQ(st().get_task_logs("j3", std::nullopt)->size(), 510u);
  EXPECT_EQ(history_ids(st().get_task_logs("j1", std::nullopt)), (std::vector<std::string>{old_plain}));

  // Here an absent namespace selects the lines that have none. In the reads it means every
  // namespace, so the two must not be confused.
  purged = st().purge_task_logs(cutoff, std::nullopt);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u) << "without a namespace: the lines written without one";
  EXPECT_TRUE(st().get_task_logs("j1", std::nullopt)->empty());
  EXPECT_EQ(st().get_task_logs("j3", std::nullopt)->size(), 510u);
  // The 510 lines go in one call although they exceed a batch, so the purge has to go on until
  // nothing older is left.
  EXPECT_EQ(*st().purge_task_logs(cutoff, other), 510u);
  EXPECT_EQ(history_ids(st().query_task_logs(std::nullopt, std::nullopt, 0, 1000, std::nullopt)),
            (std::vector<std::string>{at_cutoff}));
}

TEST_P(HistoryTest, JobErrorsComeBackByAttemptAndInRecordedOrderWithinOne) {
  const Job j = enqueue("q");
  // The attempts are recorded as 2, 1, 2. Sorting by attempt puts "first" in front, and the two
  // errors of attempt 2 keep the order in which they were recorded.
  ASSERT_TRUE(st().record_job_error(j.id, 2, "second", std::nullopt));
  ASSERT_TRUE(st().record_job_error(j.id, 1, "first", std::nullopt));
  // A second error for the same attempt is added beside the earlier one and does not replace it.
  ASSERT_TRUE(st().record_job_error(j.id, 2, "again", std::nullopt));
  auto got = st().get_job_errors(j.id, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].error, "first");
  EXPECT_EQ((*got)[1].error, "second");
  EXPECT_EQ((*got)[2].error, "again");
  EXPECT_EQ((*got)[0].job_id, j.id);
  EXPECT_EQ((*got)[0].id.size(), 36u);
  EXPECT_GT((*got)[0].failed_at, 0);
  EXPECT_NE((*got)[0].id, (*got)[1].id);
  auto unknown = st().get_job_errors("no-such-job", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

ORVANE_STORAGE_SUITE(HistoryTest);

}  // namespace
}  // namespace orvane::storage::testing
