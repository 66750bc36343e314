// Periodic tasks on Redis: one key per (namespace, name) and the due index of
// whole keys, what the scans skip or tidy, and the two ways an unreadable
// document is reported.
#include "core/storage/redis_backend/periodic_doc.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class PeriodicKeysTest : public RedisOpsTest {
 protected:
  // Registers a task through the store under test. The default next run of 100 makes it due for
  // the scans below that ask at 100. The ASSERT returns from this helper only, so a failed
  // registration is recorded while the calling test runs on.
  void declare(std::string name, std::optional<std::string> ns, int64_t next_run = 100) const {
    NewPeriodic p;
    p.name = std::move(name);
    p.task_name = "t";
    p.cron_expr = "* * * * * * *";
    p.next_run = next_run;
    p.namespace_ = std::move(ns);
    ASSERT_TRUE(rs().register_periodic(p));
  }
};

TEST_F(PeriodicKeysTest, EachNamespaceAndNameHasItsOwnKeyAndTheDueIndexHoldsWholeKeys) {
  declare("a", std::string("x"));
  declare("a", std::nullopt);
  declare("a", std::string(""));
  declare("b:c", std::string("x:y"));
  // The namespace segment is its length, a colon and its text, or "-" for none. So an empty
  // namespace ("0:") stays apart from no namespace, and "3:x:y" shows where the namespace ends
  // although it and the name "b:c" contain colons.
  for (const auto& [seg, name] :
       std::vector<std::pair<std::string, std::string>>{{"1:x", "a"}, {"-", "a"}, {"0:", "a"}, {"3:x:y", "b:c"}}) {
    SCOPED_TRACE(seg);
    const std::string stored = k({"periodic", seg, name});
    EXPECT_TRUE(exists(stored));
    // The member is the full key, prefix included, and its score is the task's next run.
    EXPECT_EQ(zscore(k({"periodic", "due"}), stored), 100.0);
  }
  // Pins the stored text byte for byte: field order, unset optionals written as null, and the
  // defaults declare() leaves alone.
  EXPECT_EQ(get(k({"periodic", "-", "a"})),
            R"({"name":"a","task_name":"t","cron_expr":"* * * * * * *","args":null,"kwargs":null,"queue":"default",)"
            R"("enabled":true,"last_run":null,"next_run":100,"timezone":null,"namespace":null})");
  // Disabling takes the task out of the due index, so a due scan does not meet it there.
  ASSERT_TRUE(*rs().set_periodic_enabled("a", false, std::string("x")));
  EXPECT_EQ(zscore(k({"periodic", "due"}), k({"periodic", "1:x", "a"})), std::nullopt);
  EXPECT_TRUE(*rs().delete_periodic("a", std::nullopt));
  EXPECT_FALSE(exists(k({"periodic", "-", "a"})));
  EXPECT_EQ(zscore(k({"periodic", "due"}), k({"periodic", "-", "a"})), std::nullopt);
}

TEST_F(PeriodicKeysTest, ScansSkipMisplacedAndVanishedDocumentsAndDropForeignDueMembers) {
  declare("a", std::nullopt);
  // A document under a key its own name does not give, a due member whose
  // document is gone, and a member outside the task keys.
  cmd({"SET", k({"periodic", "-", "elsewhere"}), *get(k({"periodic", "-", "a"}))});
  // A score of 50 puts both extra members within the scan at 100, ahead of the real task.
  cmd({"ZADD", k({"periodic", "due"}), "50", k({"periodic", "-", "gone"})});
  cmd({"ZADD", k({"periodic", "due"}), "50", "stranger"});
  auto listed = rs().list_periodic(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  auto due = rs().due_periodic_tasks(100, std::nullopt);
  ASSERT_TRUE(due) << due.error().message();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().name, "a");
  // The due scan itself removed this member, so these checks must follow it; the entry of the
  // vanished document keeps its score.
  EXPECT_EQ(zscore(k({"periodic", "due"}), "stranger"), std::nullopt);
  EXPECT_EQ(zscore(k({"periodic", "due"}), k({"periodic", "-", "gone"})), 50.0);
  EXPECT_TRUE(exists(k({"periodic", "-", "elsewhere"}))) << "left in place";
}

// Regression: the due scan listed a task that another scheduler advanced
// between the scan's index read and its document read, so the task's next
// occurrence fired early under that occurrence's key, and again when due.
TEST_F(PeriodicKeysTest, ATaskAdvancedBetweenTheIndexReadAndItsDocumentReadIsNotListedDue) {
  declare("a", std::nullopt, 1000);
  const RedisStorage other = open_other();
  bool advanced = false;
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // The first GET comes after the index has offered the task at 1000, which is due at 1500.
    // Advancing it here moves the next run to 2000, so only a second check against the document
    // can leave it out. The flag is set first so that the advance happens once.
    if (what == "GET" && !advanced) {
      advanced = true;
      EXPECT_TRUE(*other.advance_periodic("a", 1500, 2000, 1000, std::nullopt));
    }
    // No error is injected; the GET goes ahead and reads the advanced document.
    return std::nullopt;
  });
  auto due = rs().due_periodic_tasks(1500, std::nullopt);
  // The hook refers to this test's locals, so it is cleared before an ASSERT can return and leave
  // it dangling.
  rs().pool().set_fault_hook(nullptr);
  // Without this, an empty result could come from a scan that never reached the hook.
  ASSERT_TRUE(advanced);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_TRUE(due->empty()) << "listed with next run " << due->front().next_run;
}

TEST_F(PeriodicKeysTest, AnUnreadableDocumentFailsTheScansAsJsonAndTheUpdatesAsACodecError) {
  declare("a", std::nullopt);
  // Valid JSON without next_run. The optional fields are absent too, yet the error names next_run.
  // The raw SET leaves the due index alone, so the due scan still reaches this document.
  const std::string broken = R"({"name":"a","task_name":"t","cron_expr":"c","queue":"q","enabled":true})";
  cmd({"SET", k({"periodic", "-", "a"}), broken});
  auto listed = rs().list_periodic(std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), ErrorCode::Json);
  EXPECT_TRUE(listed.error().message().starts_with("json error: missing field `next_run`")) << listed.error().message();
  EXPECT_EQ(rs().due_periodic_tasks(100, std::nullopt).error().code(), ErrorCode::Json);
  // Both updates must read the document before they write, and refuse it with the same text.
  for (auto r :
       {rs().set_periodic_enabled("a", false, std::nullopt), rs().advance_periodic("a", 1, 2, 100, std::nullopt)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "redis error: malformed periodic task document - Parse: missing field `next_run`"))
        << r.error().message();
  }
  EXPECT_EQ(get(k({"periodic", "-", "a"})), broken) << "nothing written";
}

TEST_F(PeriodicKeysTest, TheDocumentReadsBothFormsAndKeepsEmptyArgsApartFromNone) {
  // Empty args beside absent kwargs, and a negative last run, must survive the round trip
  // unchanged.
  PeriodicEntry e{"n", "t", "c", std::vector<uint8_t>{}, std::nullopt, "q", false, -5, 7, "UTC", "ns"};
  auto back = redis_backend::read_periodic_document(redis_backend::periodic_document(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // The array form goes by position. These ten elements stop before the namespace, which then
  // reads as none.
  auto array = redis_backend::read_periodic_document(R"(["n","t","c",[1,2],null,"q",true,null,7,null])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->args, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(array->namespace_, std::nullopt);
  // Nine elements lack the timezone as well, and that is refused: a null there must be written
  // out.
  auto short_array = redis_backend::read_periodic_document(R"(["n","t","c",null,null,"q",true,null,7])");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().message.starts_with("invalid length 9, expected struct PeriodicEntry with 11"))
      << short_array.error().message;
}

}  // namespace
}  // namespace orvane::storage::testing
