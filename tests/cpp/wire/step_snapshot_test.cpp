// Step snapshot layout, its decoding errors, and the failure kind of refusals.
#include "core/worker/step_snapshot.hpp"

#include <gtest/gtest.h>

namespace orvane::wire {
namespace {

// The layout is one JSON line describing the steps, a newline, then the result bytes joined in
// step order without separators. Decoding cuts them apart again by result_len, so entries and
// results must keep the same order.
TEST(StepSnapshotTest, EncodesEntriesThenResultsAndDecodesBack) {
  // The rows separate an empty result from none: "" is written as result_len 0, while the sleep
  // step's nullopt becomes null. Both add no bytes after the newline.
  std::vector<RecordedStep> steps = {
      {"job-1", 0, "a", StepKind::Run, "xyz", std::nullopt, 10},
      {"job-1", 1, "b", StepKind::Run, "", std::nullopt, 11},
      {"job-1", 2, "nap", StepKind::Sleep, std::nullopt, 5000, 12},
  };
  std::string bytes = encode_job_steps(steps);
  EXPECT_EQ(
      bytes,
      "[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":3,\"wake_at\":null,\"created_at\":10},"
      "{\"seq\":1,\"step_key\":\"b\",\"kind\":\"run\",\"result_len\":0,\"wake_at\":null,\"created_at\":11},"
      "{\"seq\":2,\"step_key\":\"nap\",\"kind\":\"sleep\",\"result_len\":null,\"wake_at\":5000,\"created_at\":12}]"
      "\nxyz");
  // The job id is not in the bytes, so the caller supplies it; another id here would break the
  // equality below.
  auto back = decode_step_snapshot("job-1", bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, steps);
  // The newline is written even without steps, because the decoder refuses a bare [].
  EXPECT_EQ(encode_job_steps({}), "[]\n");
  EXPECT_TRUE(decode_step_snapshot("j", "[]\n")->empty());
}

TEST(StepSnapshotTest, RefusesBadSnapshotsWholeWithExactTexts) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // Lengths must account for the bytes exactly: claiming 10 with 4 present is truncated, and
  // claiming 1 of 3 leaves 2 unclaimed.
  const Case cases[] = {
      {"", "the step snapshot for job J has no metadata line"},
      {"[]", "the step snapshot for job J has no metadata line"},
      {"[{\"seq\":0,\"step_key\":\"k\",\"kind\":\"run\",\"result_len\":10,\"created_at\":1}]\nabcd",
       "the step snapshot for job J is truncated at step k (4 of 10 bytes)"},
      {"[{\"seq\":0,\"step_key\":\"k\",\"kind\":\"run\",\"result_len\":1,\"created_at\":1}]\nabc",
       "the step snapshot for job J carries 2 byte(s) no step claims"},
      {"[{\"seq\":0,\"step_key\":\"k\",\"kind\":\"run\"}]\n",
       "the step snapshot for job J has an unreadable metadata line: missing field `created_at`"},
      {"[{\"seq\":0,\"seq\":1,\"step_key\":\"k\",\"kind\":\"run\",\"created_at\":1}]\n",
       "the step snapshot for job J has an unreadable metadata line: duplicate field `seq`"},
      {"{}\n", "the step snapshot for job J has an unreadable metadata line: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = decode_step_snapshot("J", c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An unknown key is skipped, and with result_len absent the step has no result instead of an
  // empty one.
  auto extra_key =
      decode_step_snapshot("J", "[{\"seq\":0,\"step_key\":\"k\",\"kind\":\"run\",\"created_at\":1,\"future\":[1]}]\n");
  ASSERT_TRUE(extra_key);
  EXPECT_FALSE((*extra_key)[0].result.has_value());
}

TEST(StepFailureKindTest, ClassifiesRefusingErrors) {
  struct Case {
    CoreError error;
    StepFailureKind kind;
  };
  // Constraint violations are permanent while a busy database is retryable. For CoreError::other
  // the text decides: the json error message is permanent, the other one retryable.
  const Case cases[] = {
      {CoreError::json("bad"), StepFailureKind::Permanent},
      {CoreError::task_not_registered("t"), StepFailureKind::Permanent},
      {CoreError::config("c"), StepFailureKind::Permanent},
      {CoreError::step_limit_exceeded("s", "n", 2, 1), StepFailureKind::Permanent},
      {CoreError::database("dup", DbErrorKind::UniqueViolation), StepFailureKind::Permanent},
      {CoreError::database("chk", DbErrorKind::CheckViolation), StepFailureKind::Permanent},
      {CoreError::database("rst", DbErrorKind::RestrictViolation), StepFailureKind::Permanent},
      {CoreError::database("busy", DbErrorKind::Busy), StepFailureKind::Retryable},
      {CoreError::claim_lost("j"), StepFailureKind::Superseded},
      {CoreError::other("json error: wrapped"), StepFailureKind::Permanent},
      {CoreError::other("anything else"), StepFailureKind::Retryable},
  };
  for (const auto& c : cases) EXPECT_EQ(step_failure_kind_for(c.error), c.kind) << c.error.message();
  // Pins the exact wording, which the kind check above does not cover.
  EXPECT_EQ(CoreError::claim_lost("j").message(), "execution claim lost for job j");
}

}  // namespace
}  // namespace orvane::wire
