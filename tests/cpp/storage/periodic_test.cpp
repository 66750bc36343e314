// Periodic tasks: declarations that keep an operator's choices, identity by
// namespace and name, the due listing, pausing, removal, the schedule's
// compare-and-set, and first declarations that race.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using OptNs = std::optional<std::string>;

// Builds a declaration that differs only where a test needs it to; the task name, args and queue
// are fixed. `kwargs` stays unset because register_periodic refuses a declaration that carries it.
// The default next run of 1000 is a small fixed number, so tests can pass their own times instead
// of reading the clock.
NewPeriodic declaration(std::string name, std::string cron = "0 0 3 * * * *", OptNs ns = std::nullopt,
                        std::optional<std::string> zone = std::nullopt, int64_t next_run = 1000) {
  NewPeriodic p;
  p.name = std::move(name);
  p.task_name = "task";
  p.cron_expr = std::move(cron);
  p.args = std::vector<uint8_t>{1, 2};
  p.queue = "q";
  p.next_run = next_run;
  p.timezone = std::move(zone);
  p.namespace_ = std::move(ns);
  return p;
}

class PeriodicTest : public StorageTest {
 protected:
  // ASSERT_TRUE needs a void function and returns from this helper only, so a test goes on after a
  // failed declaration with the failure recorded.
  void declare(const NewPeriodic& p) const {
    auto st_ = st().register_periodic(p);
    ASSERT_TRUE(st_) << st_.error().message();
  }
  // Without a namespace this lists only the tasks that have none, not those of all namespaces. A
  // failed call is recorded and yields an empty list, so callers can go on.
  std::vector<PeriodicEntry> listed(const OptNs& ns = std::nullopt) const {
    auto out = st().list_periodic(ns);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<PeriodicEntry>{};
  }
  // Expects exactly one task in the group. With none it returns a default entry, because front()
  // on an empty vector is undefined behaviour.
  PeriodicEntry only(const OptNs& ns = std::nullopt) const {
    auto all = listed(ns);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? PeriodicEntry{} : all.front();
  }
  // Gives each due task as name@namespace, with "-" for none: "b" in "ns" becomes "b@ns". Unlike
  // listed(), a call without a namespace spans all of them, so the suffix tells equal names apart.
  // Sorting keeps the expectations independent of the order the store returns.
  std::vector<std::string> due_names(int64_t now, const OptNs& ns) const {
    auto due = st().due_periodic_tasks(now, ns);
    EXPECT_TRUE(due) << due.error().message();
    std::vector<std::string> names;
    if (due)
      for (const PeriodicEntry& e : *due) names.push_back(e.name + "@" + e.namespace_.value_or("-"));
    std::sort(names.begin(), names.end());
    return names;
  }
  // The tasks stored in these namespaces.
  size_t stored_count(const std::vector<OptNs>& namespaces) const {
    size_t n = 0;
    // Each group is listed by itself and added up, since no single listing covers tasks with and
    // without a namespace.
    for (const OptNs& ns : namespaces) n += listed(ns).size();
    return n;
  }
};

// The SQL declaration's answer to a lost insert race (Redis declares under
// WATCH, where no insert can race).
class PeriodicInsertRaceTest : public PeriodicTest {};

TEST_P(PeriodicTest, AFirstDeclarationIsStoredEnabledWithItsNextRunAndNoLastRun) {
  declare(declaration("nightly", "0 0 3 * * * *", "billing", "Europe/Paris", 1234));
  PeriodicEntry e = only("billing");
  EXPECT_EQ(e.name, "nightly");
  EXPECT_EQ(e.task_name, "task");
  EXPECT_EQ(e.cron_expr, "0 0 3 * * * *");
  EXPECT_EQ(e.args, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(e.kwargs);
  EXPECT_EQ(e.queue, "q");
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.last_run);
  EXPECT_EQ(e.next_run, 1234);
  EXPECT_EQ(e.timezone, "Europe/Paris");
  EXPECT_EQ(e.namespace_, "billing");

  NewPeriodic bare = declaration("bare");
  // The helper always sets args, so they are removed here to check that absent args come back
  // absent and not as an empty vector.
  bare.args.reset();
  declare(bare);
  EXPECT_FALSE(only().args);
  EXPECT_FALSE(only().timezone);
}

// Declaring again never undoes a pause nor forgets the last run; the next run
// moves only when the schedule itself (expression, or zone with none as a
// value of its own) changed.
TEST_P(PeriodicTest, DeclaringAgainKeepsPauseAndLastRunAndMovesTheNextRunOnlyForANewSchedule) {
  // One pair of declarations: the schedule first stored, the schedule declared again, and whether
  // the stored next run must move to the new declaration's value.
  struct Case {
    const char* what;
    const char* cron;
    std::optional<std::string> zone;
    const char* cron_again;
    std::optional<std::string> zone_again;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"same expression, no zone", "0 0 3 * * * *", std::nullopt, "0 0 3 * * * *", std::nullopt, false},
      {"same expression and zone", "0 0 3 * * * *", "Europe/Paris", "0 0 3 * * * *", "Europe/Paris", false},
      {"new expression", "0 0 3 * * * *", std::nullopt, "0 0 4 * * * *", std::nullopt, true},
      {"no zone to UTC", "0 0 3 * * * *", std::nullopt, "0 0 3 * * * *", "UTC", true},
      {"Paris to no zone", "0 0 3 * * * *", "Europe/Paris", "0 0 3 * * * *", std::nullopt, true},
      {"Paris to New York", "0 0 3 * * * *", "Europe/Paris", "0 0 3 * * * *", "America/New_York", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reuses the name "nightly"; without a new store, its first declaration would be a
    // repeat of the previous case's task.
    fresh_store();
    declare(declaration("nightly", c.cron, std::nullopt, c.zone, 1000));
    ASSERT_TRUE(*st().set_periodic_enabled("nightly", false, std::nullopt));
    // The fourth argument must match the stored next run, here the 1000 just declared. The call
    // leaves 900 as the last run and 1500 as the next, even though the task is paused.
    ASSERT_TRUE(*st().advance_periodic("nightly", 900, 1500, 1000, std::nullopt));

    // The three next runs differ on purpose: 1000 was declared first, 1500 came from the advance
    // and 9000 is declared now, so the value read back tells which one survived.
    NewPeriodic again = declaration("nightly", c.cron_again, std::nullopt, c.zone_again, 9000);
    again.task_name = "other_task";
    again.args = std::vector<uint8_t>{9};
    again.queue = "q2";
    declare(again);
    PeriodicEntry e = only();
    EXPECT_FALSE(e.enabled);
    EXPECT_EQ(e.last_run, 900);
    // An unchanged schedule keeps the advanced 1500; going from no zone to UTC counts as a change
    // and gives 9000.
    EXPECT_EQ(e.next_run, c.moves ? 9000 : 1500);
    // Task name, args and queue follow the latest declaration in all cases, whether or not the
    // schedule changed.
    EXPECT_EQ(e.task_name, "other_task");
    EXPECT_EQ(e.args, (std::vector<uint8_t>{9}));
    EXPECT_EQ(e.queue, "q2");
    EXPECT_EQ(e.cron_expr, c.cron_again);
    EXPECT_EQ(e.timezone, c.zone_again);
  }
}

TEST_P(PeriodicTest, ATaskIsItsNameWithinItsNamespaceAndTheNamespacelessAreAGroupOfTheirOwn) {
  declare(declaration("nightly", "0 0 3 * * * *", std::nullopt));
  // An empty namespace is a value of its own, distinct from having none, so this adds a second row
  // instead of updating the first.
  declare(declaration("nightly", "0 0 3 * * * *", std::string("")));
  declare(declaration("nightly", "0 0 3 * * * *", std::string("a")));
  EXPECT_EQ(stored_count({std::nullopt, std::string(""), std::string("a")}), 3u);
  EXPECT_FALSE(only().namespace_);
  EXPECT_EQ(only(std::string("")).namespace_, "");
  EXPECT_EQ(only(std::string("a")).namespace_, "a");

  EXPECT_TRUE(*st().delete_periodic("nightly", std::string("a")));
  // The delete answers whether it removed something. A repeat finds nothing in "a" and must not
  // fall through to the same name in the other two groups.
  EXPECT_FALSE(*st().delete_periodic("nightly", std::string("a")));
  EXPECT_TRUE(listed(std::string("a")).empty());
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed(std::string("")).size(), 1u);
}

TEST_P(PeriodicTest, ADeclarationWithKwargsIsRefusedAndWritesNothing) {
  NewPeriodic p = declaration("nightly");
  p.kwargs = std::vector<uint8_t>{1};
  auto out = st().register_periodic(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Config);
  EXPECT_EQ(out.error().message(),
            "config error: periodic task 'nightly': kwargs is reserved; fold keyword arguments into args");
  EXPECT_EQ(stored_count({std::nullopt}), 0u);
}

TEST_P(PeriodicTest, DueTasksAreTheEnabledOnesAtOrBeforeNowAndWithoutANamespaceSpanEveryNamespace) {
  declare(declaration("a", "0 0 3 * * * *", std::nullopt, std::nullopt, 100));
  declare(declaration("b", "0 0 3 * * * *", std::string("ns"), std::nullopt, 100));
  declare(declaration("later", "0 0 3 * * * *", std::nullopt, std::nullopt, 101));
  declare(declaration("paused", "0 0 3 * * * *", std::nullopt, std::nullopt, 50));
  ASSERT_TRUE(*st().set_periodic_enabled("paused", false, std::nullopt));

  // The bound is inclusive: at 99 nothing is due, at 100 "a" and "b" are, and "later" joins at
  // 101. "paused" has a next run of 50 and would show up in each call but the pause keeps it out.
  EXPECT_EQ(due_names(99, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(due_names(100, std::nullopt), (std::vector<std::string>{"a@-", "b@ns"}));
  EXPECT_EQ(due_names(100, std::string("ns")), std::vector<std::string>{"b@ns"});
  EXPECT_EQ(due_names(101, std::nullopt), (std::vector<std::string>{"a@-", "b@ns", "later@-"}));
  // The listing of the namespaceless shows the paused task all the same.
  EXPECT_EQ(listed().size(), 3u);

  ASSERT_TRUE(*st().set_periodic_enabled("paused", true, std::nullopt));
  // Resuming leaves the next run of 50 in place, so the task is due at once.
  EXPECT_EQ(due_names(100, std::nullopt), (std::vector<std::string>{"a@-", "b@ns", "paused@-"}));
}

TEST_P(PeriodicTest, PausingAndResumingAnswerWhetherTheTaskExists) {
  EXPECT_FALSE(*st().set_periodic_enabled("nightly", false, std::nullopt));
  declare(declaration("nightly"));
  EXPECT_TRUE(*st().set_periodic_enabled("nightly", false, std::nullopt));
  // The answer says whether the task exists, not whether its state changed, so a repeated pause is
  // still true.
  EXPECT_TRUE(*st().set_periodic_enabled("nightly", false, std::nullopt));  // already paused
  EXPECT_FALSE(*st().set_periodic_enabled("nightly", true, std::string("other")));
  EXPECT_FALSE(only().enabled);
  EXPECT_TRUE(*st().set_periodic_enabled("nightly", true, std::nullopt));
  EXPECT_TRUE(only().enabled);
}

// Regression: the schedule was moved on whatever it held, so every scheduler
// that had listed an occurrence as due advanced it (and enqueued it) again.
TEST_P(PeriodicTest, AdvancingIsACompareAndSetOnTheStoredNextRun) {
  declare(declaration("nightly", "0 0 3 * * * *", std::string("ns"), std::nullopt, 1000));
  // The fourth argument is the next run the caller believes is stored. It says 999 while the row
  // holds 1000, so nothing is written, neither the next run nor the last run.
  EXPECT_FALSE(*st().advance_periodic("nightly", 1001, 2000, 999, std::string("ns")));
  EXPECT_FALSE(*st().advance_periodic("nightly", 1001, 2000, 1000, std::nullopt));  // other namespace group
  EXPECT_EQ(only(std::string("ns")).next_run, 1000);
  EXPECT_FALSE(only(std::string("ns")).last_run);

  EXPECT_TRUE(*st().advance_periodic("nightly", 1001, 2000, 1000, std::string("ns")));
  // It still expects 1000, but the call before moved the row to 2000. Had it been accepted, the
  // occurrence would have been handled twice.
  EXPECT_FALSE(*st().advance_periodic("nightly", 1002, 3000, 1000, std::string("ns")));  // the loser
  PeriodicEntry e = only(std::string("ns"));
  EXPECT_EQ(e.last_run, 1001);
  EXPECT_EQ(e.next_run, 2000);

  // Putting a schedule back restores an absent last run.
  EXPECT_TRUE(*st().advance_periodic("nightly", std::nullopt, 1000, 2000, std::string("ns")));
  EXPECT_FALSE(only(std::string("ns")).last_run);
  EXPECT_EQ(only(std::string("ns")).next_run, 1000);

  // A missing task is an ordinary false inside a successful result, the same answer as a lost
  // comparison, so a caller cannot tell the two apart.
  auto missing = st().advance_periodic("gone", 1, 2, 3, std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
}

TEST_P(PeriodicInsertRaceTest, AFirstDeclarationThatLosesTheInsertRaceIsDeclaredAgainOnce) {
  ORVANE_REQUIRE(Capability::Sql, "Redis declares under WATCH, where no insert can lose a race");
  // The first insert fails as if a racing declaration had just inserted the
  // row; the second attempt inserts (here nobody actually did).
  std::atomic<int> inserts{0};
  inject([&](std::string_view sql) -> std::optional<Fault> {
    // The counter moves only for matching statements, because && stops at the first false. The
    // first insert sees 0 and gets the fault; the second sees 1 and goes through.
    if (unquoted(sql).starts_with("INSERT INTO periodic_tasks") && inserts++ == 0) return Fault::UniqueViolation;
    return std::nullopt;
  });
  declare(declaration("nightly"));
  // Two inserts mean the violation was met by exactly one further attempt, and declare() saw no
  // error.
  EXPECT_EQ(inserts.load(), 2);
  EXPECT_EQ(listed().size(), 1u);

  // Two violations: the second attempt's error is returned; there is no third.
  inserts = 0;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (unquoted(sql).starts_with("INSERT INTO periodic_tasks")) {
      ++inserts;
      return Fault::UniqueViolation;
    }
    return std::nullopt;
  });
  auto out = st().register_periodic(declaration("other"));
  ASSERT_FALSE(out);
  // The caller gets the kind of the database error itself, so it can still recognise a uniqueness
  // conflict after the retry is used up.
  EXPECT_EQ(out.error().db_kind(), DbErrorKind::UniqueViolation);
  EXPECT_EQ(inserts.load(), 2);
  // The hook refers to the local counter, so it must not stay installed after this test's
  // variables are gone.
  clear_faults();
  // Still only "nightly": the refused declaration of "other" left no row behind.
  EXPECT_EQ(listed().size(), 1u);
}

TEST_P(PeriodicTest, ConcurrentFirstDeclarationsOfOneTaskLeaveOneRowAndAllSucceed) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  constexpr int kTasks = 20;
  // Both threads meet here before each task, so their first declarations of the same name start
  // together instead of one thread running ahead.
  std::barrier start(2);
  // Each thread writes only its own slot and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> failures[2];
  auto declare_all = [&](const Storage& s, int side) {
    for (int i = 0; i < kTasks; ++i) {
      start.arrive_and_wait();
      auto out = s.register_periodic(declaration("task-" + std::to_string(i), "0 0 3 * * * *", std::string("ns")));
      if (!out) failures[side].push_back(out.error().message());
    }
  };
  std::thread a([&] { declare_all(st(), 0); });
  std::thread b([&] { declare_all(*other, 1); });
  a.join();
  b.join();
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  EXPECT_EQ(stored_count({std::string("ns")}), static_cast<size_t>(kTasks));
}

// Regression (Redis): the advance wrote whatever the stored schedule held, so
// two schedulers that both listed one occurrence as due both advanced it and
// both fired it.
TEST_P(PeriodicTest, OfTwoSchedulersAdvancingOneOccurrenceAtOnceExactlyOneWins) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  declare(declaration("nightly", "0 0 3 * * * *", std::string("ns"), std::nullopt, 1000));
  constexpr int kRounds = 30;
  std::barrier start(2);
  int wins[2] = {0, 0};
  std::vector<std::string> failures;
  // Guards `failures`, which both threads append to. `wins` needs no guard, as each side counts in
  // its own element.
  std::mutex failed;
  auto advance_all = [&](const Storage& s, int side) {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      // Both sides derive the same occurrence from the round: round 0 moves 1000 to 1001, round 1
      // moves 1001 to 1002. If neither side won a round, the stored value would stop matching and
      // the later rounds would fail too.
      const int64_t due = 1000 + i;
      auto won = s.advance_periodic("nightly", due, due + 1, due, std::string("ns"));
      // An error is noted and the loop goes on; leaving early would keep the other thread waiting
      // at the barrier for good.
      if (!won) {
        std::lock_guard lock(failed);
        failures.push_back(won.error().message());
      } else if (*won) {
        ++wins[side];
      }
      start.arrive_and_wait();  // both have tried this occurrence
    }
  };
  std::thread a([&] { advance_all(st(), 0); });
  std::thread b([&] { advance_all(*other, 1); });
  a.join();
  b.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(wins[0] + wins[1], kRounds) << "each occurrence advanced exactly once";
  // Thirty single steps from 1000 end at 1030.
  EXPECT_EQ(only(std::string("ns")).next_run, 1000 + kRounds);
}

TEST_P(PeriodicTest, AnAdvanceKeepsAPauseMadeSinceTheTaskWasListedDue) {
  declare(declaration("nightly", "0 0 3 * * * *", std::nullopt, std::nullopt, 1000));
  ASSERT_EQ(due_names(1000, std::nullopt), std::vector<std::string>{"nightly@-"});
  ASSERT_TRUE(*st().set_periodic_enabled("nightly", false, std::nullopt));
  // The advance compares only the stored next run, so a pause made in between does not refuse it;
  // it must also not write back the enabled state seen when the task was listed.
  EXPECT_TRUE(*st().advance_periodic("nightly", 1000, 5000, 1000, std::nullopt));
  const PeriodicEntry e = only();
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.next_run, 5000);
  // 9000 is past the new next run of 5000, so only the pause can keep the task out of the list.
  EXPECT_TRUE(due_names(9000, std::nullopt).empty()) << "a paused task is never due";
}

ORVANE_STORAGE_SUITE(PeriodicTest);
ORVANE_STORAGE_SUITE(PeriodicInsertRaceTest);

}  // namespace
}  // namespace orvane::storage::testing
