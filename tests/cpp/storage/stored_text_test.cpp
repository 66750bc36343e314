// Texts holding NUL, given to every kind of operation: each is refused with
// one error on every backend, and nothing is written.
//
// Regression: PostgreSQL cut a text at its NUL ("a\0b" was stored, looked up
// and compared as "a") while SQLite kept it whole, so one input gave two
// results: two unique keys that differ after the NUL held one job on
// PostgreSQL, and a lookup of "id\0x" found the job "id".
#include <functional>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using namespace std::string_literals;

// Empty on purpose: it gives the suite its own name, while the operations stay in a table outside
// the fixture and receive the storage and the text as arguments.
class StoredTextTest : public StorageTest {};

// One operation with the text put in one place. The label ends up in the failure trace, and the
// result is cut down to a status so that calls returning different values fit one table.
struct StoredTextCase {
  const char* what;
  std::function<Status(const Storage&, const std::string& text)> run;
};

// Drops the value and passes the error on unchanged, since the test compares both its message and
// its code.
template <class T>
Status stored_status(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

// Starts from the fixture's ordinary job and lets the callback change it, so that in a NUL case
// the field under test is what gets the job refused.
NewJob job_with(const std::function<void(NewJob&)>& set) {
  NewJob j = StorageTest::job();
  set(j);
  return j;
}

const StoredTextCase kCases[] = {
    {"task name",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.task_name = t; })}));
     }},
    {"queue name",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.queue = t; })}));
     }},
    {"namespace",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.namespace_ = t; })}));
     }},
    {"notes",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.notes = t; })}));
     }},
    {"enqueued by",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.enqueued_by = t; })}));
     }},
    {"dependency id",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue({job_with([&](NewJob& j) { j.depends_on = {t}; })}));
     }},
    {"one job of a batch",
     [](const Storage& s, const std::string& t) {
       // The bad job stands between two good ones. A backend that wrote the first before checking
       // the second would change the live count and fail the test.
       return stored_status(
           s.enqueue_batch({StorageTest::job(), job_with([&](NewJob& j) { j.task_name = t; }), StorageTest::job()}));
     }},
    {"unique key",
     [](const Storage& s, const std::string& t) {
       return stored_status(s.enqueue_unique({job_with([&](NewJob& j) { j.unique_key = t; })}));
     }},
    {"unique key in a batch",
     [](const Storage& s, const std::string& t) {
       // The good key comes first, so the check has to reach past the first job before anything is
       // written.
       return stored_status(s.enqueue_unique_batch(
           {job_with([](NewJob& j) { j.unique_key = "plain"; }), job_with([&](NewJob& j) { j.unique_key = t; })}));
     }},
    {"debounce key",
     [](const Storage& s, const std::string& t) {
       return stored_status(
           s.enqueue_debounced(DebounceOptions{1000, 1000}, {job_with([&](NewJob& j) { j.debounce_key = t; })}));
     }},
    {"job id looked up",
     [](const Storage& s, const std::string& t) { return stored_status(s.get_job(t, std::nullopt)); }},
    {"job cancelled",
     [](const Storage& s, const std::string& t) { return stored_status(s.cancel_job(t, std::nullopt)); }},
    {"queue counted",
     [](const Storage& s, const std::string& t) { return stored_status(s.count_pending_by_queue(t, std::nullopt)); }},
    {"one of a list of job ids",
     [](const Storage& s, const std::string& t) { return stored_status(s.claim_executions({"x", t}, "owner")); }},
    {"queue paused", [](const Storage& s, const std::string& t) { return s.pause_queue(t, std::nullopt); }},
    {"setting key", [](const Storage& s, const std::string& t) { return s.set_setting(t, "v"); }},
    {"setting value", [](const Storage& s, const std::string& t) { return s.set_setting("k", t); }},
    {"lock name",
     [](const Storage& s, const std::string& t) { return stored_status(s.acquire_lock(std::nullopt, t, "me", 1000)); }},
    {"worker id",
     [](const Storage& s, const std::string& t) {
       return s.register_worker(WorkerRegistration{.worker_id = t, .queues = "default", .threads = 1});
     }},
};

TEST_P(StoredTextTest, ATextHoldingNulIsRefusedAndNothingIsWritten) {
  // The s suffix keeps all five characters. Built from a plain literal, the string would end at
  // the NUL and hold just "ab", which is not refused for a NUL.
  const std::string text = "ab\0cd"s;
  // In a raw string the \0 is a backslash and a zero, so the message is expected to show the NUL
  // in escaped form and not to contain one.
  const std::string want = R"(text must not contain NUL (\0): "ab\0cd")";
  // The families are counted in a fixed order, which lets two snapshots be compared as whole
  // vectors.
  auto table_counts = [&] {
    std::vector<int64_t> n;
    for (Family f :
         {Family::Live, Family::Dependencies, Family::PausedQueues, Family::Settings, Family::Locks, Family::Workers}) {
      n.push_back(records(f));
    }
    return n;
  };
  for (const StoredTextCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because the call with "ab" at the end of an earlier case may have
    // written records.
    const auto before = table_counts();
    auto refused = c.run(st(), text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), want);
    EXPECT_EQ(refused.error().code(), ErrorCode::Permanent);
    EXPECT_EQ(table_counts(), before);
    // The text cut at its NUL is an ordinary text (a dependency of that id
    // does not exist, which is another error).
    auto plain = c.run(st(), "ab");
    if (!plain) {
      EXPECT_NE(plain.error().message(), want);
    }
  }
}

TEST_P(StoredTextTest, TheRefusalQuotesTheStartOfALongTextWholeCharactersOnly) {
  // The 38 x's and the first two-byte character make 40 bytes, and the second such character ends
  // at byte 42. The message must stop after the first one, not inside the second. The NUL lies
  // beyond the quoted part, so the refusal cannot depend on the excerpt.
  const std::string text = std::string(38, 'x') + "\xc3\xa9\xc3\xa9" + "\0tail"s;
  auto out = st().enqueue({job_with([&](NewJob& j) { j.task_name = text; })});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "text must not contain NUL (\\0): \"" + std::string(38, 'x') + "\xc3\xa9\"...");
}

ORVANE_STORAGE_SUITE(StoredTextTest);

}  // namespace
}  // namespace orvane::storage::testing
