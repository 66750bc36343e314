// The step sequence: numbering, replay, divergence, the pending slot, sleeps
// and the windows of the sequence-changed display.
#include "core/step/sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::step {
namespace {

// Builds a finished run step of job "j". It has a result and no wake time.
StepRecord run_rec(int32_t seq, std::string key, std::string result = "r") {
  return StepRecord{"j", seq, std::move(key), StepKind::Run, std::move(result), std::nullopt, 1};
}
// Builds a sleep step, which has no result. An empty `wake_at` gives the malformed record that the
// divergence case needs.
StepRecord sleep_rec(int32_t seq, std::string key, std::optional<int64_t> wake_at) {
  return StepRecord{"j", seq, std::move(key), StepKind::Sleep, std::nullopt, wake_at, 1};
}

StepSequence make(std::vector<StepRecord> recs) {
  auto s = StepSequence::create("j", std::move(recs));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Begins a step that must be new. If a recorded result came back instead, std::get would throw and
// fail the test. The step stays pending until commit() is called, and no other step can begin
// before that.
PendingStep begin_new(StepSequence& s, std::string_view name, std::optional<std::string> key = std::nullopt) {
  auto out = s.begin_run(name, key);
  EXPECT_TRUE(out) << out.error().message();
  return std::get<PendingStep>(*out);
}

// Committing takes two calls: check_commit accepts the token and frees the pending slot, then
// count_commit records the commit. The assertion returns only from this helper, so the calling
// test runs on after a failure.
void commit(StepSequence& s, const PendingStep& t) {
  ASSERT_TRUE(s.check_commit(t));
  s.count_commit(1);
}

// The sequences are 0, 1, 3. Index 2 should hold 2 but holds 3, and create refuses the whole list.
TEST(StepSequenceTest, RefusesAHoleInTheRecordedPositions) {
  auto s = StepSequence::create("j", {run_rec(0, "a#0"), run_rec(1, "b#0"), run_rec(3, "c#0")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "config error: job j has a hole in its step sequence: position 2 holds seq 3");
}

// Two counters are at work: the number after '#' counts per name, while the position counts across
// names. So the first "b" is b#0 but takes position 2, after a#0 and a#1.
TEST(StepSequenceTest, AFirstAttemptNumbersEachNameAndTakesTheNextPositions) {
  StepSequence s = make({});
  auto a0 = begin_new(s, "a");
  EXPECT_EQ(a0, (PendingStep{"a#0", 0, StepKind::Run}));
  commit(s, a0);
  auto a1 = begin_new(s, "a");
  EXPECT_EQ(a1, (PendingStep{"a#1", 1, StepKind::Run}));
  commit(s, a1);
  EXPECT_EQ(begin_new(s, "b"), (PendingStep{"b#0", 2, StepKind::Run}));
  EXPECT_FALSE(s.unrun_steps_warning());
}

// Replayed steps need no commit, which is why three begin_run calls can follow each other. The
// empty result of b#0 still counts as recorded. After the three records, "c" is new at position 3.
TEST(StepSequenceTest, ARetryReplaysRecordedResultsInOrder) {
  StepSequence s = make({run_rec(0, "a#0", "x"), run_rec(1, "b#0", ""), run_rec(2, "a#1", "z")});
  for (auto [name, key, result] : {std::tuple{"a", "a#0", "x"}, {"b", "b#0", ""}, {"a", "a#1", "z"}}) {
    auto out = s.begin_run(name, std::nullopt);
    ASSERT_TRUE(out);
    auto& m = std::get<Memoized>(*out);
    EXPECT_EQ(m.step_key, key);
    EXPECT_EQ(m.result, result);
  }
  EXPECT_EQ(begin_new(s, "c"), (PendingStep{"c#0", 3, StepKind::Run}));
  EXPECT_FALSE(s.unrun_steps_warning());
}

// Numbered steps are compared by position: "a" matches position 0, then new#0 meets the recorded
// b#0 at position 1. The message is compared in full because it tells the operator what changed
// and what to do.
TEST(StepSequenceTest, AnInsertedNumberedStepIsASequenceChange) {
  StepSequence s = make({run_rec(0, "a#0"), run_rec(1, "b#0")});
  ASSERT_TRUE(s.begin_run("a", std::nullopt));
  auto out = s.begin_run("new", std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::StepSequenceChanged);
  EXPECT_EQ(out.error().message(),
            "step sequence changed for job j at position 1\n"
            "  recorded: a#0, b#0\n"
            "  running:  a#0, new#0\n"
            "  step 1 was 'b#0', now 'new#0'\n"
            "A memoized result would answer a different question than the step asking for it. Drain or dead-letter "
            "this task's in-flight jobs before deploying a change to its step sequence.");
}

// The key a#0 is the same on both sides, so the key alone would not explain the refusal. Both
// descriptions add the kind for that reason.
TEST(StepSequenceTest, AKindChangeNamesBothKinds) {
  StepSequence s = make({sleep_rec(0, "a#0", 10)});
  auto out = s.begin_run("a", std::nullopt);
  ASSERT_FALSE(out);
  const auto* info = out.error().sequence_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->was, "'a#0' as a sleep step");
  EXPECT_EQ(info->now, "'a#0' as a run step");
}

// The keyed step is asked for first although it was recorded at position 1, so it is found by key.
// "a" then takes position 0, and "b" passes over the used position 1 to reach position 2.
TEST(StepSequenceTest, AKeyedStepReplaysWhereverItWasRecordedAndNumberedStepsSkipIt) {
  StepSequence s = make({run_rec(0, "a#0", "1"), run_rec(1, "k:x", "2"), run_rec(2, "b#0", "3")});
  auto keyed = s.begin_run("k", std::string("x"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(std::get<Memoized>(*keyed).result, "2");
  EXPECT_EQ(std::get<Memoized>(*s.begin_run("a", std::nullopt)).result, "1");
  EXPECT_EQ(std::get<Memoized>(*s.begin_run("b", std::nullopt)).result, "3");
}

// An unknown key is not compared with the record at the current position, so there is no sequence
// change. The step goes after the two records, at position 2, and the records left unused appear
// only in a warning.
TEST(StepSequenceTest, AnUnrecordedKeyedStepIsNewAndTheSkippedRecordsAreWarnedAbout) {
  StepSequence s = make({run_rec(0, "a#0"), run_rec(1, "b#0")});
  EXPECT_EQ(begin_new(s, "k", std::string("q")), (PendingStep{"k:q", 2, StepKind::Run}));
  EXPECT_EQ(s.unrun_steps_warning(),
            "job j has 2 recorded step(s) its code no longer runs: [a#0, b#0]. Recorded: [a#0, b#0]; this attempt "
            "ran: [k:q].");
}

// A numbered name may repeat because each use gets a new number, but a key may be used once per
// attempt.
TEST(StepSequenceTest, OneStepAtATimeAndEachKeyOnce) {
  StepSequence s = make({});
  auto a = begin_new(s, "a");
  auto second = s.begin_run("b", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "config error: step 'b#0' of job j started while step 'a#0' is still uncommitted");
  // This commit also shows that the refused "b" left step a#0 pending and did not take its slot.
  commit(s, a);
  commit(s, begin_new(s, "k", std::string("x")));
  auto twice = s.begin_run("k", std::string("x"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "config error: step key 'k:x' was used twice in one attempt of job j; give each keyed step a key of its "
            "own");
}

TEST(StepSequenceTest, ACommitOutOfTurnKeepsThePendingStep) {
  StepSequence s = make({});
  auto a = begin_new(s, "a");
  PendingStep wrong = a;
  // Only the position differs, so the token is refused on that alone. The real step stays pending
  // and can still be committed, once; the second commit finds the slot empty.
  wrong.position = 7;
  auto st = s.check_commit(wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config error: step 'a#0' of job j was committed out of turn");
  EXPECT_TRUE(s.is_pending(a));
  EXPECT_TRUE(s.check_commit(a));
  EXPECT_FALSE(s.check_commit(a));  // committed twice
}

TEST(StepSequenceTest, ARecordedSleepElapsesOrIsRearmedAtItsPosition) {
  {
    // The deadline is inclusive: wake time 100 at now 100 has elapsed. A sleep without a name gets
    // the key "sleep#0".
    StepSequence s = make({sleep_rec(0, "sleep#0", 100)});
    auto out = s.begin_sleep(std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(out);
    auto& e = std::get<SleepElapsed>(*out);
    EXPECT_EQ(e.step_key, "sleep#0");
    EXPECT_EQ(e.wake_at, 100);
  }
  {
    // At 99 the sleep still has time to run, so it becomes pending again under its recorded
    // position 0 rather than as a new step.
    StepSequence s = make({sleep_rec(0, "nap#0", 100)});
    auto out = s.begin_sleep(std::string("nap"), std::nullopt, 99);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<SleepRearmed>(*out).token, (PendingStep{"nap#0", 0, StepKind::Sleep}));
    EXPECT_TRUE(s.is_pending(PendingStep{"nap#0", 0, StepKind::Sleep}));
  }
  {
    // A recorded sleep without a wake time can be neither elapsed nor rearmed, so it is reported
    // as a divergence.
    StepSequence s = make({sleep_rec(0, "nap#0", std::nullopt)});
    auto out = s.begin_sleep(std::string("nap"), std::nullopt, 99);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::StepDivergence);
  }
}

// With 20 keys and position 10 the window is k5 to k15: five keys each side of k10, with 5 left
// out before and 4 after. At the ends, positions 0 and 19, only one side is filled and the count
// for the other side is dropped.
TEST(StepSequenceTest, WindowsShowFiveKeysEachSideWithCounts) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(i));
  EXPECT_EQ(sequence::render_window(keys, 10),
            "\u2026(5 earlier), k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, \u2026(4 more)");
  EXPECT_EQ(sequence::render_window(keys, 0), "k0, k1, k2, k3, k4, k5, \u2026(14 more)");
  EXPECT_EQ(sequence::render_window(keys, 19), "\u2026(14 earlier), k14, k15, k16, k17, k18, k19");
  EXPECT_EQ(sequence::render_window({}, 0), "(none)");
}

}  // namespace
}  // namespace orvane::step
