// Task logs and replay history on Redis: the keys a write leaves, ids whose
// document vanished or does not read, the filtered query past one batch, and
// a purge that takes an unreadable line only when it has no namespace to
// spare.
#include "core/records/clock.hpp"
#include "core/records/records.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// These tests write task log lines and replay entries, through the storage handle or by hand, and
// then compare the raw keys with what the readers, the count and the purge report. `put` sends the
// document and its two index entries as separate commands, so a test can later delete or overwrite
// the document alone and leave the indexes pointing at it. That split state is what the vanished
// and unreadable cases need. The line times are small fixed numbers wherever a limit, a `since` or
// a cutoff has to fall between them.
class HistoryRecordsTest : public RedisOpsTest {
 protected:
  // A line stored by hand at `at`, indexed like write_task_log's.
  void put(const std::string& id, const std::string& job, int64_t at, std::optional<std::string> ns,
           std::string level = "info") const {
    // The task name is fixed to "t", which the filtered query in the unreadable-line test relies
    // on.
    LogEntry e{id, job, "t", std::move(level), "m", std::nullopt, at, std::move(ns)};
    cmd({"SET", k({"log", id}), e.to_json()});
    cmd({"ZADD", k({"logs", "all"}), std::to_string(at), id});
    cmd({"ZADD", k({"logs", "by_job", job}), std::to_string(at), id});
  }
};

TEST_F(HistoryRecordsTest, AWrittenLineIsItsDocumentAndTwoIndexEntries) {
  // Taken before the write, so it is a lower bound for the time the store stamps on the line.
  const int64_t before = now_ms();
  ASSERT_TRUE(rs().write_task_log("j1", "t", "info", "hello", std::nullopt, std::string("acme")));
  // The test does not choose the line's id, so it learns it from the job's index.
  auto ids = zmembers(k({"logs", "by_job", "j1"}));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(zmembers(k({"logs", "all"})), ids);
  auto e = LogEntry::from_json(*get(k({"log", ids[0]})));
  ASSERT_TRUE(e);
  // The expected time is copied from the entry itself, so this equality proves nothing about it;
  // the two checks below do.
  EXPECT_EQ(*e, (LogEntry{ids[0], "j1", "t", "info", "hello", std::nullopt, e->logged_at, std::string("acme")}));
  EXPECT_GE(e->logged_at, before);
  EXPECT_EQ(zscore(k({"logs", "all"}), ids[0]), static_cast<double>(e->logged_at));
}

TEST_F(HistoryRecordsTest, ReadersSkipVanishedLinesAndFailOnUnreadableOnes) {
  put("a", "j", 100, std::nullopt);
  put("b", "j", 100, std::nullopt);
  // Only the document goes: both indexes still list "a", so the readers meet an id with nothing
  // behind it.
  cmd({"DEL", k({"log", "a"})});
  EXPECT_EQ(rs().get_task_logs("j", std::nullopt)->size(), 1u);
  EXPECT_EQ(rs().query_task_logs(std::nullopt, std::nullopt, 0, 10, std::nullopt)->size(), 1u);
  // This parses as JSON but has none of a line's fields, so the failure comes from decoding the
  // record.
  cmd({"SET", k({"log", "b"}), "{}"});
  EXPECT_EQ(rs().get_task_logs("j", std::nullopt).error().code(), ErrorCode::Json);
  // A line that cannot be decoded fails the filtered query too, rather than counting as one that
  // does not match.
  EXPECT_EQ(rs().query_task_logs(std::string("t"), std::nullopt, 0, 10, std::nullopt).error().code(), ErrorCode::Json);
}

TEST_F(HistoryRecordsTest, AFilteredQueryReadsPastOneBatchAndStopsAtItsLimit) {
  // 600 newer lines that the filter leaves, then three that it takes.
  for (int i = 0; i < 600; ++i) put("n" + std::to_string(1000 + i), "j", 5000 + i, std::nullopt);
  // At 10, 20 and 30 these are older than the 600 lines at 5000 to 5599, so a newest-first read
  // passes all of those before its first match.
  put("w1", "j", 10, std::nullopt, "warn");
  put("w2", "j", 20, std::nullopt, "warn");
  put("w3", "j", 30, std::nullopt, "warn");
  auto two = rs().query_task_logs(std::nullopt, std::string("warn"), 0, 2, std::nullopt);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "w3");
  EXPECT_EQ((*two)[1].id, "w2");
  // From 20 on, the lines at 20 and 30 match and the one at 10 does not; the limit of 100 plays no
  // part.
  EXPECT_EQ(rs().query_task_logs(std::nullopt, std::string("warn"), 20, 100, std::nullopt)->size(), 2u)
      << "since is inclusive";
  EXPECT_EQ(rs().query_task_logs(std::nullopt, std::nullopt, 0, 5, std::nullopt)->size(), 5u);
}

TEST_F(HistoryRecordsTest, APurgeTakesAnUnreadableLineOnlyWithoutANamespace) {
  put("ok", "j", 100, std::string("acme"));
  put("bad", "j", 100, std::nullopt);
  cmd({"SET", k({"log", "bad"}), "not json"});
  // The cutoff of 200 lies above both lines, so only the namespace decides: "ok" is taken, and
  // "bad" stays because its namespace cannot be read.
  EXPECT_EQ(*rs().purge_task_logs(200, std::string("acme")), 1u);
  EXPECT_TRUE(exists(k({"log", "bad"})));
  EXPECT_EQ(*rs().purge_task_logs(200, std::nullopt), 1u);
  EXPECT_FALSE(exists(k({"log", "bad"})));
  EXPECT_TRUE(zmembers(k({"logs", "all"})).empty());
  EXPECT_EQ(zmembers(k({"logs", "by_job", "j"})), std::vector<std::string>{"bad"}) << "its job cannot be read";
}

// Regression: the retention preview counted no task log line at all on
// Redis, while the purge it previews deleted them.
TEST_F(HistoryRecordsTest, ThePreviewCountsTheLinesThePurgeTakes) {
  // Past one batch of the time index, with another namespace's lines among them.
  for (int i = 0; i < 700; ++i)
    put("l" + std::to_string(i), "j", 100 + i, i % 7 ? std::nullopt : std::optional<std::string>("acme"));
  // The 700 lines above run from 100 to 799, under the cutoff of 1000; this one lies past it and
  // must never be counted.
  put("late", "j", 5000, std::nullopt);
  RetentionCutoffs cutoffs;
  cutoffs.task_logs = 1000;
  auto preview = rs().dry_run_retention(cutoffs, now_ms(), std::nullopt);
  ASSERT_TRUE(preview) << preview.error().message();
  // Every seventh line (0, 7, ... 693) belongs to acme, 100 of the 700, which leaves 600 without a
  // namespace.
  EXPECT_EQ(preview->task_logs, 600u);
  EXPECT_EQ(*rs().count_task_logs(1000, std::string("acme")), 100u);
  EXPECT_EQ(*rs().purge_task_logs(1000, std::nullopt), 600u);
  EXPECT_EQ(*rs().count_task_logs(1000, std::nullopt), 0u);
  // A purge without a namespace takes only lines that have none, so acme's are all still there.
  EXPECT_EQ(*rs().count_task_logs(1000, std::string("acme")), 100u);
}

TEST_F(HistoryRecordsTest, ReplayEntriesAreListedPerOriginalSkippingVanishedOnesAndFailingOnUnreadableOnes) {
  ASSERT_TRUE(rs().record_replay("o", "r1", std::vector<uint8_t>{1, 2, 255}, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(rs().record_replay("o", "r2", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto ids = cmd({"LRANGE", k({"replay", "by_original", "o"}), "0", "-1"}).elements;
  ASSERT_EQ(ids.size(), 2u);
  auto first = ReplayHistoryEntry::from_json(*get(k({"replay", ids[0].text})));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->replay_job_id, "r1");
  EXPECT_EQ(first->original_result, (std::vector<uint8_t>{1, 2, 255}));
  // Checks the stored text, since a round trip through `from_json` would not show that the bytes
  // are kept as an array of numbers.
  EXPECT_NE(get(k({"replay", ids[0].text}))->find(R"("original_result":[1,2,255])"), std::string::npos);

  // The list of the original still names this entry, so the listing has to step over it.
  cmd({"DEL", k({"replay", ids[1].text})});
  auto listed = rs().get_replay_history("o");
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().replay_job_id, "r1");
  cmd({"SET", k({"replay", ids[0].text}), "[]"});
  EXPECT_EQ(rs().get_replay_history("o").error().code(), ErrorCode::Json);
}

}  // namespace
}  // namespace orvane::storage::testing
