// JSON document forms of the operational records: exact output, defaults of
// absent keys, refusals, and round trips.
#include "core/records/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

// Builds records field by field, turns them into text with to_json and compares the whole string,
// so member order, spacing and explicit nulls are all part of what is pinned. The later tests go
// the other way: from_json gives either a record or an error, and its defaults, messages and
// equality with the source record are checked. A change to a struct's members or their defaults
// therefore has to be matched in the literals here. The tests share no state; the last one covers
// the mode and circuit state words instead of documents.
TEST(RecordDocuments, WriteExactForms) {
  // The values are given by position. Bytes are written as an array of numbers, not as text, and
  // an empty optional keeps its key with null instead of being left out.
  ReplayHistoryEntry r{"r1", "o1", "n1", 5, std::vector<uint8_t>{104, 105}, std::nullopt, std::nullopt, "e"};
  EXPECT_EQ(r.to_json(), R"({"id":"r1","original_job_id":"o1","replay_job_id":"n1","replayed_at":5,)"
                         R"("original_result":[104,105],"replay_result":null,"original_error":null,)"
                         R"("replay_error":"e"})");

  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((JobError{"e1", "j1", 2, "bad \"x\"", 9}).to_json(),
            R"({"id":"e1","job_id":"j1","attempt":2,"error":"bad \"x\"","failed_at":9})");

  // Only the name is set, so the rest of the text pins the struct's own initial values, such as 5
  // probes and a rate of 0.8.
  CircuitBreakerState b;
  b.task_name = "t";
  EXPECT_EQ(b.to_json(), R"({"task_name":"t","state":0,"failure_count":0,"last_failure_at":null,)"
                         R"("opened_at":null,"half_open_at":null,"threshold":0,"window_ms":0,"cooldown_ms":0,)"
                         R"("half_open_max_probes":5,"half_open_success_rate":0.8,"half_open_probe_count":0,)"
                         R"("half_open_success_count":0,"half_open_failure_count":0})");
  // JSON has no NaN, so the writer puts null there. The search text includes the comma to match
  // the whole member.
  b.half_open_success_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(b.to_json().find(R"("half_open_success_rate":null,)"), std::string::npos);

  // durable and mode are left unset on purpose: they must appear as false and "fanout".
  SubEntry s;
  s.topic = "t";
  s.subscription_name = "s";
  s.task_name = "h";
  s.queue = "q";
  s.active = true;
  s.created_at = 3;
  s.priority = -1;
  EXPECT_EQ(s.to_json(), R"({"topic":"t","subscription_name":"s","task_name":"h","queue":"q","active":true,)"
                         R"("durable":false,"owner_worker_id":null,"created_at":3,"priority":-1,)"
                         R"("max_retries":null,"timeout_ms":null,"mode":"fanout","cursor":null})");

  // Nearly all members are strings, so a swapped pair would still compile; the differing values
  // make such a swap show up in the text.
  AuditRecord a{"a1", "default", 7, "token", "tk", "me", "pause_queue", "queue", std::nullopt, "ok", "write"};
  EXPECT_EQ(a.to_json(), R"({"id":"a1","namespace":"default","at_ms":7,"principal_kind":"token",)"
                         R"("token_id":"tk","principal":"me","operation":"pause_queue","target_kind":"queue",)"
                         R"("target":null,"outcome":"ok","access":"write"})");

  EXPECT_EQ((LogEntry{"l", "j", "t", "info", "m", std::nullopt, 4, "ns"}).to_json(),
            R"({"id":"l","job_id":"j","task_name":"t","level":"info","message":"m",)"
            R"("extra":null,"logged_at":4,"namespace":"ns"})");
  EXPECT_EQ((MetricEntry{"m", "t", "j", 10, 20, true, 30, std::nullopt}).to_json(),
            R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":10,"memory_bytes":20,)"
            R"("succeeded":true,"recorded_at":30,"namespace":null})");
}

TEST(RecordDocuments, AbsentKeysTakeTheirDefaults) {
  // principal_kind, target_kind, target and access are missing here. The first and last fall back
  // to words, the optional target_kind to no value.
  auto a = AuditRecord::from_json(R"({"id":"a","namespace":"n","at_ms":1,"token_id":"t","principal":"p",)"
                                  R"("operation":"o","outcome":"ok"})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->principal_kind, "token");
  EXPECT_EQ(a->access, "write");
  EXPECT_EQ(a->target_kind, std::nullopt);

  auto b = CircuitBreakerState::from_json(R"({"task_name":"t","state":1,"failure_count":2,"threshold":3,"window_ms":4,)"
                                          R"("cooldown_ms":5})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->last_failure_at || b->opened_at || b->half_open_at);
  EXPECT_EQ(b->half_open_max_probes, 5);
  EXPECT_EQ(b->half_open_success_rate, 0.8);
  EXPECT_EQ(b->half_open_probe_count + b->half_open_success_count + b->half_open_failure_count, 0);

  // The unknown key holds a nested array and object, which the reader has to skip as a whole
  // before it reaches the end of the document.
  auto s = SubEntry::from_json(R"({"topic":"t","subscription_name":"s","task_name":"h","queue":"q","active":true,)"
                               R"("durable":false,"created_at":1,"unknown":[{"x":1}]})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->mode, "fanout");
  EXPECT_FALSE(s->owner_worker_id || s->priority || s->max_retries || s->timeout_ms || s->cursor);
}

TEST(RecordDocuments, Refusals) {
  // The lambda is generic because each from_json returns its own result type. An input accepted by
  // mistake yields "ok", which matches none of the expected messages.
  auto check = [](auto result, const char* want) {
    EXPECT_EQ(result ? std::string("ok") : result.error().message, want);
  };
  check(JobError::from_json(R"({"id":"e","job_id":"j","attempt":1,"error":"x"})"), "missing field `failed_at`");
  // The repeat is refused although both values are equal and no field is missing.
  check(JobError::from_json(R"({"id":"e","job_id":"j","attempt":1,"error":"x","failed_at":1,"id":"e"})"),
        "duplicate field `id`");
  // An array is refused for its length, not its type, whereas the bare number on the next check is
  // refused for its type.
  check(JobError::from_json("[]"), "invalid length 0, expected struct JobError with 5 elements");
  check(JobError::from_json("5"), "invalid type: integer `5`, expected struct JobError");
  // Null is not the same as absent: without the key this field becomes "token", with null it is an
  // error. The bad value is also reported ahead of the missing id.
  check(AuditRecord::from_json(R"({"principal_kind":null})"), "invalid type: null, expected a string");
  check(CircuitBreakerState::from_json(R"({"half_open_success_rate":"0.5"})"),
        "invalid type: string \"0.5\", expected f64");
  // A float is refused for an integer field even when its value is whole; the opposite direction,
  // an integer for a float field, is accepted.
  check(CircuitBreakerState::from_json(R"({"threshold":5.0})"), "invalid type: floating point `5.0`, expected i32");
  check(LogEntry::from_json("true"), "invalid type: boolean `true`, expected struct LogEntry");
  check(MetricEntry::from_json(R"({"succeeded":1})"), "invalid type: integer `1`, expected a boolean");
  // Elements must fit a byte, so -1 is reported as a bad value and not as a bad type.
  check(ReplayHistoryEntry::from_json(R"({"original_result":[1,-1]})"), "invalid value: integer `-1`, expected u8");
  check(ReplayHistoryEntry::from_json("null"), "invalid type: null, expected struct ReplayHistoryEntry");
  // With several required fields missing, the message names topic.
  check(SubEntry::from_json("{}"), "missing field `topic`");
}

TEST(RecordDocuments, FiniteFloatsRoundTrip) {
  // Equality is exact, so the writer must emit enough digits for 1.0 / 3.0 and handle a tiny
  // exponent. The -2.5 shows that reading applies no 0 to 1 range to the rate.
  for (double rate : {0.8, 1.0, 0.0, 0.75, 1.0 / 3.0, 1e-300, -2.5}) {
    CircuitBreakerState b{"t", 2, 1, 10, 11, 12, 3, 4, 5, 6, rate, 7, 8, 9};
    auto back = CircuitBreakerState::from_json(b.to_json());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, b);
  }
  // An integer rate reads as a float.
  auto one =
      CircuitBreakerState::from_json(R"({"task_name":"t","state":0,"failure_count":0,"threshold":1,"window_ms":1,)"
                                     R"("cooldown_ms":1,"half_open_success_rate":1})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->half_open_success_rate, 1.0);
}

TEST(RecordDocuments, EveryRecordRoundTrips) {
  // The error text is a multi-byte UTF-8 character, which must come back as the same three bytes.
  JobError e{"e", "j", -1, "\xe2\x9c\x93", 1};
  AuditRecord a{"a", "", 1, "session", "t", "p", "o", "k", "x", "denied", "read"};
  // extra holds JSON text but is a plain string member, so its quotes must be escaped and it must
  // not return as a nested object.
  LogEntry l{"l", "j", "t", "warn", "line\n2", "{\"k\":1}", 2, std::nullopt};
  // The int64 limits would not survive a detour through double, where the maximum rounds up to
  // 2^63.
  MetricEntry m{"m",   "t", "j", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                false, 3,   "ns"};
  // An empty byte list and no list must stay distinct, and 0 and 255 are the ends of the byte
  // range.
  ReplayHistoryEntry r{"r", "o", "n", 4, std::vector<uint8_t>{}, std::vector<uint8_t>{0, 255}, "x", std::nullopt};
  SubEntry s{"t", "s", "h", "q", false, true, "w", 5, 1, 2, 3, "log", "c"};
  EXPECT_EQ(*JobError::from_json(e.to_json()), e);
  EXPECT_EQ(*AuditRecord::from_json(a.to_json()), a);
  EXPECT_EQ(*LogEntry::from_json(l.to_json()), l);
  EXPECT_EQ(*MetricEntry::from_json(m.to_json()), m);
  EXPECT_EQ(*ReplayHistoryEntry::from_json(r.to_json()), r);
  EXPECT_EQ(*SubEntry::from_json(s.to_json()), s);
}

TEST(TopicModeText, TextsNamesAndParse) {
  EXPECT_EQ(topic_mode_text(TopicMode::Fanout), "fanout");
  EXPECT_EQ(topic_mode_text(TopicMode::Log), "log");
  EXPECT_EQ(topic_mode_name(TopicMode::Fanout), "Fanout");
  EXPECT_EQ(topic_mode_name(TopicMode::Log), "Log");
  EXPECT_EQ(parse_topic_mode("log"), TopicMode::Log);
  EXPECT_EQ(parse_topic_mode("fanout"), TopicMode::Fanout);
  // Parsing is case-sensitive and takes the lowercase text, not the capitalised name, and the
  // error quotes the input as given.
  EXPECT_EQ(parse_topic_mode("Log").error(), "unknown subscription mode 'Log' (expected 'fanout' or 'log')");
  EXPECT_EQ(parse_topic_mode("").error(), "unknown subscription mode '' (expected 'fanout' or 'log')");
  EXPECT_EQ(circuit_state_word(0), "closed");
  EXPECT_EQ(circuit_state_word(1), "open");
  EXPECT_EQ(circuit_state_word(2), "half_open");
  // A number outside 0 to 2 falls back to "closed" instead of failing.
  EXPECT_EQ(circuit_state_word(3), "closed");
}

}  // namespace
}  // namespace orvane
