// The job record: status numbers and names, Job::create, the clock, and the
// job document's exact form and reading rules.
#include "core/records/job.hpp"

#include <gtest/gtest.h>

#include "core/records/clock.hpp"

namespace orvane {
namespace {

// Each row is checked both ways: status to number, name and word, and number and name back to the
// status. The lower-case word has no way back, as the last check shows.
TEST(JobStatusTable, NumbersNamesAndWords) {
  struct Case {
    JobStatus s;
    int32_t n;
    const char* name;
    const char* word;
  } cases[] = {{JobStatus::Pending, 0, "Pending", "pending"},
               {JobStatus::Running, 1, "Running", "running"},
               {JobStatus::Complete, 2, "Complete", "complete"},
               {JobStatus::Failed, 3, "Failed", "failed"},
               {JobStatus::Dead, 4, "Dead", "dead"},
               {JobStatus::Cancelled, 5, "Cancelled", "cancelled"}};
  for (const auto& c : cases) {
    EXPECT_EQ(job_status_number(c.s), c.n);
    EXPECT_EQ(job_status_from_number(c.n), c.s);
    EXPECT_EQ(job_status_name(c.s), c.name);
    EXPECT_EQ(job_status_word(c.s), c.word);
    EXPECT_EQ(job_status_from_name(c.name), c.s);
  }
  // Numbers outside 0 to 5 read as Pending instead of failing, so a caller cannot tell such a
  // value from a real 0. The last one does not even fit in 32 bits.
  for (int64_t n : {int64_t{-1}, int64_t{6}, int64_t{7}, int64_t{1} << 40})
    EXPECT_EQ(job_status_from_number(n), JobStatus::Pending);
  // Names match by exact case, and an unknown name gives nothing, where an unknown number gives
  // Pending.
  EXPECT_EQ(job_status_from_name("pending"), std::nullopt);
}

TEST(Clock, BeforeNineteenSeventyReadsZero) {
  // One nanosecond before 1970: seconds of -1 with nearly a full second of nanoseconds added. Even
  // this is held at 0 and does not go negative.
  EXPECT_EQ(ms_from_timespec(-1, 999'999'999), 0);
  EXPECT_EQ(ms_from_timespec(-86400, 0), 0);
  EXPECT_EQ(ms_from_timespec(0, 0), 0);
  EXPECT_EQ(ms_from_timespec(0, 999'999), 0) << "sub-millisecond truncates";
  // 1 s is 1000 ms, 1'999'999 ns adds one whole millisecond, and the remaining 999'999 ns are
  // dropped: 1001.
  EXPECT_EQ(ms_from_timespec(1, 1'999'999), 1001);
  EXPECT_EQ(ms_from_timespec(1'700'000'000, 123'456'789), 1'700'000'000'123);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

// The numbers all differ, so two fields swapped by Job::create would show. The id and depends_on
// stay unset here because the test that uses this sets them itself.
NewJob sample_input() {
  NewJob in;
  in.queue = "emails";
  in.task_name = "send";
  in.payload = {1, 2, 3};
  in.priority = -3;
  in.scheduled_at = 1234;
  in.max_retries = 4;
  in.timeout_ms = 30000;
  in.expires_at = 99;
  in.result_ttl_ms = 60000;
  in.unique_key = "u";
  in.metadata = R"({"k":1})";
  in.notes = "n";
  in.namespace_ = "ns";
  in.debounce_key = "d";
  in.enqueued_by = "me";
  return in;
}

TEST(JobCreate, MovesInputAndResetsAttemptState) {
  NewJob in = sample_input();
  // Read before the job is made, so that created_at can be bracketed between this and a second
  // reading afterwards.
  const int64_t before = now_ms();
  Job j = Job::create(in);
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_GE(j.created_at, before);
  EXPECT_LE(j.created_at, now_ms());
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.queue, "emails");
  EXPECT_EQ(j.task_name, "send");
  EXPECT_EQ(j.payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(j.priority, -3);
  EXPECT_EQ(j.scheduled_at, 1234);
  EXPECT_EQ(j.max_retries, 4);
  EXPECT_EQ(j.timeout_ms, 30000);
  EXPECT_EQ(j.expires_at, 99);
  EXPECT_EQ(j.result_ttl_ms, 60000);
  EXPECT_EQ(j.unique_key, "u");
  EXPECT_EQ(j.metadata, R"({"k":1})");
  EXPECT_EQ(j.notes, "n");
  EXPECT_EQ(j.namespace_, "ns");
  EXPECT_EQ(j.debounce_key, "d");
  EXPECT_EQ(j.enqueued_by, "me");
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_FALSE(j.cancel_requested);
  // One check for five optional fields: a failure says that at least one was set, not which.
  EXPECT_FALSE(j.started_at || j.completed_at || j.result || j.error || j.progress);
  EXPECT_FALSE(j.has_deps);

  // The input has no flag for dependencies; has_deps follows from this list, empty for the first
  // job and with one entry here.
  in.depends_on = {"a"};
  Job k = Job::create(in);
  EXPECT_TRUE(k.has_deps);
  // Ids compare as text, and those drawn later in the same process sort later, even within one
  // millisecond.
  EXPECT_GT(k.id, j.id) << "a later job gets a greater id";

  // A caller that named the job first (a workflow run's node rows) keeps
  // that name.
  in.id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  EXPECT_EQ(Job::create(in).id, "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
}

// Sets all 26 fields of the document to something other than their default, so a field lost in
// writing or reading cannot pass unseen. The times 10 to 14 differ to catch swaps, and the quote,
// newline, non-ASCII letter and nested JSON text exercise the escaping.
Job full_job() {
  Job j;
  j.id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  j.queue = "q";
  j.task_name = "t\"x";
  j.payload = {104, 105};
  j.status = JobStatus::Failed;
  j.priority = 2;
  j.created_at = 10;
  j.scheduled_at = 11;
  j.started_at = 12;
  j.completed_at = 13;
  j.retry_count = 1;
  j.max_retries = 3;
  j.result = std::vector<uint8_t>{0, 255};
  j.error = "boom\n";
  j.timeout_ms = 1000;
  j.unique_key = "uk";
  j.progress = 50;
  j.metadata = R"({"__origin_job_id":"o"})";
  j.notes = "caf\xc3\xa9";
  j.cancel_requested = true;
  j.expires_at = 14;
  j.result_ttl_ms = 15;
  j.namespace_ = "ns";
  j.has_deps = true;
  j.debounce_key = "db";
  j.enqueued_by = "me";
  return j;
}

TEST(JobDocument, WritesAllKeysInFieldOrder) {
  // The text is compared whole because its order and spacing matter: the array form is read by
  // position and the claim patch searches for exact pieces. Bytes become number arrays, and
  // metadata stays a string with its quotes escaped. The notes line is not a raw literal, since
  // its \x escapes must become real UTF-8 bytes.
  EXPECT_EQ(full_job().to_json(), R"({"id":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","queue":"q","task_name":"t\"x",)"
                                  R"("payload":[104,105],"status":"Failed","priority":2,"created_at":10,)"
                                  R"("scheduled_at":11,"started_at":12,"completed_at":13,"retry_count":1,)"
                                  R"("max_retries":3,"result":[0,255],"error":"boom\n","timeout_ms":1000,)"
                                  R"("unique_key":"uk","progress":50,"metadata":"{\"__origin_job_id\":\"o\"}",)"
                                  "\"notes\":\"caf\xc3\xa9\",\"cancel_requested\":true,"
                                  R"("expires_at":14,"result_ttl_ms":15,"namespace":"ns","has_deps":true,)"
                                  R"("debounce_key":"db","enqueued_by":"me"})");

  // Unset optional fields are written as null, not left out, so the same 26 keys appear whatever
  // the job holds.
  Job empty;
  empty.id = "i";
  EXPECT_EQ(empty.to_json(), R"({"id":"i","queue":"","task_name":"","payload":[],"status":"Pending",)"
                             R"("priority":0,"created_at":0,"scheduled_at":0,"started_at":null,)"
                             R"("completed_at":null,"retry_count":0,"max_retries":0,"result":null,)"
                             R"("error":null,"timeout_ms":0,"unique_key":null,"progress":null,)"
                             R"("metadata":null,"notes":null,"cancel_requested":false,"expires_at":null,)"
                             R"("result_ttl_ms":null,"namespace":null,"has_deps":false,)"
                             R"("debounce_key":null,"enqueued_by":null})");
}

TEST(JobDocument, RoundTripsEveryStatusAndFieldValue) {
  for (int n = 0; n <= 5; ++n) {
    Job j = full_job();
    j.status = job_status_from_number(n);
    auto back = Job::from_json(j.to_json());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, j);
  }
  // Empty strings are values like others: a job without even an id reads back equal, since reading
  // asks for the key, not for content.
  Job empty;
  auto back = Job::from_json(empty.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);
}

// The smallest accepted document: the eleven required keys.
constexpr const char* kMinimal =
    R"({"id":"i","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,)"
    R"("created_at":1,"scheduled_at":2,"retry_count":0,"max_retries":0,"timeout_ms":5})";

// Inserts just before the closing brace, so extra must bring its own leading comma when it adds a
// key.
std::string with(std::string_view extra) {
  std::string s = kMinimal;
  s.insert(s.size() - 1, extra);
  return s;
}

// The piece must occur in kMinimal exactly and include one neighbouring comma, or what is left
// would be invalid JSON instead of a document lacking a key.
std::string without(std::string_view key_and_value) {
  std::string s = kMinimal;
  const auto at = s.find(key_and_value);
  EXPECT_NE(at, std::string::npos);
  s.erase(at, key_and_value.size());
  return s;
}

// Errors are raised where reading meets them: the one-key documents lack ten required keys, yet
// report their bad value and not a missing field. Unknown keys are skipped with their nested
// content, while a known key given twice is refused. Numbers are not coerced: 1.0 is no i32, and
// 2147483648 is one above its largest value. A null has_deps is an error, although leaving the key
// out is allowed.
TEST(JobDocument, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;  // "ok" or the error text without its position
  } cases[] = {
      {kMinimal, "ok"},
      {with(R"(,"future":{"nested":[1,{"x":null}]})"), "ok"},
      {with(R"(,"status":"Pending")"), "duplicate field `status`"},
      {without(R"("queue":"q",)"), "missing field `queue`"},
      {without(R"(,"timeout_ms":5)"), "missing field `timeout_ms`"},
      {R"({"status":"pending"})",
       "unknown variant `pending`, expected one of `Pending`, "
       "`Running`, `Complete`, `Failed`, `Dead`, `Cancelled`"},
      {R"({"status":2})", "expected value"},
      {R"({"payload":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"payload":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"priority":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"priority":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"has_deps":null})", "invalid type: null, expected a boolean"},
      {R"("job")", "invalid type: string \"job\", expected struct Job"},
      {with(" ") + " \n", "ok"},
      {std::string(kMinimal) + "{}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = Job::from_json(c.text);
    EXPECT_EQ(j ? std::string("ok") : j.error().message, c.want);
    if (!j) {
      // Lines count from 1, so a 0 would mean that no position was recorded; this holds for the
      // empty text too.
      EXPECT_GT(j.error().line, 0u) << "errors carry a position";
    }
  }
}

TEST(JobDocument, AbsentKeysReadAsTheirDefaults) {
  auto j = Job::from_json(kMinimal);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->cancel_requested);
  EXPECT_FALSE(j->has_deps);
  // The optional fields may be missing altogether; that reads the same as an explicit null.
  EXPECT_FALSE(j->notes || j->namespace_ || j->debounce_key || j->enqueued_by || j->result || j->started_at);
  EXPECT_EQ(j->timeout_ms, 5);

  // Keys in another order, the status in its object form.
  auto k =
      Job::from_json(R"({"timeout_ms":5,"max_retries":0,"retry_count":0,"scheduled_at":2,"created_at":1,)"
                     R"("priority":0,"status":{"Failed":null},"payload":[7],"task_name":"t","queue":"q","id":"i"})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->status, JobStatus::Failed);
  EXPECT_EQ(k->payload, std::vector<uint8_t>{7});
}

TEST(JobDocument, ClaimPatchedTextReads) {
  // The claim script rewrites the raw text in place: status and started_at.
  Job j = Job::create(NewJob{.queue = "q", .task_name = "t"});
  std::string text = j.to_json();
  // 18 is the length of the searched text, and 17 that of the one below. Both are found only while
  // to_json writes no space after the colon and writes an unset started_at as null.
  text.replace(text.find("\"status\":\"Pending\""), 18, "\"status\":\"Running\"");
  text.replace(text.find("\"started_at\":null"), 17, "\"started_at\":1700000000000");
  auto back = Job::from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->status, JobStatus::Running);
  EXPECT_EQ(back->started_at, 1700000000000);
}

TEST(JobDocument, ArrayFormByPosition) {
  Job j = full_job();
  json::Value arr = json::Value::array();
  auto doc = json::parse(j.to_json());
  ASSERT_TRUE(doc);
  // Copies the values in the order of the document's keys, which is the order the array form
  // expects.
  for (const auto& m : doc->root().as_object()) arr.as_array().push_back(m.value);
  auto back = Job::from_value(arr);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, j);

  // The last three may be left off; one more is an invalid length.
  arr.as_array().resize(23);
  auto short_ok = Job::from_value(arr);
  ASSERT_TRUE(short_ok);
  EXPECT_FALSE(short_ok->has_deps);
  EXPECT_EQ(short_ok->enqueued_by, std::nullopt);
  // At 22 the namespace is gone as well. The error names the full 26 elements, although 23 are
  // enough.
  arr.as_array().resize(22);
  auto too_short = Job::from_value(arr);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message, "invalid length 22, expected struct Job with 26 elements");
}

// Only a non-empty string under the key of a JSON object counts. Anything else, text that is not
// JSON included, falls back to the job's own id without an error.
TEST(JobOrigin, OriginIdFromMetadataElseOwnId) {
  struct Case {
    std::optional<std::string> metadata;
    const char* want;
  } cases[] = {
      {R"({"__origin_job_id":"root"})", "root"},
      {R"({"__origin_job_id":""})", "self"},
      {R"({"__origin_job_id":7})", "self"},
      {R"({"other":"x"})", "self"},
      {R"(["__origin_job_id"])", "self"},
      {"not json", "self"},
      {std::nullopt, "self"},
  };
  for (const auto& c : cases) {
    Job j;
    j.id = "self";
    j.metadata = c.metadata;
    EXPECT_EQ(j.origin_job_id(), c.want) << c.metadata.value_or("<none>");
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(JobDocument, EveryTruncationIsRefusedWithAPosition) {
  // A document cut short anywhere (a lost tail of a stored value) must never
  // read as a job, and the error must say where reading stopped.
  const std::string text = full_job().to_json();
  // Stops one short of the full length: the longest prefix lacks only the closing brace. Some cuts
  // fall inside an escape or between the two bytes of the accented letter.
  for (size_t n = 0; n < text.size(); ++n) {
    auto j = Job::from_json(std::string_view(text).substr(0, n));
    ASSERT_FALSE(j) << "prefix of " << n << " bytes read as a job";
    // The document is a single line, since the newline in the error field is written as an escape.
    EXPECT_EQ(j.error().line, 1u) << j.error().text();
    EXPECT_GE(j.error().column, 1u);
  }
}

}  // namespace
}  // namespace orvane
