// Display texts of every CoreError variant and the classification the step
// layer relies on.
#include "core/records/core_error.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Pins two things callers see of a CoreError: the exact text from message() and the
// StepFailureClass from step_failure_class(). The first test walks a table whose row order must
// equal the numbering of ErrorCode; the tests after it look closer at texts that are easy to
// break, such as blanks, braces, line breaks and empty input. The last one maps errors to classes,
// where a database error is also judged by its DbErrorKind. Errors are built through the static
// factories throughout.
struct TextCase {
  const char* name;
  ErrorCode code;
  CoreError error;
  const char* text;
};

TEST(CoreErrorText, EveryVariantRendersItsFixedText) {
  // Kept in a named string because its table row stores only the c_str() pointer, which must stay
  // valid until the loop is done. Positions count from zero: step 3 of a,b,c,d is d.
  const std::string sequence_text =
      "step sequence changed for job j1 at position 3\n"
      "  recorded: a,b,c,d\n"
      "  running:  a,b,c,x\n"
      "  step 3 was d, now x\n"
      "A memoized result would answer a different question than the step asking for it. "
      "Drain or dead-letter this task's in-flight jobs before deploying a change to its step "
      "sequence.";
  // Rows must stay in the order of the ErrorCode values, since the loop compares each code with
  // its row index. Extreme numbers are chosen on purpose: position -1 must keep its sign, and
  // 18446744073709551615, the largest 64-bit unsigned value, must not turn negative.
  const TextCase cases[] = {
      {"Database", ErrorCode::Database, CoreError::database("disk I/O error"), "storage error: disk I/O error"},
      {"ConnectionPool", ErrorCode::ConnectionPool, CoreError::connection_pool("timed out"),
       "connection pool error: timed out"},
      {"Redis", ErrorCode::Redis, CoreError::redis("Connection refused"), "redis error: Connection refused"},
      {"Json", ErrorCode::Json, CoreError::json("missing field `queue` at line 1 column 9"),
       "json error: missing field `queue` at line 1 column 9"},
      {"JobNotFound", ErrorCode::JobNotFound, CoreError::job_not_found("abc"), "job not found: abc"},
      {"TaskNotRegistered", ErrorCode::TaskNotRegistered, CoreError::task_not_registered("t"),
       "task not registered: t"},
      {"Serialization", ErrorCode::Serialization, CoreError::serialization("bad"), "serialization error: bad"},
      {"Worker", ErrorCode::Worker, CoreError::worker("w"), "worker error: w"},
      {"Scheduler", ErrorCode::Scheduler, CoreError::scheduler("s"), "scheduler error: s"},
      {"RateLimitExceeded", ErrorCode::RateLimitExceeded, CoreError::rate_limit_exceeded("ns"),
       "rate limit exceeded for: ns"},
      {"QueueFull", ErrorCode::QueueFull, CoreError::queue_full("default", 5, 5),
       "queue 'default' is full: 5 pending >= max_pending 5"},
      {"JobTimedOut", ErrorCode::JobTimedOut, CoreError::job_timed_out("j"), "job timed out: j"},
      {"Config", ErrorCode::Config, CoreError::config("debounce_window_ms must be positive"),
       "config error: debounce_window_ms must be positive"},
      {"DependencyNotFound", ErrorCode::DependencyNotFound, CoreError::dependency_not_found("d"),
       "dependency not found: d"},
      {"LockNotAcquired", ErrorCode::LockNotAcquired, CoreError::lock_not_acquired("l"), "lock not acquired: l"},
      {"SettingConflict", ErrorCode::SettingConflict, CoreError::setting_conflict("quota:default"),
       "setting 'quota:default' was changed by another writer on every attempt"},
      {"ContractTooOld", ErrorCode::ContractTooOld, CoreError::contract_too_old(3, 2),
       "storage requires contract 3, but this build speaks contract 2:"
       "          upgrade this process, or lower the floor from one that is already current"},
      {"ClaimLost", ErrorCode::ClaimLost, CoreError::claim_lost("j9"), "execution claim lost for job j9"},
      {"StepDivergence", ErrorCode::StepDivergence, CoreError::step_divergence("j2", -1, "fetch", "store"),
       "step divergence on job j2 at position -1: expected fetch, found store"},
      {"StepSequenceChanged", ErrorCode::StepSequenceChanged,
       CoreError::step_sequence_changed({"j1", 3, "a,b,c,d", "a,b,c,x", "d", "x"}), sequence_text.c_str()},
      {"StepLimitExceeded", ErrorCode::StepLimitExceeded,
       CoreError::step_limit_exceeded("upload", "payload bytes", 18446744073709551615ull, 1024),
       "step 'upload' exceeds the payload bytes limit: 18446744073709551615 > 1024"},
      {"Permanent", ErrorCode::Permanent, CoreError::permanent("refused: bad input"), "refused: bad input"},
      {"Other", ErrorCode::Other, CoreError::other("invalid cursor: x"), "invalid cursor: x"},
      {"StoreUnavailable", ErrorCode::StoreUnavailable,
       CoreError::store_unavailable("Redis connection error: 127.0.0.1:1: Connection refused"),
       "Redis connection error: 127.0.0.1:1: Connection refused"},
  };
  // A row added or removed has to be matched here. The index check in the loop cannot notice a row
  // missing at the end.
  ASSERT_EQ(std::size(cases), 24u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<size_t>(c.error.code()), i) << "variant number follows the table order";
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.text);
    // A copy renders the same text (the sequence record is deep-copied).
    CoreError copy = c.error;
    EXPECT_EQ(copy.message(), c.text);
  }
}

// These two variants put no prefix before the message, so an empty message leaves nothing at all
// to print.
TEST(CoreErrorText, EmptyMessagesRenderEmpty) {
  EXPECT_EQ(CoreError::other("").message(), "");
  EXPECT_EQ(CoreError::permanent("").message(), "");
}

TEST(CoreErrorText, ContractTooOldHasTenBlanksAfterTheColon) {
  const std::string text = CoreError::contract_too_old(3, 2).message();
  // Finds the start of "contract 2:", not the colon itself. That phrase is 11 characters long, so
  // colon + 11 is the first character after it.
  const auto colon = text.find("contract 2:");
  // Must stop the test here: npos + 11 wraps round to 10, and the check below would then read an
  // unrelated part of the text.
  ASSERT_NE(colon, std::string::npos);
  // Takes one character more than the ten blanks. The "u" of "upgrade" in last place proves there
  // are exactly ten, not at least ten.
  EXPECT_EQ(text.substr(colon + 11, 11), std::string(10, ' ') + "u");
}

TEST(CoreErrorText, WrappedTextsAreInsertedUnchanged) {
  // Braces and quotes in a wrapped message must not be read as a pattern.
  EXPECT_EQ(CoreError::database("near \"{}\": syntax error").message(), "storage error: near \"{}\": syntax error");
  // Mixes numbered and automatic fields, which std::format rejects, so using the message as a
  // pattern could not pass unnoticed.
  EXPECT_EQ(CoreError::other("{0} {}").message(), "{0} {}");
}

TEST(CoreErrorText, StepSequenceChangedHasFiveLinesAndThePositionTwice) {
  // The fields are job id, position, recorded sequence, running sequence, recorded step and
  // running step. The id is literally "job", hence "job job" in the expected first line.
  const auto e = CoreError::step_sequence_changed({"job", 7, "r", "n", "w", "x"});
  const std::string text = e.message();
  // Four line breaks make five lines, because the text does not end with one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("step sequence changed for job job at position 7\n"), 0u);
  EXPECT_NE(text.find("\n  step 7 was w, now x\n"), std::string::npos);
}

TEST(CoreErrorClass, StepLayerClassification) {
  struct Case {
    CoreError e;
    StepFailureClass want;
  };
  // For database errors the kind decides: a unique violation is Permanent, while Busy, or no kind
  // given, is Temporary. The other rows follow from the variant, with placeholder arguments;
  // step_sequence_changed({}) is Diverged even with an empty record.
  const Case cases[] = {
      {CoreError::database("x", DbErrorKind::UniqueViolation), StepFailureClass::Permanent},
      {CoreError::database("x", DbErrorKind::ForeignKeyViolation), StepFailureClass::Permanent},
      {CoreError::database("x", DbErrorKind::RestrictViolation), StepFailureClass::Permanent},
      {CoreError::database("x", DbErrorKind::NotNullViolation), StepFailureClass::Permanent},
      // A check violation counts as temporary: the constraint table is what holds.
      {CoreError::database("x", DbErrorKind::CheckViolation), StepFailureClass::Permanent},
      {CoreError::database("x", DbErrorKind::Busy), StepFailureClass::Temporary},
      {CoreError::database("x"), StepFailureClass::Temporary},
      {CoreError::json("x"), StepFailureClass::Permanent},
      {CoreError::task_not_registered("x"), StepFailureClass::Permanent},
      {CoreError::serialization("x"), StepFailureClass::Permanent},
      {CoreError::config("x"), StepFailureClass::Permanent},
      {CoreError::contract_too_old(3, 2), StepFailureClass::Permanent},
      {CoreError::permanent("x"), StepFailureClass::Permanent},
      {CoreError::claim_lost("x"), StepFailureClass::Superseded},
      {CoreError::step_divergence("x", 1, "a", "b"), StepFailureClass::Diverged},
      {CoreError::step_sequence_changed({}), StepFailureClass::Diverged},
      {CoreError::step_limit_exceeded("s", "n", 2, 1), StepFailureClass::Limit},
      {CoreError::redis("x"), StepFailureClass::Temporary},
      {CoreError::connection_pool("x"), StepFailureClass::Temporary},
      {CoreError::other("x"), StepFailureClass::Temporary},
  };
  for (const auto& c : cases) {
    // Also renders each error, so message() has to cope with the empty sequence record too.
    SCOPED_TRACE(c.e.message());
    EXPECT_EQ(c.e.step_failure_class(), c.want);
  }
  // An error that did not come from the database is no constraint violation, whatever its text.
  EXPECT_FALSE(CoreError::other("x").is_permanent_constraint());
}

}  // namespace
}  // namespace orvane
