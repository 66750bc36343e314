// Writing dead letters on Redis: the keys a move leaves, a failed store
// command, the dead-letter document, the auto-retry candidates met among
// damaged entries, a connection lost mid-move and a change landing before
// the move's EXEC. What a move writes and refuses is the storage suite's
// (tests/cpp/storage/dead_letter_test.cpp, fencing_test.cpp, cascade_test.cpp,
// quota_gate_test.cpp).
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/records/clock.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/ops_fixture.hpp"
#include "redis/redis_wire.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::DeadLetterDoc;

// Wraps the reads that the move tests share: the ids in the all-letters index, a letter's document
// by id, and the archived record of a job. The first two go straight to the Redis keys rather than
// through the storage under test.
class DeadLetterMoveTest : public RedisOpsTest {
 protected:
  std::vector<std::string> dead_ids() const { return zmembers(key({"dlq", "all"})); }
  // Call this only with an id whose document exists, since the fetched value is dereferenced at
  // once. A document that does not parse records a failure and yields an empty one, so the
  // caller's later comparisons still run and fail visibly.
  DeadLetterDoc dead_doc(const std::string& id) const {
    auto d = DeadLetterDoc::parse(*get(key({"dlq", id})));
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    return d ? *d : DeadLetterDoc{};
  }
  // The load has two layers: the outer result tells whether it worked, the inner optional whether
  // there is a record. A failed load is reported here and then looks the same to the caller as an
  // absent record.
  std::optional<Job> archived(const std::string& id) const {
    auto c = conn();
    auto j = redis_backend::load_archived_job(c, rs(), id);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }
};

TEST_F(DeadLetterMoveTest, AMoveLeavesTheDocumentItsIndicesAndTheArchivedStatusSet) {
  NewJob nj = job("mail", "send");
  nj.metadata = R"({"k":1})";
  nj.namespace_ = "acme";
  Job running = enqueue_running(nj);
  // Taken before the move so that it is a lower bound for failed_at, which the move sets itself.
  const int64_t before = now_ms();
  // With nullopt as the third argument the letter is expected to carry the job's own metadata,
  // while job_metadata stays empty.
  auto deps = rs().move_to_dead_letter(running, "boom", std::nullopt, false);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_TRUE(deps->empty());
  ASSERT_EQ(dead_ids().size(), 1u);
  const DeadLetterDoc d = dead_doc(dead_ids()[0]);
  EXPECT_EQ(d.original_job_id, running.id);
  EXPECT_EQ(d.origin_job_id, running.id);
  EXPECT_EQ(d.error, "boom");
  EXPECT_EQ(d.metadata, R"({"k":1})");
  EXPECT_EQ(d.job_metadata, std::nullopt);
  EXPECT_FALSE(d.shed);
  EXPECT_GE(d.failed_at, before);
  // One timestamp has to serve the whole move: it is the score in both sorted sets, the document's
  // failed_at and the archived job's completed_at. Milliseconds since the epoch fit a double
  // exactly, so comparing for equality is sound.
  EXPECT_EQ(zscore(key({"dlq", "all"}), d.id), double(d.failed_at));
  EXPECT_EQ(zscore(redis_backend::dlq_by_ns_key(prefix_, std::string("acme")), d.id), double(d.failed_at));
  EXPECT_FALSE(exists(key({"job", running.id})));
  // Status sets are keyed by the number of the status: 1 is the running set the job has to leave,
  // and 4 under "archived" is the dead set it has to enter.
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_FALSE(exists(key({"exec_claim", running.id})));
  auto dead = archived(running.id);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->status, JobStatus::Dead);
  EXPECT_EQ(dead->error, "boom");
  EXPECT_EQ(dead->completed_at, d.failed_at);
  EXPECT_EQ(members(key({"archived", "status", "4"})), std::vector<std::string>{running.id});
}

TEST_F(DeadLetterMoveTest, AStoreFailureIsARedisErrorAndWritesNothing) {
  Job running = enqueue_running(job());
  // The hook is given the command's name. Returning an error makes that command fail with it, and
  // returning nullopt lets it through. It goes in after the job is enqueued, so that the enqueue's
  // own writes are not hit.
  rs().pool().set_fault_hook([](std::string_view what) -> std::optional<CoreError> {
    if (what == "SET") return CoreError::redis("injected");
    return std::nullopt;
  });
  auto deps = rs().move_to_dead_letter(running, "boom", std::nullopt, false);
  // Removed before the first ASSERT, which would return from the test and leave the hook
  // installed.
  rs().pool().set_fault_hook({});
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().message(), "redis error: injected");
  EXPECT_TRUE(dead_ids().empty());
  EXPECT_TRUE(exists(key({"job", running.id})));
}

TEST(DeadLetterDocTest, WritesEveryMemberInOrderWithNullsAndAByteArrayPayload) {
  Job j = Job::create(NewJob{});
  j.queue = "q";
  j.task_name = "t";
  // The job's id is generated, so the three ids are overwritten below to make the text
  // predictable. max_retries and timeout_ms are spliced in from the job, which keeps the expected
  // string independent of their defaults.
  DeadLetterDoc d = DeadLetterDoc::from_job(j, "e", std::nullopt, false, 42);
  d.id = "D";
  d.original_job_id = "J";
  d.origin_job_id = "J";
  EXPECT_EQ(d.serialize(),
            R"({"id":"D","original_job_id":"J","queue":"q","task_name":"t","payload":[],"error":"e",)"
            R"("retry_count":0,"failed_at":42,"metadata":null,"notes":null,"priority":0,"max_retries":)" +
                std::to_string(j.max_retries) + R"(,"timeout_ms":)" + std::to_string(j.timeout_ms) +
                R"(,"result_ttl_ms":null,"namespace":null,"dlq_retry_count":0,"shed":false,"origin_job_id":"J",)"
                R"("job_metadata":null,"enqueued_by":null})");
  // Both ends of the byte range: 255 would come back wrong if bytes were written or read as
  // signed.
  d.payload = {0, 255};
  auto back = DeadLetterDoc::parse(d.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(DeadLetterDocTest, RetryCountAndOriginComeFromTheMetadataOnlyWhenWellFormed) {
  struct Case {
    const char* metadata;
    int32_t count;
    // True when the letter must fall back to the job's own id as its origin, false when it must
    // take "o" from the metadata.
    bool own_origin;
  };
  // The count is taken only from an integer member: the string "2" and the fraction 2.5 both give
  // 0, while -1 is an integer and passes through unclamped. An array or text that is not JSON
  // counts as having neither member, and an origin that is empty or not a string is ignored.
  const Case cases[] = {
      {R"({"__dlq_retry_count":2})", 2, true},
      {R"({"__dlq_retry_count":"2"})", 0, true},
      {R"({"__dlq_retry_count":2.5})", 0, true},
      {R"({"__dlq_retry_count":-1})", -1, true},
      {R"([1])", 0, true},
      {"retry_budget_exhausted", 0, true},
      {R"({"__origin_job_id":""})", 0, true},
      {R"({"__origin_job_id":7})", 0, true},
      {R"({"__origin_job_id":"o"})", 0, false},
  };
  for (const Case& c : cases) {
    Job j = Job::create(NewJob{});
    j.metadata = c.metadata;
    const DeadLetterDoc d = DeadLetterDoc::from_job(j, "e", std::nullopt, false, 1);
    EXPECT_EQ(d.dlq_retry_count, c.count) << c.metadata;
    EXPECT_EQ(d.origin_job_id, c.own_origin ? j.id : std::string("o")) << c.metadata;
  }
}

TEST(DeadLetterDocTest, ReadingDefaultsTheHistoryMembersAndRefusesMissingIdentity) {
  // Leaves out the members that may be absent, and also priority, which may not, so each case
  // below can append its own ending.
  const std::string base =
      R"("id":"D","original_job_id":"J","queue":"q","task_name":"t","payload":[1],"retry_count":0,)"
      R"("failed_at":1,"max_retries":0,"timeout_ms":0)";
  auto minimal = DeadLetterDoc::parse("{" + base + R"(,"priority":0})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->shed);
  EXPECT_EQ(minimal->dlq_retry_count, 0);
  EXPECT_EQ(minimal->namespace_, std::nullopt);
  auto no_priority = DeadLetterDoc::parse("{" + base + "}");
  ASSERT_FALSE(no_priority);
  EXPECT_NE(no_priority.error().text().find("missing field `priority`"), std::string::npos);
  // Absent and null differ: a missing shed reads as false, but an explicit null is refused. A
  // member given twice is refused as well.
  EXPECT_FALSE(DeadLetterDoc::parse("{" + base + R"(,"priority":0,"shed":null})"));
  EXPECT_FALSE(DeadLetterDoc::parse("{" + base + R"(,"priority":0,"priority":1})"));
  // Swaps the payload array for a base64 string in a copy of base. Only the array form is
  // accepted.
  EXPECT_FALSE(
      DeadLetterDoc::parse("{" + std::string(base).replace(base.find("[1]"), 3, "\"AQ==\"") + R"(,"priority":0})"));
  // Unknown members are tolerated, unlike missing or repeated ones.
  EXPECT_TRUE(DeadLetterDoc::parse("{" + base + R"(,"priority":0,"extra":1})"));
}

}  // namespace
}  // namespace orvane::storage::testing

namespace orvane::storage::testing {
namespace {

class DlqCandidatesTest : public RedisOpsTest {
 protected:
  // Plants a letter without a move, so that a test can choose its time, shed flag and retry count
  // freely. The document and both index entries are written with the same score, and a letter
  // without a namespace still gets an entry under the key that dlq_by_ns_key builds for nullopt.
  void put(const std::string& id, int64_t failed_at, std::string queue, std::optional<std::string> ns, bool shed,
           int32_t retried) const {
    redis_backend::DeadLetterDoc d;
    d.id = id;
    d.original_job_id = "j" + id;
    d.queue = std::move(queue);
    d.task_name = "t";
    d.failed_at = failed_at;
    d.namespace_ = ns;
    d.shed = shed;
    d.dlq_retry_count = retried;
    cmd({"SET", key({"dlq", id}), d.serialize()});
    cmd({"ZADD", key({"dlq", "all"}), std::to_string(failed_at), id});
    cmd({"ZADD", redis_backend::dlq_by_ns_key(prefix_, ns), std::to_string(failed_at), id});
  }
  std::vector<std::string> ids(const std::vector<DeadJobEntry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
};

TEST_F(DlqCandidatesTest, OldestEligibleEntriesOfTheNamespaceAndQueues) {
  put("a", 100, "q", std::nullopt, false, 0);
  put("b", 200, "q", std::nullopt, false, 2);      // retried enough
  put("c", 300, "q", std::nullopt, true, 0);       // shed
  put("d", 400, "other", std::nullopt, false, 0);  // another queue
  put("e", 500, "q", std::string("acme"), false, 0);
  put("f", 600, "q", std::nullopt, false, 1);
  put("g", 9000, "q", std::nullopt, false, 0);  // after the cutoff
  put("h", 700, "q", std::nullopt, false, 0);
  // Only the document is damaged here, and only the document is deleted for "i". Both ids stay in
  // the sorted sets, so the scan still meets them and has to step over them without failing.
  cmd({"SET", key({"dlq", "h"}), "not json"});  // unreadable: no candidate
  put("i", 800, "q", std::nullopt, false, 0);
  cmd({"DEL", key({"dlq", "i"})});  // gone
  // Cutoff 1000, retry limit 2, no namespace, two queues, at most 10 results. "a" (0 retries) and
  // "f" (1) are below the limit, while "b" with 2 is not. The result runs from the oldest failure
  // to the newest.
  auto got = rs().dlq_retry_candidates(1000, 2, std::nullopt, {"q", "x"}, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(ids(*rs().dlq_retry_candidates(1000, 2, std::nullopt, {"q"}, 1)), std::vector<std::string>{"a"});
  // A namespace of nullopt selects letters that have none, not letters of every namespace: "e" is
  // missing from the first result and is the only one here.
  EXPECT_EQ(ids(*rs().dlq_retry_candidates(1000, 2, std::string("acme"), {"q"}, 10)), std::vector<std::string>{"e"});
  // A retry limit of 0 leaves no candidate, as even a letter never retried is not below it.
  EXPECT_TRUE(rs().dlq_retry_candidates(1000, 0, std::nullopt, {"q"}, 10)->empty());
  EXPECT_TRUE(rs().dlq_retry_candidates(1000, 2, std::nullopt, {"q"}, 0)->empty());
}

TEST_F(DlqCandidatesTest, TheScanPagesPastManyIneligibleEntries) {
  // All 700 shed letters score lower than "late", so a scan that stopped after one batch sized to
  // the limit of 3 would find nothing.
  for (int i = 0; i < 700; ++i) put("s" + std::to_string(i), 100, "q", std::nullopt, true, 0);
  put("late", 200, "q", std::nullopt, false, 0);
  EXPECT_EQ(ids(*rs().dlq_retry_candidates(1000, 5, std::nullopt, {"q"}, 3)), std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace orvane::storage::testing

namespace orvane::storage::testing {
namespace {

using DeadLetterCutTest = RedisOpsTest;

// Losing the connection at any point of the move leaves the job either live
// and undead or dead-lettered and archived once, never in between, and a
// move that failed can simply be made again.
TEST_F(DeadLetterCutTest, AConnectionLostAtAnyPointLeavesTheMoveWholeOrUndone) {
  CuttingRelay relay;
  // Opened on the same prefix, so this storage and the fixture's see the same keys. Only its
  // traffic passes through the relay; the checks below use the fixture's own connections and are
  // not affected by a cut.
  auto through = RedisStorage::open(fmt::format("redis://127.0.0.1:{}/0", relay.port()), prefix_);
  ASSERT_TRUE(through) << through.error().message();
  Job probe_job = enqueue_running(job());
  // Read after opening, so that total covers just the one move that is measured.
  const int64_t start = relay.forwarded();
  ASSERT_TRUE(through->move_to_dead_letter(probe_job, "boom", std::nullopt, false));
  const int64_t total = relay.forwarded() - start;
  // Guards the loop against running too few times or not at all: a total above 300 in steps of 11
  // gives at least 28 cuts.
  ASSERT_GT(total, 300);
  int moved = 0, undone = 0;
  for (int64_t cut = 0; cut < total; cut += 11) {
    Job running = enqueue_running(job());
    relay.set_budget(cut);
    auto r = through->move_to_dead_letter(running, "boom", std::nullopt, false);
    relay.set_budget(-1);
    size_t letters = 0;
    // Letters from the probe and from earlier rounds stay in the index, so only those of this
    // round's job are counted.
    for (const std::string& id : zmembers(key({"dlq", "all"}))) {
      auto d = redis_backend::DeadLetterDoc::parse(*get(key({"dlq", id})));
      ASSERT_TRUE(d);
      if (d->original_job_id == running.id) ++letters;
    }
    const bool live = exists(key({"job", running.id}));
    const bool archived = exists(key({"archived", running.id}));
    // A live job must come with a reported failure. In the other branch the result is deliberately
    // not checked: the connection can be lost after EXEC has been applied but before its reply
    // arrives, so a completed move may still report an error.
    if (live) {
      ++undone;
      EXPECT_FALSE(r) << "cut at " << cut << ": success with the job still live";
      EXPECT_EQ(letters, 0u) << "cut at " << cut;
      EXPECT_FALSE(archived) << "cut at " << cut;
      ASSERT_TRUE(rs().move_to_dead_letter(running, "boom", std::nullopt, false));
      EXPECT_FALSE(exists(key({"job", running.id})));
    } else {
      ++moved;
      EXPECT_EQ(letters, 1u) << "cut at " << cut;
      EXPECT_TRUE(archived) << "cut at " << cut;
    }
  }
  // Both outcomes have to occur, otherwise the cuts fell on one side of the commit only and the
  // loop proved half of the claim.
  EXPECT_GT(undone, 0);
  EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace orvane::storage::testing

namespace orvane::storage::testing {
namespace {

using DeadLetterRaceTest = RedisOpsTest;

// Regression: after a lost EXEC the move tried again with the caller's record
// and its old status, so a job requeued between the read and the EXEC was
// still dead-lettered (and left behind in the Pending set). The second pass
// now reads the job again and leaves it.
TEST_F(DeadLetterRaceTest, AJobRequeuedBetweenTheReadAndTheExecIsLeftAlone) {
  Job running = enqueue_running(job());
  RedisStorage other = open_other();
  std::atomic<bool> fired{false};
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // exchange returns the previous value, so just the first SET triggers the requeue and a later
    // pass runs undisturbed. Other commands never reach the exchange.
    if (what != "SET" || fired.exchange(true)) return std::nullopt;
    Job requeued = running;
    requeued.status = JobStatus::Pending;
    requeued.retry_count = 1;
    // The write goes through the second storage's pool, which has no hook, so it cannot call this
    // hook again or mix with the move's own connection.
    auto c = other.pool().get();
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->command({"SET", key({"job", running.id}), requeued.to_json()}));
    // The record and the status sets have to change together, as in a real requeue, for the final
    // check on the Pending set to mean anything.
    EXPECT_TRUE(c->command({"SMOVE", key({"jobs", "status", "1"}), key({"jobs", "status", "0"}), running.id}));
    return std::nullopt;
  });
  auto deps = rs().move_to_dead_letter(running, "boom", std::nullopt, false);
  // The hook captures locals by reference and must be gone before they go out of scope.
  rs().pool().set_fault_hook({});
  ASSERT_TRUE(fired.load());
  // Finding the job no longer running is not an error: the move succeeds with no dependents and
  // writes nothing.
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_TRUE(deps->empty());
  EXPECT_TRUE(zmembers(key({"dlq", "all"})).empty());
  EXPECT_FALSE(exists(key({"archived", running.id})));
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{running.id});
}

// A change that leaves the job as the caller judged it (a progress write)
// only costs a second pass: exactly one dead letter results.
TEST_F(DeadLetterRaceTest, AnUnrelatedChangeBetweenTheReadAndTheExecCostsOnlyAnotherPass) {
  Job running = enqueue_running(job());
  RedisStorage other = open_other();
  std::atomic<int> passes{0};
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // fetch_add returns the count before adding, so the progress write happens at the first SET
    // alone. Status and retry count stay as the caller knew them.
    if (what != "SET" || passes.fetch_add(1) != 0) return std::nullopt;
    Job progressed = running;
    progressed.progress = 50;
    auto c = other.pool().get();
    EXPECT_TRUE(c && c->command({"SET", key({"job", running.id}), progressed.to_json()}));
    return std::nullopt;
  });
  auto deps = rs().move_to_dead_letter(running, "boom", std::nullopt, false);
  rs().pool().set_fault_hook({});
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_GE(passes.load(), 2);
  ASSERT_EQ(zmembers(key({"dlq", "all"})).size(), 1u);
  auto c = conn();
  // The caller's record never had progress 50, so finding it in the archive shows that the move
  // stored the job as read again, not the copy it was handed.
  EXPECT_EQ((*redis_backend::load_archived_job(c, rs(), running.id))->progress, 50);
}

}  // namespace
}  // namespace orvane::storage::testing
