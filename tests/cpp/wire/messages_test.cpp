// Header encoding and decoding of both message families: exact key order and
// absence rules, and what the decoder accepts and refuses with which text.
#include "core/worker/messages.hpp"

#include <gtest/gtest.h>

#include "core/worker/frame_io.hpp"
#include "test_streams.hpp"

namespace orvane::wire {
namespace {

// One row of the encoding table. The name becomes the suffix of the generated test's name, so it
// must be unique within the suite and use just letters, digits and underscores, as googletest
// requires of parameter names.
struct EncodeCase {
  const char* name;
  // Holds a whole family value rather than a bare message struct, so a row has to name its family,
  // as in ExecutorMessage{Heartbeat{3}}. That choice decides which encode_header call the test
  // makes.
  std::variant<ExecutorMessage, SchedulerMessage> message;
  // Compared by content up to the terminating NUL, so an expected header cannot hold a raw NUL
  // byte.
  const char* header;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesKeysInDeclarationOrderWithAbsenceRules) {
  const auto& c = GetParam();
  // The visit peels off just the outer variant. Inside the lambda m is still a complete
  // ExecutorMessage or SchedulerMessage, and its type selects the encoder.
  std::string header = std::visit([](const auto& m) { return encode_header(m); }, c.message);
  // A string comparison instead of a JSON comparison: reordered keys, added spaces or a null in
  // place of an absent key would parse to much the same object but fail here.
  EXPECT_EQ(header, c.header);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, EncodeTest,
    ::testing::Values(
        EncodeCase{"heartbeat", ExecutorMessage{Heartbeat{3}}, R"({"type":"heartbeat","free_slots":3})"},
        EncodeCase{
            "hello_without_token", ExecutorMessage{Hello{"e1", "python", "2.1.0", {"a"}, 2, 1, {}, std::nullopt}},
            R"({"type":"hello","executor_id":"e1","sdk":"python","version":"2.1.0","tasks":["a"],"slots":2,"protocol_version":1,"capabilities":[]})"},
        EncodeCase{
            "hello_with_token", ExecutorMessage{Hello{"e", "s", "v", {}, 1, 1, {"lease"}, "tok"}},
            R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":["lease"],"token":"tok"})"},
        EncodeCase{"success_no_result", ExecutorMessage{Success{"j", std::nullopt, "t", 5, std::nullopt}},
                   R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":5})"},
        EncodeCase{"success_result_lease", ExecutorMessage{Success{"j", 12, "t", 5, "L"}},
                   R"({"type":"success","job_id":"j","result_len":12,"task_name":"t","wall_time_ns":5,"lease":"L"})"},
        EncodeCase{"task_log_no_extra", ExecutorMessage{TaskLog{"j", "t", "INFO", "m", std::nullopt, std::nullopt}},
                   R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":null})"},
        EncodeCase{
            "failure", ExecutorMessage{Failure{"j", "e", -1, 3, "t", 9, true, false, std::nullopt}},
            R"({"type":"failure","job_id":"j","error":"e","retry_count":-1,"max_retries":3,"task_name":"t","wall_time_ns":9,"should_retry":true,"timed_out":false})"},
        EncodeCase{"cancelled", ExecutorMessage{Cancelled{"j", "t", 1, "L"}},
                   R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":1,"lease":"L"})"},
        EncodeCase{"step_commit_run",
                   ExecutorMessage{StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 4, std::nullopt}},
                   R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":4})"},
        EncodeCase{
            "step_commit_sleep", ExecutorMessage{StepCommit{"j", 1, "k", StepKind::Sleep, 77, 0, std::nullopt}},
            R"({"type":"step_commit","job_id":"j","seq":1,"step_key":"k","kind":"sleep","wake_at":77,"payload_len":0})"},
        EncodeCase{"slept", ExecutorMessage{Slept{"j", "t", 100, 2, std::nullopt}},
                   R"({"type":"slept","job_id":"j","task_name":"t","wake_at":100,"wall_time_ns":2})"},
        EncodeCase{"progress", ExecutorMessage{Progress{"j", -2147483648, std::nullopt}},
                   R"({"type":"progress","job_id":"j","progress":-2147483648})"},
        EncodeCase{"shutdown", SchedulerMessage{Shutdown{}}, R"({"type":"shutdown"})"},
        EncodeCase{
            "job_bare",
            SchedulerMessage{Job{"j", "t", 3, 0, 5, "q", 1000, std::nullopt, {}, std::nullopt, std::nullopt}},
            R"({"type":"job","id":"j","task_name":"t","payload_len":3,"retry_count":0,"max_retries":5,"queue":"q","timeout_ms":1000,"namespace":null,"disabled_middleware":[],"metadata":null})"},
        EncodeCase{
            "job_full", SchedulerMessage{Job{"j", "t", 0, 1, 2, "q", 0, "ns", {"m1", "m2"}, "{}", "L"}},
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":1,"max_retries":2,"queue":"q","timeout_ms":0,"namespace":"ns","disabled_middleware":["m1","m2"],"metadata":"{}","lease":"L"})"},
        EncodeCase{"step_ack_ok",
                   SchedulerMessage{StepAck{"j", 2, true, false, std::nullopt, std::nullopt, std::nullopt}},
                   R"({"type":"step_ack","job_id":"j","seq":2,"ok":true,"already":false})"},
        EncodeCase{
            "step_ack_refused", SchedulerMessage{StepAck{"j", 2, false, false, 9, "no", StepFailureKind::Superseded}},
            R"({"type":"step_ack","job_id":"j","seq":2,"ok":false,"already":false,"wake_at":9,"error":"no","failure":"superseded"})"},
        EncodeCase{
            "hello_ack", SchedulerMessage{HelloAck{"prefork", 1, {"lease", "steps"}}},
            R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease","steps"]})"},
        EncodeCase{"escaped_id", SchedulerMessage{Cancel{"a\n\"b\\\x01\té"}},
                   "{\"type\":\"cancel\",\"job_id\":\"a\\n\\\"b\\\\\\u0001\\té\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Regression: bytes that are not UTF-8 were copied into the header as they
// were, so the reader refused the frame and the link ended.
TEST(EncodeTest, BytesThatAreNotUtf8BecomeReplacementCharactersTheReaderAccepts) {
  // Owning strings, because some expected values are concatenated at run time from r.
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // In these rows each ill-formed byte yields its own replacement character, not one per bad
  // sequence: the two overlong bytes give two, the three surrogate bytes three, and the four bytes
  // beyond the range four. The literal "a\xFF" is split from "b" because a hex escape takes as
  // many hex digits as follow, and b is one.
  for (const auto& c : std::vector<Case>{
           {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},  // well formed: unchanged
           {"a\xFF"
            "b",
            "a" + r + "b"},                      // invalid byte
           {"\xC3", r},                          // truncated sequence
           {"\xC0\xAF", r + r},                  // overlong
           {"\xED\xA0\x80", r + r + r},          // surrogate
           {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
       }) {
    // Cancel carries a single string, so nothing but job_id can make the decoder refuse this
    // header.
    const std::string header = encode_header(SchedulerMessage{Cancel{c.in}});
    // Going back through the decoder is the point of the test: it refuses raw invalid UTF-8, as
    // the invalid_utf8 case further down shows, so success means the encoder replaced the bad
    // bytes before writing them.
    auto decoded = decode_scheduler_message(header);
    // Must be an ASSERT: the next line dereferences the result, which holds no message when
    // decoding failed.
    ASSERT_TRUE(decoded) << decoded.error();
    // std::get throws if another message type came back, so this checks the tag as well as the
    // text.
    EXPECT_EQ(std::get<Cancel>(*decoded).job_id, c.out);
  }
}

TEST(EncodeTest, ShutdownFrameIsNineteenBytesAndANewline) {
  std::string out;
  // The writer owns the sink, and the sink appends to out, so out is declared first and outlives
  // both.
  FrameWriter w(std::make_unique<testing::StringSink>(out));
  // The empty last argument means no payload, so the frame must end right after the header's
  // newline.
  ASSERT_TRUE(write_scheduler_frame(w, Shutdown{}, {}));
  // Read while the writer is still alive, so the frame has to reach the sink by the time
  // write_scheduler_frame returns, not when the writer is destroyed.
  EXPECT_EQ(out, "{\"type\":\"shutdown\"}\n");
  // 19 header bytes plus the newline: 8 for the brace, quoted key and colon, 10 for the quoted
  // tag, 1 for the closing brace.
  EXPECT_EQ(out.size(), 20u);
}

// Each case: a header and either the message's re-encoded form or the exact error.
struct DecodeCase {
  // Also the generated test's name suffix. A name needs to be unique only within its own
  // instantiation, since SchedulerHeaders and ExecutorHeaders prefix the two sets.
  const char* name;
  bool scheduler;  // which family decodes it
  // Borrowed pointer, as is expect. Text built at run time must therefore live in an object that
  // lasts until the tests have run, which is why kDeep and the strings beside it sit at namespace
  // scope instead of being temporaries in the tables.
  const char* header;
  const char* expect;  // re-encoded header on success, else the error text
  // Kept apart from expect so that acceptance is checked by itself; the text alone would not say
  // whether it came from encode_header or from an error.
  bool ok;
};

// One fixture serves both families, so the instantiations below share a single test body and
// differ only in their rows.
class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AcceptsOrRefusesWithTheExactText) {
  const auto& c = GetParam();
  // Holds whichever text the decoder led to, the re-encoded header or the error. Re-encoding gives
  // accepted input a normal form: keys return to declaration order, unknown keys disappear and
  // defaults become visible. For example {"job_id":"j","type":"cancel"} comes back with type
  // first. The result thus also depends on the absence rules pinned by the encoding table above.
  std::string got;
  bool ok;
  // The two decoders return different types, so the branches cannot share m; both reduce it to ok
  // and got before the scope ends.
  if (c.scheduler) {
    auto m = decode_scheduler_message(c.header);
    ok = m.has_value();
    got = ok ? encode_header(*m) : m.error();
  } else {
    auto m = decode_executor_message(c.header);
    ok = m.has_value();
    got = ok ? encode_header(*m) : m.error();
  }
  // Not an ASSERT, so the text comparison still runs after a mismatch; streaming got shows the
  // unexpected error or the unexpectedly accepted message.
  EXPECT_EQ(ok, c.ok) << got;
  EXPECT_EQ(got, c.expect);
}

// The order of the tags is part of the exact error text. A new message type, or a reordering of
// the decoder's list, has to be mirrored here.
constexpr const char* kSchedTags = "one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown`";
// Shares no tag with the scheduler list, so a header meant for one family names an unknown variant
// in the other.
constexpr const char* kExecTags =
    "one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, `cancelled`, `step_commit`, `slept`";

// The suffix picks the family (S for scheduler, E for executor) and the prefix the outcome. The
// last argument is therefore a header in the OK macros and an error text in the ERR ones.
#define OK_S(n, h, e) \
  DecodeCase { n, true, h, e, true }
#define ERR_S(n, h, e) \
  DecodeCase { n, true, h, e, false }
#define OK_E(n, h, e) \
  DecodeCase { n, false, h, e, true }
#define ERR_E(n, h, e) \
  DecodeCase { n, false, h, e, false }

// Nested 128 deep counting the header object: refused; one level less: fine.
const std::string kDeep =
    std::string(R"({"type":"shutdown","x":)") + std::string(127, '[') + std::string(127, ']') + "}";
// The header object is level 1 and the 126 brackets bring the depth to 127. With 127 brackets the
// last one would be level 128. The text before the brackets is 23 bytes long, so that bracket sits
// at 23 + 127 = 150, the column in the expected error. The arrays are under a key that shutdown
// ignores, so the limit covers skipped values too.
const std::string kDeepest =
    std::string(R"({"type":"shutdown","x":)") + std::string(126, '[') + std::string(126, ']') + "}";
// A named object and not an inline concatenation, because the table keeps just the pointer from
// c_str().
const std::string kUnknownJob = std::string("unknown variant `Job`, expected ") + kSchedTags;
const std::string kUnknownHeartbeat = std::string("unknown variant `Heartbeat`, expected ") + kExecTags;

// In object form the tag may come last, and when several fields are missing the first in
// declaration order is reported. An absent disabled_middleware, already or capabilities takes its
// default, but an explicit null for the first two is refused. In array form the tag comes first,
// fields follow by position, and the reported length excludes the tag: ["job","a","b"] has length
// 2. There namespace must be present, even as null, so seven fields fail where eight pass, while
// job_defaults omits it from an object freely. Column 20 in trailing_text is the x after the
// 19-byte object.
INSTANTIATE_TEST_SUITE_P(
    SchedulerHeaders, DecodeTest,
    ::testing::Values(
        OK_S("cancel_type_last", R"({"job_id":"j","type":"cancel"})", R"({"type":"cancel","job_id":"j"})"),
        OK_S("cancel_unknown_key", R"({"type":"cancel","x":5,"job_id":"j","y":{"z":[1]}})",
             R"({"type":"cancel","job_id":"j"})"),
        ERR_S("cancel_missing_job_id", R"({"type":"cancel"})", "missing field `job_id`"),
        ERR_S("cancel_duplicate_job_id", R"({"type":"cancel","job_id":"a","job_id":"b"})", "duplicate field `job_id`"),
        ERR_S("duplicate_type", R"({"type":"cancel","type":"cancel","job_id":"a"})", "duplicate field `type`"),
        ERR_S("missing_type", R"({"job_id":"a"})", "missing field `type`"),
        ERR_S("type_not_string", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"),
        ERR_S("job_missing_task_and_queue",
              R"({"type":"job","id":"j","payload_len":0,"retry_count":0,"max_retries":0,"timeout_ms":0})",
              "missing field `task_name`"),
        OK_S(
            "job_defaults",
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":-1,"max_retries":0,"queue":"q","timeout_ms":0})",
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":-1,"max_retries":0,"queue":"q","timeout_ms":0,"namespace":null,"disabled_middleware":[],"metadata":null})"),
        ERR_S(
            "job_null_middleware",
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,"disabled_middleware":null})",
            "invalid type: null, expected a sequence"),
        ERR_S("job_missing_payload_len",
              R"({"type":"job","id":"j","task_name":"t","retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})",
              "missing field `payload_len`"),
        ERR_S("job_steps_missing_payload_len", R"({"type":"job_steps","job_id":"j"})", "missing field `payload_len`"),
        ERR_S(
            "job_negative_payload_len",
            R"({"type":"job","id":"j","task_name":"t","payload_len":-1,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})",
            "invalid value: integer `-1`, expected u64"),
        ERR_S(
            "job_fractional_payload_len",
            R"({"type":"job","id":"j","task_name":"t","payload_len":1.5,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})",
            "invalid type: floating point `1.5`, expected u64"),
        ERR_S(
            "job_retry_count_too_wide",
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":2147483648,"max_retries":0,"queue":"q","timeout_ms":0})",
            "invalid value: integer `2147483648`, expected i32"),
        ERR_S("tag_wrong_case", R"({"type":"Job"})", kUnknownJob.c_str()),
        OK_S("step_ack_defaults", R"({"type":"step_ack","job_id":"j","seq":1,"ok":true,"failure":null})",
             R"({"type":"step_ack","job_id":"j","seq":1,"ok":true,"already":false})"),
        OK_S("step_ack_failure_as_map",
             R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":{"superseded":null}})",
             R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"already":false,"failure":"superseded"})"),
        ERR_S("step_ack_unknown_failure", R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":"fatal"})",
              "unknown variant `fatal`, expected one of `retryable`, `permanent`, `superseded`"),
        ERR_S("step_ack_null_already", R"({"type":"step_ack","job_id":"j","seq":1,"ok":true,"already":null})",
              "invalid type: null, expected a boolean"),
        OK_S("hello_ack_no_capabilities", R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})",
             R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":[]})"),
        OK_S("shutdown_extra_keys", R"({"type":"shutdown","job_id":5,"x":[]})", R"({"type":"shutdown"})"),
        OK_S("crlf_line_end", "{\"type\":\"shutdown\"}\r\n", R"({"type":"shutdown"})"),
        ERR_S("trailing_text", "{\"type\":\"shutdown\"}x\n", "trailing characters at column 20"),
        ERR_S("string_header", R"("cancel")",
              "invalid type: string \"cancel\", expected internally tagged enum SchedulerMessage"),
        OK_S("array_cancel", R"(["cancel","j"])", R"({"type":"cancel","job_id":"j"})"),
        ERR_S("array_job_short", R"(["job","a","b"])",
              "invalid length 2, expected struct variant SchedulerMessage::Job with 11 elements"),
        OK_S(
            "array_job_to_namespace", R"(["job","j","t",0,0,0,"q",0,null])",
            R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,"namespace":null,"disabled_middleware":[],"metadata":null})"),
        ERR_S("array_job_without_namespace", R"(["job","j","t",0,0,0,"q",0])",
              "invalid length 7, expected struct variant SchedulerMessage::Job with 11 elements"),
        ERR_S("array_empty", "[]", "missing field `type`"),
        ERR_S("array_cancel_long", R"(["cancel","a","b"])", "invalid length 2, expected 1 element in sequence"),
        ERR_S("empty_line", "\n", "EOF while parsing a value at column 2"),
        ERR_S("nesting_too_deep", kDeep.c_str(), "recursion limit exceeded at column 150"),
        OK_S("nesting_just_allowed", kDeepest.c_str(), R"({"type":"shutdown"})")),
    [](const auto& info) { return std::string(info.param.name); });

// Number rows sit on both sides of a limit: 4294967295 fits u32 and 4294967296 does not.
// 18446744073709551616 exceeds 64 bits and is reported as floating point, and 1.0 is refused
// although it is whole. A step kind may be a name, a variant index (1 is sleep) or a map with one
// key whose value is null or empty. A missing result_len reads as null, distinct from 0, but in
// array form its position must be filled. In invalid_utf8, 25 bytes precede the bad one, hence
// column 26; the key being unknown does not spare it.
INSTANTIATE_TEST_SUITE_P(
    ExecutorHeaders, DecodeTest,
    ::testing::Values(
        OK_E("heartbeat_type_last", R"({"free_slots":3,"type":"heartbeat","x":{"y":1}})",
             R"({"type":"heartbeat","free_slots":3})"),
        ERR_E("heartbeat_missing", R"({"type":"heartbeat"})", "missing field `free_slots`"),
        ERR_E("heartbeat_duplicate", R"({"type":"heartbeat","free_slots":1,"free_slots":2})",
              "duplicate field `free_slots`"),
        ERR_E("heartbeat_negative", R"({"type":"heartbeat","free_slots":-1})",
              "invalid value: integer `-1`, expected u32"),
        ERR_E("heartbeat_too_wide", R"({"type":"heartbeat","free_slots":4294967296})",
              "invalid value: integer `4294967296`, expected u32"),
        ERR_E("heartbeat_float", R"({"type":"heartbeat","free_slots":1.0})",
              "invalid type: floating point `1.0`, expected u32"),
        ERR_E("heartbeat_beyond_64_bits", R"({"type":"heartbeat","free_slots":18446744073709551616})",
              "invalid type: floating point `18446744073709551616`, expected u32"),
        ERR_E("heartbeat_string", R"({"type":"heartbeat","free_slots":"3"})",
              "invalid type: string \"3\", expected u32"),
        OK_E("heartbeat_max", R"({"type":"heartbeat","free_slots":4294967295})",
             R"({"type":"heartbeat","free_slots":4294967295})"),
        ERR_E("progress_too_wide", R"({"type":"progress","job_id":"j","progress":2147483648})",
              "invalid value: integer `2147483648`, expected i32"),
        OK_E("progress_null_lease", R"({"type":"progress","job_id":"j","progress":-2147483648,"lease":null})",
             R"({"type":"progress","job_id":"j","progress":-2147483648})"),
        ERR_E("failure_missing_error_and_task", R"({"type":"failure","job_id":"j"})", "missing field `error`"),
        ERR_E(
            "failure_bool_as_int",
            R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":0,"should_retry":1,"timed_out":false})",
            "invalid type: integer `1`, expected a boolean"),
        OK_E(
            "hello_no_capabilities_null_token",
            R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"token":null})",
            R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":[]})"),
        ERR_E(
            "hello_null_capabilities",
            R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":null})",
            "invalid type: null, expected a sequence"),
        ERR_E("tag_capitalised", R"({"type":"Heartbeat","free_slots":1})", kUnknownHeartbeat.c_str()),
        ERR_E("number_header", "5", "invalid type: integer `5`, expected internally tagged enum ExecutorMessage"),
        OK_E("success_zero_result",
             R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":1})",
             R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":1})"),
        OK_E("success_missing_result_len", R"({"type":"success","job_id":"j","task_name":"t","wall_time_ns":1})",
             R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1})"),
        ERR_E("step_commit_bad_kind",
              R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"Run","payload_len":0})",
              "unknown variant `Run`, expected `run` or `sleep`"),
        OK_E("step_commit_kind_as_map",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"sleep":{}},"payload_len":0})",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"sleep","payload_len":0})"),
        ERR_E(
            "step_commit_kind_map_two_keys",
            R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":null,"sleep":null},"payload_len":0})",
            "invalid value: map, expected map with a single key"),
        OK_E("step_commit_kind_as_index",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":1,"payload_len":0})",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"sleep","payload_len":0})"),
        ERR_E("step_commit_kind_index_out_of_range",
              R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":2,"payload_len":0})",
              "invalid value: integer `2`, expected variant index 0 <= i < 2"),
        OK_E("step_commit_kind_as_map_with_null",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":null},"payload_len":0})",
             R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":0})"),
        ERR_E("step_commit_kind_map_with_a_value",
              R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":1},"payload_len":0})",
              "invalid type: integer `1`, expected unit variant"),
        OK_E("array_heartbeat", R"(["heartbeat",3])", R"({"type":"heartbeat","free_slots":3})"),
        ERR_E("array_heartbeat_short", R"(["heartbeat"])",
              "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 element"),
        ERR_E("array_heartbeat_long", R"(["heartbeat",3,4])", "invalid length 2, expected 1 element in sequence"),
        OK_E("array_progress_no_lease", R"(["progress","j",7])", R"({"type":"progress","job_id":"j","progress":7})"),
        ERR_E("array_success_without_result_len", R"(["success","j"])",
              "invalid length 1, expected struct variant ExecutorMessage::Success with 5 elements"),
        ERR_E("invalid_utf8", "{\"type\":\"heartbeat\",\"x\":\"\xff\"}", "invalid unicode code point at column 26")),
    [](const auto& info) { return std::string(info.param.name); });

// The preamble decoder needs only the tag and the payload length. It does not check the tag
// against either family, which is why the made-up type x is accepted here though both full
// decoders would refuse it.
TEST(PreambleTest, TakesTheLengthUnderAnyOfItsThreeKeysButOnlyOnce) {
  EXPECT_EQ(decode_preamble(R"({"type":"x","payload_len":5})")->payload_len, 5u);
  // The length may precede the tag, so key order does not matter here either.
  EXPECT_EQ(decode_preamble(R"({"result_len":6,"type":"x"})")->payload_len, 6u);
  // A null length and an absent one both mean that no payload follows, so both give 0.
  EXPECT_EQ(decode_preamble(R"({"type":"x","extra_len":null})")->payload_len, 0u);
  EXPECT_EQ(decode_preamble(R"({"type":"x"})")->payload_len, 0u);
  // Two different length keys clash just as a repeated key would, even when their values agree as
  // here; otherwise it would be unclear how many bytes to read.
  EXPECT_FALSE(decode_preamble(R"({"type":"x","payload_len":1,"extra_len":1})"));
  // A length alone is not enough: the tag is required.
  EXPECT_FALSE(decode_preamble(R"({"payload_len":1})"));
  // The tag must be a string, though its value is not checked.
  EXPECT_FALSE(decode_preamble(R"({"type":7})"));
}

}  // namespace
}  // namespace orvane::wire
