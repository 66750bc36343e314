// Durable step rows on Redis: the hash layout a commit leaves, the parking
// of a sleep, the rows a load refuses, and a sleep that never overwrites a
// job document changed under it.
#include <fmt/format.h>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/step_doc.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// The helpers read and write one `job_steps` hash per job, so a test can check the raw fields and
// not just what `load_steps` decodes from them.
class StepRecordsTest : public RedisOpsTest {
 protected:
  // A `result` of nullopt is a step without a value; it is stored as JSON null.
  StepCommit run(const std::string& job, std::string key, int32_t seq, std::optional<std::string> result) const {
    return StepCommit{job, std::move(key), seq, StepKind::Run, std::move(result)};
  }
  std::string field(const std::string& job, const std::string& name) const {
    return text({"HGET", k({"job_steps", job}), name});
  }
};

TEST_F(StepRecordsTest, ACommitWritesItsRowKeyTotalNamespaceAndAnExpiryAWeekOn) {
  NewJob nj = job();
  nj.namespace_ = "acme";
  const Job j = enqueue_running(nj, "w1", 7);
  // Taken before the commits, so it bounds from below both the row's timestamp and the expiry.
  const int64_t before = now_ms();
  // The lease names the worker and the 7 that `enqueue_running` was given. The result's length is
  // explicit because its first byte is NUL, which would otherwise end the string at once.
  ASSERT_TRUE(st().commit_run(StepLease{"w1", 0, 7}, run(j.id, "a#0", 0, std::string("\x00\xff", 2)), StepLimits{},
                              std::string("acme")));
  // This commit passes no namespace, yet `__ns` must still read "acme" below.
  ASSERT_TRUE(st().commit_run(StepLease{"w1", 0, 7}, run(j.id, "b#0", 1, std::nullopt), StepLimits{}, std::nullopt));
  const std::string row = field(j.id, "0");
  // A row is a millisecond timestamp, a line feed, then the JSON. The offset found here also
  // serves the second row, since both timestamps have the same number of digits.
  const auto nl = row.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_GE(std::stoll(row.substr(0, nl)), before);
  // The bytes 00 FF split into the six-bit groups 0, 15 and 60, which are A, P and 8, plus one
  // pad.
  EXPECT_EQ(row.substr(nl + 1), R"({"step_key":"a#0","kind":"run","result":"AP8=","wake_at":null})");
  EXPECT_EQ(field(j.id, "1").substr(nl + 1), R"({"step_key":"b#0","kind":"run","result":null,"wake_at":null})");
  EXPECT_EQ(field(j.id, "k:a#0"), "0");
  EXPECT_EQ(field(j.id, "k:b#0"), "1");
  EXPECT_EQ(field(j.id, "__total"), "2");
  EXPECT_EQ(field(j.id, "__ns"), "acme");
  const int64_t expires = integer({"PEXPIRETIME", k({"job_steps", j.id})});
  // 604'800'000 ms is seven days of 86'400'000 ms.
  EXPECT_GE(expires, before + 604'800'000);
  EXPECT_LE(expires, now_ms() + 604'800'000);
  auto loaded = st().load_steps(j.id, std::string("acme"));
  ASSERT_TRUE(loaded && loaded->size() == 2);
  EXPECT_EQ((*loaded)[0].result, std::string("\x00\xff", 2));
}

TEST_F(StepRecordsTest, ASleepParksTheJobUnderEveryIndexAndMovesTheExpiryPastItsDeadline) {
  NewJob nj = job("mail");
  nj.priority = 5;
  const Job j = enqueue_running(nj, "w1", 7);
  // Thirty days lie well past the usual week, so an expiry left unmoved would drop the rows before
  // the job wakes. The LL matters: 2'592'000'000 overflows a 32-bit int.
  const int64_t wake = now_ms() + 30 * 86'400'000LL;
  auto slept = st().commit_sleep(StepLease{"w1", 0, 7}, StepCommit{j.id, "nap#0", 0, StepKind::Sleep, std::nullopt},
                                 wake, StepLimits{}, std::nullopt);
  ASSERT_TRUE(slept) << slept.error().message();
  EXPECT_EQ(*slept, (SleepCommit{false, wake}));
  EXPECT_EQ(members(k({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  EXPECT_TRUE(members(k({"jobs", "status", "1"})).empty());
  // 995 is 1000 less the priority of 5, so a higher priority sorts first, and the wake time, below
  // 10^13, only orders jobs of equal priority. The sum exceeds 2^53, where doubles are two apart,
  // so the expected value is cast to round alike.
  EXPECT_EQ(zscore(k({"queue", "mail", "pending"}), j.id), static_cast<double>(995 * 10'000'000'000'000LL + wake));
  EXPECT_FALSE(exists(k({"exec_claim", j.id})));
  EXPECT_EQ(zscore(k({"exec_claims", "by_time"}), j.id), std::nullopt);
  EXPECT_EQ(field(j.id, "__wake"), std::to_string(wake));
  EXPECT_GE(integer({"PEXPIRETIME", k({"job_steps", j.id})}), wake + 604'800'000);
  auto parked = st().get_job(j.id, std::nullopt);
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ((*parked)->status, JobStatus::Pending);
  EXPECT_EQ((*parked)->scheduled_at, wake);
}

TEST_F(StepRecordsTest, ASleepWhoseJobChangedAfterItsReadIsRetriedAndKeepsTheChange) {
  const Job j = enqueue_running(job(), "w1", 7);
  // A cancel request lands between every read and every script: the sleep
  // gives up rather than write back the document it read.
  const RedisStorage other = open_other();
  // No flag limits this hook to one firing, so each script meets a changed document and the
  // retries run out. The appended space changes the bytes but leaves valid JSON. It goes through
  // the other handle's pool, which has no hook.
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what.starts_with("EVALSHA")) {
      auto c = other.pool().get();
      if (c) (void)c->command({"APPEND", k({"job", j.id}), " "});
    }
    return std::nullopt;
  });
  auto slept = st().commit_sleep(StepLease{"w1", 0, 7}, StepCommit{j.id, "nap#0", 0, StepKind::Sleep, std::nullopt},
                                 now_ms(), StepLimits{}, std::nullopt);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), fmt::format("sleep for job {} could not settle on a deadline", j.id));
  // The hook refers to the locals `j` and `other`, so it is removed while they still exist.
  rs().pool().set_fault_hook(nullptr);
  EXPECT_TRUE(st().load_steps(j.id, std::nullopt)->empty());
  auto kept = st().get_job(j.id, std::nullopt);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, JobStatus::Running);
}

TEST_F(StepRecordsTest, LoadsRefuseMalformedRowsAndSkipAnotherNamespacesHash) {
  const std::string hash = k({"job_steps", "j"});
  // The row has no `wake_at` and still loads, while the field `x`, which is no sequence number, is
  // passed over.
  cmd({"HSET", hash, "__ns", "", "0", "5\n{\"step_key\":\"a\",\"kind\":\"Sleep\",\"result\":null}", "x", "y"});
  auto plain = st().load_steps("j", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].kind, StepKind::Run) << "only the exact word is a sleep";
  EXPECT_EQ((*plain)[0].created_at, 5);
  EXPECT_TRUE(st().load_steps("j", std::string("acme"))->empty()) << "the rows of a job without a namespace";

  // Each row replaces field 1 beside the good row 0, so one bad row fails the whole load. The
  // timestamp is judged before the body: `{}` lacks fields too, but the timestamp error is the one
  // reported.
  const struct {
    const char* row;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"no line feed", ErrorCode::Serialization, "serialization error: malformed step row for job j at 1"},
      {"x5\n{}", ErrorCode::Serialization, "serialization error: malformed step timestamp for job j at 1"},
      {"\n{}", ErrorCode::Serialization, "serialization error: malformed step timestamp for job j at 1"},
      {"5\n{\"step_key\":\"a\",\"kind\":\"run\"}", ErrorCode::Json, "json error: missing field `result`"},
      {"5\n{\"step_key\":\"a\",\"kind\":\"run\",\"result\":\"AP8\"}", ErrorCode::Json, "json error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    cmd({"HSET", hash, "1", c.row});
    auto r = st().load_steps("j", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST_F(StepRecordsTest, Base64IsStandardPaddedAndOnlyCanonicalTextDecodes) {
  // Lengths 0 to 6 cover each padding case: none, one and two pads.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = redis_backend::base64_encode(bytes);
    EXPECT_EQ(redis_backend::base64_decode(encoded), std::string(bytes)) << encoded;
  }
  EXPECT_EQ(redis_backend::base64_encode("foobar"), "Zm9vYmFy");
  // FB FF gives the groups 62, 63 and 60, reaching the two characters in which the standard
  // alphabet differs from the URL-safe one.
  EXPECT_EQ(redis_backend::base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  // "Zh==" would yield "f" just as "Zg==" does, but its unused low bits are not zero. The others
  // lack padding, misplace or overdo it, or use a URL-safe character.
  for (std::string_view bad : {"Zg", "Zh==", "Zm9=v", "Zm-v", "====", "Zm9vY==="})
    EXPECT_EQ(redis_backend::base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvane::storage::testing
