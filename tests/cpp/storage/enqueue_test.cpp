// Every enqueue form through the facade, read back from the tables: plain,
// batch, unique, unique batch and debounced, with their dependency checks,
// and eight threads enqueueing at once through one store.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// One text serves every refusal: an unknown id, a dead or cancelled job, and a job in another
// namespace. A caller cannot tell from it which one applied.
constexpr std::string_view kDepRefused = "dependency not found: dependency not found or already dead/cancelled";

class EnqueueTest : public StorageTest {
 protected:
  using StorageTest::enqueue;
  // Moves a live job into the archive with `status`, as a finished job.
  void finish(const std::string& id, JobStatus status) const {
    // The row is made to look finished and then goes through the real bulk archive. With the
    // largest int64 as the cutoff, a completed_at of 1 is old enough. The sweep is not limited to
    // this id, so other finished live jobs may go with it.
    set_live(id, {{"status", std::to_string(job_status_number(status))}, {"completed_at", "1"}});
    auto n = st().archive_old_jobs(std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(n);
  }
};

TEST_P(EnqueueTest, PlainEnqueueWritesTheJobRowAndItsDependencyRows) {
  Job dep = enqueue(job());
  NewJob in = job("mail", "send");
  in.priority = 7;
  in.unique_key = "u1";
  in.metadata = R"({"a":1})";
  in.notes = R"({"topic":"t","subscription":"s"})";
  in.namespace_ = std::nullopt;
  in.expires_at = 99;
  in.result_ttl_ms = 5;
  in.enqueued_by = "tester";
  // The same id is listed twice on purpose; the record counts at the end of the test show what the
  // store makes of the duplicate.
  in.depends_on = {dep.id, dep.id};
  Job j = enqueue(in);

  std::vector<std::string> stored_fields;
  for (std::string_view column :
       {"queue", "task_name", "status", "priority", "retry_count", "max_retries", "timeout_ms", "unique_key",
        "metadata", "topic", "subscription_name", "cancel_requested", "expires_at", "result_ttl_ms", "namespace",
        "has_deps", "enqueued_by", "started_at", "completed_at"})
    stored_fields.push_back(live(j.id, column));
  // The values stand in the order of the columns above. The topic and subscription come out of the
  // notes, has_deps is 1 because a dependency was listed, and both time columns are NULL because
  // nothing has claimed the job.
  EXPECT_EQ(stored_fields, (std::vector<std::string>{"mail", "send", "0", "7", "0", "3", "1000", "u1", R"({"a":1})",
                                                     "t", "s", "0", "99", "5", "NULL", "1", "tester", "NULL", "NULL"}));
  auto stored = st().get_job(j.id, std::nullopt);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->payload, (std::vector<uint8_t>{1, 2, 3}));
  // Duplicates are kept, one record per listed id, where the store keeps
  // records rather than a set.
  EXPECT_EQ(records(Family::Dependencies, j.id), backend().has(Capability::DependencyRecordPerListing) ? 2 : 1);
  // Each dependency is also recorded from the other side, under the job depended on. The two
  // counts must agree, duplicates included.
  EXPECT_EQ(records(Family::Dependents, dep.id), records(Family::Dependencies, j.id));
  EXPECT_TRUE(j.has_deps);
  EXPECT_EQ(j.status, JobStatus::Pending);
}

TEST_P(EnqueueTest, TopicColumnsNeedBothStringsInNotesAndIgnoreMetadata) {
  struct Case {
    std::optional<std::string> notes, metadata;
    std::string topic;
  } cases[] = {
      {R"({"topic":"t","subscription":"s"})", std::nullopt, "t"},    {R"({"topic":"t"})", std::nullopt, "NULL"},
      {R"({"topic":"t","subscription":1})", std::nullopt, "NULL"},   {"not json", std::nullopt, "NULL"},
      {std::nullopt, R"({"topic":"t","subscription":"s"})", "NULL"},
  };
  for (const Case& c : cases) {
    NewJob in = job();
    in.notes = c.notes;
    in.metadata = c.metadata;
    Job j = enqueue(in);
    const std::string topic = live(j.id, "topic"), subscription = live(j.id, "subscription_name");
    EXPECT_EQ(topic, c.topic) << c.notes.value_or("-");
    // The two columns are filled together or not at all. Notes with a topic but no subscription,
    // or with a number for the subscription, leave both NULL.
    EXPECT_EQ(topic == "NULL", subscription == "NULL");
  }
}

TEST_P(EnqueueTest, DependencyChecksAcceptLiveAndCompletedJobsOnly) {
  // The rule the table spells out: a live dependency passes unless it is Dead or Cancelled, while
  // an archived one passes only if it is Complete. Failed therefore passes live and is refused
  // once archived. The namespaces must also match, and having none does not match having one.
  struct Case {
    const char* name;
    JobStatus status;
    bool archived;
    std::optional<std::string> dep_ns, job_ns;
    bool passes;
  } cases[] = {
      {"pending", JobStatus::Pending, false, std::nullopt, std::nullopt, true},
      {"running", JobStatus::Running, false, std::nullopt, std::nullopt, true},
      {"failed live", JobStatus::Failed, false, std::nullopt, std::nullopt, true},
      {"complete live", JobStatus::Complete, false, std::nullopt, std::nullopt, true},
      {"dead live", JobStatus::Dead, false, std::nullopt, std::nullopt, false},
      {"cancelled live", JobStatus::Cancelled, false, std::nullopt, std::nullopt, false},
      {"complete archived", JobStatus::Complete, true, std::nullopt, std::nullopt, true},
      {"failed archived", JobStatus::Failed, true, std::nullopt, std::nullopt, false},
      {"dead archived", JobStatus::Dead, true, std::nullopt, std::nullopt, false},
      {"cancelled archived", JobStatus::Cancelled, true, std::nullopt, std::nullopt, false},
      {"other namespace", JobStatus::Pending, false, "other", std::nullopt, false},
      {"a namespace's job on one without", JobStatus::Complete, true, std::nullopt, "acme", false},
      {"within one namespace", JobStatus::Complete, true, "acme", "acme", true},
  };
  for (const Case& c : cases) {
    NewJob d = job();
    d.namespace_ = c.dep_ns;
    Job dep = enqueue(d);
    // Each case puts the dependency in its state by one of three routes: written straight into the
    // archive, finished through the bulk archive, or left live with its status overwritten.
    if (c.archived && c.status == JobStatus::Failed)
      backend().archive_without_cascade(dep.id, c.status);  // the bulk archive leaves Failed jobs live
    else if (c.archived)
      finish(dep.id, c.status);
    else
      set_live(dep.id, {{"status", std::to_string(job_status_number(c.status))}});
    NewJob in = job();
    in.namespace_ = c.job_ns;
    in.depends_on = {dep.id};
    // Counted after the dependency is in place, so a refused enqueue must leave exactly this
    // number.
    int64_t before = records(Family::Live);
    auto out = st().enqueue({in});
    EXPECT_EQ(out.has_value(), c.passes) << c.name;
    // The error is read only when there is one. If a case that should be refused passes, the check
    // above has already reported it, and the loop goes on to the next case.
    if (!c.passes && !out) {
      EXPECT_EQ(out.error().message(), kDepRefused) << c.name;
      EXPECT_EQ(records(Family::Live), before) << c.name;
    }
  }
  // No job: an unknown id, and texts a store could mistake for a part of a
  // job's record or an index of its own.
  Job some = enqueue(job());
  for (const std::string& id :
       {std::string("no-such-job"), some.id + ":dependents", std::string("all"), std::string("status:2")}) {
    NewJob in = job();
    in.depends_on = {id};
    auto out = st().enqueue({in});
    ASSERT_FALSE(out) << id;
    EXPECT_EQ(out.error().message(), kDepRefused) << id;
  }
}

TEST_P(EnqueueTest, BatchWritesEveryJobInOrderAcrossChunks) {
  std::vector<NewJob> in;
  for (int i = 0; i < 120; ++i) in.push_back(job("q", "t" + std::to_string(i)));
  auto out = st().enqueue_batch(in);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 120u);
  // Results must come back in input order, since a caller has nothing but the index to pair a
  // returned job with what it sent.
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*out)[i].task_name, "t" + std::to_string(i));
  EXPECT_EQ(records(Family::Live), 120);
  // An empty batch is a success with an empty result, not an error.
  auto empty = st().enqueue_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(EnqueueTest, BatchDependencyRowsAreWrittenAfterEveryJobRow) {
  std::vector<NewJob> first = {job(), job()};
  auto deps = st().enqueue_batch(first);
  ASSERT_TRUE(deps);
  std::vector<NewJob> in = {job(), job()};
  // The dependencies come from a batch that is already stored, and they are listed in the reverse
  // of its order. Only the first of the two new jobs has any, so has_deps must be set job by job
  // and not for the batch as a whole.
  in[0].depends_on = {(*deps)[1].id, (*deps)[0].id};
  auto out = st().enqueue_batch(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE((*out)[0].has_deps);
  EXPECT_FALSE((*out)[1].has_deps);
  EXPECT_EQ(records(Family::Dependencies, (*out)[0].id), 2);
}

TEST_P(EnqueueTest, BatchWithARefusedDependencyWritesNothing) {
  std::vector<NewJob> in = {job(), job(), job()};
  // The bad dependency sits on the last job, behind two that would pass alone. Neither of those
  // may be stored, so the batch is all or nothing.
  in[2].depends_on = {"missing"};
  auto out = st().enqueue_batch(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kDepRefused);
  EXPECT_EQ(records(Family::Live), 0);
  EXPECT_EQ(records(Family::Dependencies), 0);
}

TEST_P(EnqueueTest, UniqueEnqueueYieldsToALiveHolderInTheSameNamespaceOnly) {
  NewJob in = job();
  in.unique_key = "k";
  auto first = st().enqueue_unique({in});
  ASSERT_TRUE(first);
  // The flag in second is false when the job was newly inserted and true when an existing holder
  // of the key is returned in its place.
  EXPECT_FALSE(first->front().second);
  // The holder is now Running. It must go on holding the key, so the repeat gets this same job
  // back with its new status.
  set_live(first->front().first.id, {{"status", "1"}});

  auto again = st().enqueue_unique({in});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->front().second);
  EXPECT_EQ(again->front().first.id, first->front().first.id);
  EXPECT_EQ(again->front().first.status, JobStatus::Running);

  NewJob other = in;
  other.namespace_ = "other";
  auto elsewhere = st().enqueue_unique({other});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->front().second);

  // Archiving the holder frees its key, and the next enqueue inserts a new job with a new id.
  finish(first->front().first.id, JobStatus::Complete);
  auto after = st().enqueue_unique({in});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->front().second);
  EXPECT_NE(after->front().first.id, first->front().first.id);
  int64_t keyed = 0;
  for (const std::string& id : live_ids()) keyed += live(id, "unique_key") == "k" ? 1 : 0;
  // Two live jobs hold "k": the one in namespace "other" and the one just inserted. The finished
  // holder is no longer live and does not count.
  EXPECT_EQ(keyed, 2);
}

TEST_P(EnqueueTest, UniqueBatchPairsARepeatedKeyWithTheFirstInputsJob) {
  std::vector<NewJob> in = {job(), job(), job()};
  in[0].unique_key = "k";
  in[1].unique_key = "k";
  auto out = st().enqueue_unique_batch(in);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FALSE((*out)[0].second);
  // The second input meets the key of the first within the same batch and gets that job back. The
  // third has no key and is always inserted, so three inputs give two live jobs.
  EXPECT_TRUE((*out)[1].second);
  EXPECT_EQ((*out)[1].first.id, (*out)[0].first.id);
  EXPECT_FALSE((*out)[2].second);
  EXPECT_EQ(records(Family::Live), 2);
}

TEST_P(EnqueueTest, PlainEnqueueOfAHeldUniqueKeyIsADatabaseError) {
  NewJob in = job();
  in.unique_key = "k";
  ASSERT_TRUE(st().enqueue({in}));
  auto out = st().enqueue({in});
  ASSERT_FALSE(out);
  // Plain enqueue does not look for the holder. The caller gets a database error, and its kind is
  // what tells a taken key from other database failures.
  EXPECT_EQ(out.error().code(), ErrorCode::Database);
  EXPECT_EQ(out.error().db_kind(), DbErrorKind::UniqueViolation);
}

TEST_P(EnqueueTest, UniqueContentionGivesUpAfterThreeAttempts) {
  ORVANE_REQUIRE(Capability::Sql, "the retry answers a failed jobs insert; Redis takes a unique key in one script");
  // Every jobs insert fails as if another writer had just taken the key,
  // while the fallback lookup finds no holder.
  std::atomic<int> inserts{0};
  // The hook sees each statement before it runs. A returned fault makes the statement fail;
  // nullopt lets it through, so the lookups here really run and find nothing.
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (unquoted(sql).starts_with("INSERT INTO jobs")) {
      ++inserts;
      return Fault::UniqueViolation;
    }
    return std::nullopt;
  });
  NewJob in = job();
  in.unique_key = "k";
  auto one = st().enqueue_unique({in});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "enqueue_unique: unique key contended across retries");
  EXPECT_EQ(inserts.load(), 3);
  auto batch = st().enqueue_unique_batch({in});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "enqueue_unique_batch: unique key contended across retries");
  // The batch form has three attempts of its own, which brings the total from 3 to 6.
  EXPECT_EQ(inserts.load(), 6);
  clear_faults();
  EXPECT_EQ(records(Family::Live), 0);
}

TEST_P(EnqueueTest, AUniqueViolationIsAnsweredByTheHolderFoundAfterwards) {
  ORVANE_REQUIRE(Capability::Sql, "the lookup answers a failed jobs insert; Redis takes a unique key in one script");
  // The first insert loses to a writer that commits the key in between; the
  // lookup outside the transaction then finds that writer's job.
  NewJob in = job();
  in.unique_key = "k";
  std::atomic<int> inserts{0}, lookups{0};
  std::atomic<bool> inside{false};
  std::string winner;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    // The hook itself enqueues below, and those statements come back through it. While inside is
    // set they pass untouched, so they neither draw a fault nor disturb the two counters.
    if (inside) return std::nullopt;
    const std::string text = unquoted(sql);
    // Only the first jobs insert fails. The counter has moved on by the time of any later one, so
    // it goes through.
    if (text.starts_with("INSERT INTO jobs") && inserts++ == 0) return Fault::UniqueViolation;
    // The first lookup by key runs before the insert and finds no holder. The second follows the
    // failed insert, and just before it runs the hook stores the rival job, so that this lookup is
    // the one that sees it.
    if (text.starts_with("SELECT") && text.find("unique_key = ") != std::string::npos && ++lookups == 2) {
      inside = true;
      auto other = st().enqueue({in});
      inside = false;
      if (other) winner = other->front().id;
    }
    return std::nullopt;
  });
  auto out = st().enqueue_unique({in});
  clear_faults();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(winner.empty());
  EXPECT_TRUE(out->front().second);
  EXPECT_EQ(out->front().first.id, winner);
  EXPECT_EQ(records(Family::Live), 1);
}

// Regression: an enqueue whose COMMIT went out on a connection cut before its
// answer failed with a plain "server closed the connection unexpectedly",
// though the job was stored; a caller that took it for a refusal and
// enqueued again stored the job twice.
TEST_P(EnqueueTest, AnEnqueueWhoseCommitWasNotAnsweredNamesEveryJobThatMayHaveBeenStored) {
  ORVANE_REQUIRE(Capability::LosesAnswers, "the seam must send the COMMIT and lose its answer");
  NewJob keyed = job();
  keyed.unique_key = "k";
  struct Case {
    const char* what;
    std::function<Status()> call;
    // How many jobs the call stores, and so how many ids its error must name.
    size_t jobs;
  };
  const Case cases[] = {
      {"enqueue", [&] { return status_of(st().enqueue({job()})); }, 1},
      {"enqueue_batch", [&] { return status_of(st().enqueue_batch({job(), job(), job()})); }, 3},
      {"enqueue_unique", [&] { return status_of(st().enqueue_unique({keyed})); }, 1},
      {"enqueue_unique_batch",
       [&] {
         // The key has to differ from "k", which the enqueue_unique case before it has already
         // stored. Reusing it would return that holder, and only one job would be added instead of
         // two.
         NewJob other = job();
         other.unique_key = "k2";
         return status_of(st().enqueue_unique_batch({other, job()}));
       },
       2},
      // Regression: a debounced enqueue whose COMMIT was not answered said
      // nothing of the job it may have stored.
      {"enqueue_debounced",
       [&] {
         NewJob debounced = job();
         debounced.debounce_key = "d";
         return status_of(st().enqueue_debounced({1000, 1000, false, std::nullopt}, {debounced}));
       },
       1},
  };
  const std::string tail =
      ", which may have been stored; look it up by its id before enqueueing it again (an enqueue with a "
      "unique_key is safe to repeat)";
  for (const Case& c : cases) {
    // The cases share one store and leave their jobs behind, so the jobs of this call are found as
    // the live ids that were not there before it.
    const std::vector<std::string> before = live_ids();
    inject([](std::string_view sql) -> std::optional<Fault> {
      if (sql == "COMMIT") return Fault::LostAnswer;
      return std::nullopt;
    });
    const Status out = c.call();
    clear_faults();
    ASSERT_FALSE(out) << c.what;
    const std::string text = out.error().message();
    EXPECT_TRUE(out.error().store_unavailable()) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    // The server ran the COMMIT it was sent: the jobs are there, and the
    // error names exactly them.
    std::vector<std::string> added;
    // The error can reach the caller before the server has finished the COMMIT, so the jobs are
    // polled for: up to 200 looks with 50 ms between them, just under ten seconds. The list is
    // rebuilt on every look, or ids seen twice would count twice.
    for (int i = 0; i < 200 && added.size() < c.jobs; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      added.clear();
      for (const std::string& id : live_ids())
        if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    }
    ASSERT_EQ(added.size(), c.jobs) << c.what;
    // Neither the listing nor the message promises an order, so both sides are sorted before they
    // are compared.
    std::sort(added.begin(), added.end());
    std::string named = text.substr(0, text.size() - tail.size());
    if (c.jobs == 1) {
      EXPECT_TRUE(named.ends_with(": no answer to the enqueue of job " + added[0])) << text;
    } else {
      const std::string marker = fmt::format(": no answer to the enqueue of the {} job(s) ", c.jobs);
      const size_t at = named.rfind(marker);
      ASSERT_NE(at, std::string::npos) << text;
      std::vector<std::string> ids;
      // Splits the ids at ", ". From "a, b" it takes "a" and leaves "b"; then no comma is found,
      // the whole rest is taken and the view is emptied, which ends the loop.
      for (std::string_view rest = std::string_view(named).substr(at + marker.size()); !rest.empty();) {
        const size_t comma = rest.find(", ");
        ids.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, added) << text;
    }
  }
  // The unique key's holder stored unanswered is found by a repeat.
  auto again = st().enqueue_unique({keyed});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->front().second);
}

class DebounceTest : public EnqueueTest {
 protected:
  static NewJob keyed(std::string key = "d") {
    NewJob j = job();
    j.debounce_key = std::move(key);
    return j;
  }
  // Sends one job through the list interface and unwraps the single result, passing an error on
  // unchanged.
  Result<Job> debounce(NewJob j, storage::DebounceOptions o) const {
    auto out = st().enqueue_debounced(o, {std::move(j)});
    ORVANE_TRY(out);
    return out->front();
  }
};

TEST_P(DebounceTest, ALaterCallSlidesThePendingJobWithinItsMaximumWait) {
  // The options read, in order: window_ms, max_wait_ms, whether a later call replaces the payload,
  // and max_pending, where nullopt means no cap.
  storage::DebounceOptions o{1000, 5000, false, std::nullopt};
  auto first = debounce(keyed(), o);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->scheduled_at, first->created_at + 1000);

  // The call reads the clock itself, so its run time can only be bracketed between one window
  // after the reading before it and one window after the reading after it.
  int64_t before = now_ms();
  auto second = debounce(keyed(), o);
  int64_t after = now_ms();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_GE(second->scheduled_at, before + 1000);
  EXPECT_LE(second->scheduled_at, after + 1000);

  // Pretend the job was created long ago: the slide stops at created_at + max_wait.
  set_live(first->id, {{"created_at", std::to_string(first->created_at - 4500)}});
  // A full slide would give at least created_at + 1000, counted from the original creation time.
  // The limit is created_at - 4500 + 5000 = created_at + 500, which is earlier and therefore wins.
  auto third = debounce(keyed(), o);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->scheduled_at, first->created_at - 4500 + 5000);
  EXPECT_EQ(records(Family::Live), 1);
}

// Regression: a slide whose COMMIT was not answered said nothing of the job
// whose run time it may have moved.
TEST_P(DebounceTest, ASlideWhoseCommitWasNotAnsweredNamesTheJobItMayHaveMoved) {
  ORVANE_REQUIRE(Capability::LosesAnswers, "the seam must send the COMMIT and lose its answer");
  const storage::DebounceOptions o{60'000, 120'000, false, std::nullopt};
  auto first = debounce(keyed(), o);
  ASSERT_TRUE(first) << first.error().message();
  inject([](std::string_view sql) -> std::optional<Fault> {
    if (sql == "COMMIT") return Fault::LostAnswer;
    return std::nullopt;
  });
  auto slid = debounce(keyed(), o);
  clear_faults();
  ASSERT_FALSE(slid);
  EXPECT_TRUE(slid.error().store_unavailable()) << slid.error().message();
  // The wording is that of a new enqueue, but the id is the one the first call returned: the slide
  // moves that job and inserts none.
  EXPECT_TRUE(slid.error().message().ends_with(
      ": no answer to the enqueue of job " + first->id +
      ", which may have been stored; look it up by its id before enqueueing it again (an enqueue with a unique_key "
      "is safe to repeat)"))
      << slid.error().message();
  EXPECT_EQ(records(Family::Live), 1);
}

TEST_P(DebounceTest, ReplacePayloadSwapsOnlyThePayload) {
  NewJob a = keyed();
  a.priority = 1;
  ASSERT_TRUE(debounce(a, {1000, 1000, false, std::nullopt}));
  NewJob b = keyed();
  b.payload = {9};
  // A different priority is sent along to show that it is ignored. Even the call that replaces the
  // payload leaves the stored priority at 1.
  b.priority = 5;
  auto kept = debounce(b, {1000, 1000, false, std::nullopt});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, (std::vector<uint8_t>{1, 2, 3}));
  auto replaced = debounce(b, {1000, 1000, true, std::nullopt});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->payload, (std::vector<uint8_t>{9}));
  EXPECT_EQ(replaced->priority, 1);
}

TEST_P(DebounceTest, AClaimedTargetIsPassedOverAndANewJobInserted) {
  storage::DebounceOptions o{1000, 5000, false, std::nullopt};
  auto first = debounce(keyed(), o);
  ASSERT_TRUE(first);
  // Only a claim is added here, and the test does not touch the job's status. The claim is enough
  // to keep later calls from sliding a job that a worker has taken.
  backend().add_execution_claim(first->id, "w");
  auto second = debounce(keyed(), o);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  // This count hides the helper of the same name for the rest of the test. Two live jobs may share
  // a debounce key, unlike a unique key.
  int64_t keyed = 0;
  for (const std::string& id : live_ids()) keyed += live(id, "debounce_key") == "d" ? 1 : 0;
  EXPECT_EQ(keyed, 2);
}

TEST_P(DebounceTest, MaxPendingCapsInsertsButNotSlides) {
  // A cap of 0 refuses even the first job, because the test is pending >= max_pending and 0 >= 0
  // holds.
  auto refused = debounce(keyed(), {1000, 1000, false, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "queue 'default' is full: 0 pending >= max_pending 0");
  ASSERT_TRUE(debounce(keyed(), {1000, 1000, false, std::nullopt}));
  // One job is pending and the cap is 0, yet the call succeeds: it slides the existing job and
  // adds none, so the cap is not applied.
  EXPECT_TRUE(debounce(keyed(), {1000, 1000, false, 0}));
  auto other_key = debounce(keyed("e"), {1000, 1000, false, 1});
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(), "queue 'default' is full: 1 pending >= max_pending 1");
}

// Regression: the cap counted the Pending jobs of the queue name in every
// namespace, so one namespace's backlog refused another's enqueues.
TEST_P(DebounceTest, MaxPendingCountsTheJobsOfTheJobsOwnNamespace) {
  NewJob in_a = keyed("a-key");
  in_a.namespace_ = "a";
  ASSERT_TRUE(debounce(in_a, {1000, 1000, false, 1}));
  NewJob in_b = keyed("b-key");
  in_b.namespace_ = "b";
  EXPECT_TRUE(debounce(in_b, {1000, 1000, false, 1})) << "a's pending job counted against b's cap";
  // A new key forces an insert. With the old key the call would slide the pending job and never
  // reach the cap.
  in_a.debounce_key = "a-other";
  auto full = debounce(in_a, {1000, 1000, false, 1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "queue 'default' is full: 1 pending >= max_pending 1");
  // The pending jobs of "a" and "b" add up to 2, which meets the cap of 2 for a job that has no
  // namespace.
  auto everyone = debounce(keyed("plain"), {1000, 1000, false, 2});
  ASSERT_FALSE(everyone) << "without a namespace the cap counts every namespace";
  EXPECT_EQ(everyone.error().message(), "queue 'default' is full: 2 pending >= max_pending 2");
}

TEST_P(DebounceTest, AHugeWindowSaturatesTheRunTime) {
  // Adding a window of max - 1 to the current time does not fit in an int64_t, and signed overflow
  // is undefined. The sum has to stop at the maximum instead of wrapping into the past.
  int64_t max = std::numeric_limits<int64_t>::max();
  auto out = debounce(keyed(), {max - 1, max, false, std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->scheduled_at, max);
}

TEST_P(DebounceTest, InvalidSettingsAreRefusedInOrderBeforeAnyWrite) {
  // The checks run in the order key, window, maximum wait, cap, and the first failure decides the
  // text. The first case breaks the key, window and cap rules at once and must report the key.
  struct Case {
    std::optional<std::string> key;
    storage::DebounceOptions o;
    std::string text;
  } cases[] = {
      {"", {0, 0, false, -1}, "config error: enqueue_debounced requires a non-empty debounce_key"},
      {std::nullopt, {1, 1, false, std::nullopt}, "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"d", {0, 10, false, std::nullopt}, "config error: debounce window_ms must be positive, got 0"},
      {"d", {10, 9, false, std::nullopt}, "config error: debounce max_wait_ms (9) must be at least window_ms (10)"},
      {"d",
       {10, 10, false, -1},
       "config error: debounce max_pending must be non-negative, got -1 \u2014 an uncapped queue is `None`, not a "
       "negative cap"},
  };
  for (const Case& c : cases) {
    NewJob j = job();
    j.debounce_key = c.key;
    auto out = debounce(j, c.o);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.text);
  }
  EXPECT_EQ(records(Family::Live), 0);
  NewJob ok = keyed();
  // The limits themselves are allowed: a maximum wait equal to the window, and a cap of 0. The
  // check is static and needs no store.
  EXPECT_TRUE(storage::Storage::validate_debounce(ok, {10, 10, false, 0}));
}

// Eight threads enqueueing at once through one storage: unique keys stay
// unique among live jobs, debounced bursts collapse to one pending job per
// key, and no busy or locked error reaches a caller.
constexpr int kThreads = 8;

class ConcurrencyTest : public StorageTest {};

TEST_P(ConcurrencyTest, UniqueEnqueuesLeaveOneLiveJobPerKey) {
  constexpr int kJobs = 2000, kKeys = 100;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::map<std::string, std::set<std::string>> ids_by_key;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      // Thread t takes every eighth index starting at t, so the threads share the 2000 calls
      // without overlap, 250 each. With 100 keys, each key is asked for 20 times and must yield
      // one job.
      for (int i = t; i < kJobs; i += kThreads) {
        NewJob j = job();
        j.unique_key = "key-" + std::to_string(i % kKeys);
        // Single and batch forms race each other on the same keys.
        auto out = (i % 5 == 0) ? st().enqueue_unique_batch({j}) : st().enqueue_unique({j});
        // Locked only after the enqueue has returned. Taking the lock earlier would run the calls
        // one at a time and there would be no race to test.
        std::lock_guard lock(mutex);
        if (!out)
          errors.push_back(out.error().message());
        else
          ids_by_key[*j.unique_key].insert(out->front().first.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The first error is read only if the check fails, so an empty list is never asked for its
  // front.
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(ids_by_key.size(), size_t(kKeys));
  for (const auto& [key, ids] : ids_by_key) EXPECT_EQ(ids.size(), 1u) << key;
  EXPECT_EQ(records(Family::Live), kKeys);
  std::set<std::string> live_keys;
  for (const std::string& id : live_ids()) live_keys.insert(live(id, "unique_key"));
  // 100 live rows with 100 different keys between them leave exactly one row per key.
  EXPECT_EQ(live_keys.size(), size_t(kKeys));
}

TEST_P(ConcurrencyTest, DebouncedBurstsLeaveOnePendingJobPerKeyWithinItsWindow) {
  constexpr int kCalls = 400, kKeys = 10;
  const storage::DebounceOptions opts{2000, 60000, true, std::nullopt};
  std::mutex mutex;
  std::vector<std::string> errors;
  std::map<std::string, std::set<std::string>> ids_by_key;
  // Every run time returned for a key is kept, because the test cannot know which of the racing
  // calls slid the job last.
  std::map<std::string, std::set<int64_t>> returned_runs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += kThreads) {
        NewJob j = job();
        j.debounce_key = "d-" + std::to_string(i % kKeys);
        auto out = st().enqueue_debounced(opts, {j});
        std::lock_guard lock(mutex);
        if (!out) {
          errors.push_back(out.error().message());
          continue;
        }
        ids_by_key[*j.debounce_key].insert(out->front().id);
        returned_runs[*j.debounce_key].insert(out->front().scheduled_at);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const auto& [key, ids] : ids_by_key) EXPECT_EQ(ids.size(), 1u) << key;
  const std::vector<std::string> pending = ids_in(Place::Live, JobStatus::Pending);
  // 400 calls over 10 keys are 40 per key, and each burst must end as a single pending job.
  ASSERT_EQ(pending.size(), size_t(kKeys));
  for (const std::string& id : pending) {
    const std::string key = live(id, "debounce_key");
    int64_t created = std::stoll(live(id, "created_at")), run = std::stoll(live(id, "scheduled_at"));
    // The stored run time is the one the last slide set: one the callers saw,
    // at least a window past creation and within the maximum wait.
    EXPECT_TRUE(returned_runs[key].contains(run)) << key;
    EXPECT_GE(run, created + opts.window_ms);
    EXPECT_LE(run, created + opts.max_wait_ms);
  }
}

ORVANE_STORAGE_SUITE(EnqueueTest);
ORVANE_STORAGE_SUITE(DebounceTest);
ORVANE_STORAGE_SUITE(ConcurrencyTest);

}  // namespace
}  // namespace orvane::storage::testing
