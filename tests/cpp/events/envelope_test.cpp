// The CloudEvents envelope of every event kind (exact compact JSON, with and
// without payload), the event id, the time form, filters, subject templates
// and subject tokens.
#include <gtest/gtest.h>

#include <string>

#include "core/events/cloudevent.hpp"
#include "core/events/filter.hpp"
#include "core/events/subject.hpp"

namespace orvane::events {
namespace {

// Pins the exact text that job events produce: the envelope JSON, the event id, timestamps,
// base64, filter decisions and message subjects. sample builds a minimal event, and as_emitted
// adds the fields that belong to its kind. envelope_cases writes the expected JSON by hand through
// head, and the parameterised Envelope test compares it with the rendered event, with and without
// payload. The filter and subject tests reuse sample and change single fields. The literals in
// head depend on the values set in sample, so the two must change together.
constexpr const char* kJob = "0190a5f4-7c1e-7b3a-9f00-1234567890ab";

// The optional fields stay unset, so a test can show how absence is rendered. The namespace is not
// assigned either and keeps the event's own initial value, which the expectations below take to be
// "default".
JobEvent sample(EventKind kind) {
  JobEvent e;
  e.kind = kind;
  e.job_id = kJob;
  e.queue = "emails";
  e.task_name = "send";
  // The last three digits are the milliseconds; the whole value renders as
  // 2023-11-14T22:13:20.123Z, the literal used in head.
  e.time_ms = 1700000000123;
  return e;
}

// What each kind carries when the scheduler builds it.
JobEvent as_emitted(EventKind kind) {
  JobEvent e = sample(kind);
  switch (kind) {
    case EventKind::Enqueued:
      // Zero is a present value and must be told apart from an unset one. With no claim epoch, the
      // id reads ":0:-:job.enqueued".
      e.attempt = 0;
      break;
    case EventKind::Started:
      e.attempt = 2;
      e.claim_epoch = 17;
      break;
    case EventKind::Completed:
      e.attempt = 2;
      e.claim_epoch = 17;
      e.wall_time_ns = 1500;
      break;
    case EventKind::Failed:
    case EventKind::Retrying:
    case EventKind::Dead:
      e.attempt = 1;
      e.claim_epoch = 3;
      // The embedded quotes force JSON escaping in the expected text.
      e.error = "boom \"quoted\"";
      // Setting false explicitly makes the member appear in the JSON, whereas an unset one is left
      // out, as for the other kinds.
      e.timed_out = false;
      break;
    case EventKind::Cancelled:
      // A namespace other than the default shows that both the data and the envelope attribute
      // take it from the event. Attempt and claim epoch stay unset, giving ":-:-:" in the id.
      e.namespace_ = "tenant-a";
      e.reason = "user asked";
      break;
    case EventKind::Sleeping:
      e.attempt = 1;
      e.claim_epoch = 4;
      e.wake_at_ms = 1700000005000;
      break;
  }
  return e;
}

struct EnvelopeCase {
  EventKind kind;
  bool with_payload;
  std::string json;
};

// Members are written in alphabetical order because the comparison is on exact text. The data
// argument is inserted as raw JSON, while the other arguments go between quotes without escaping,
// so they must not need any.
std::string head(const std::string& data, const std::string& id, const std::string& ns, const std::string& type) {
  return "{\"data\":" + data + ",\"datacontenttype\":\"application/json\",\"id\":\"" + id +
         "\",\"orvanenamespace\":\"" + ns +
         "\",\"orvanequeue\":\"emails\",\"orvanetask\":\"send\",\"source\":\"/orvane\",\"specversion\":\"1.0\","
         "\"subject\":\"" +
         kJob + "\",\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"org.kelvarin.orvane." + type + "\"}";
}

std::vector<EnvelopeCase> envelope_cases() {
  const std::string j = kJob;
  // "aGk=" is the base64 form of the two bytes "hi" that the test puts into the event. The leading
  // comma lets the fragment vanish entirely when there is no payload.
  const std::string b64 = ",\"payload_base64\":\"aGk=\"";
  // Failed, Retrying and Dead carry the same data, so the three differ in just the id and the
  // type.
  auto failure = [&](const std::string& p) {
    return "{\"attempt\":1,\"error\":\"boom \\\"quoted\\\"\",\"job_id\":\"" + j + "\",\"namespace\":\"default\"" + p +
           ",\"queue\":\"emails\",\"task\":\"send\",\"timed_out\":false}";
  };
  std::vector<EnvelopeCase> out;
  // Two passes over eight kinds give sixteen cases.
  for (bool p : {false, true}) {
    const std::string pl = p ? b64 : "";
    out.push_back({EventKind::Enqueued, p,
                   head("{\"attempt\":0,\"job_id\":\"" + j + "\",\"namespace\":\"default\"" + pl +
                            ",\"queue\":\"emails\",\"task\":\"send\"}",
                        j + ":0:-:job.enqueued", "default", "job.enqueued")});
    // The claim epoch 17 shows up in the id but not in the data object, which carries the attempt
    // alone.
    out.push_back({EventKind::Started, p,
                   head("{\"attempt\":2,\"job_id\":\"" + j + "\",\"namespace\":\"default\"" + pl +
                            ",\"queue\":\"emails\",\"task\":\"send\"}",
                        j + ":2:17:job.started", "default", "job.started")});
    out.push_back({EventKind::Completed, p,
                   head("{\"attempt\":2,\"job_id\":\"" + j + "\",\"namespace\":\"default\"" + pl +
                            ",\"queue\":\"emails\",\"task\":\"send\",\"wall_time_ns\":1500}",
                        j + ":2:17:job.completed", "default", "job.completed")});
    out.push_back({EventKind::Failed, p, head(failure(pl), j + ":1:3:job.failed", "default", "job.failed")});
    out.push_back({EventKind::Retrying, p, head(failure(pl), j + ":1:3:job.retrying", "default", "job.retrying")});
    out.push_back({EventKind::Dead, p, head(failure(pl), j + ":1:3:job.dead", "default", "job.dead")});
    out.push_back({EventKind::Cancelled, p,
                   head("{\"job_id\":\"" + j + "\",\"namespace\":\"tenant-a\"" + pl +
                            ",\"queue\":\"emails\",\"reason\":\"user asked\",\"task\":\"send\"}",
                        j + ":-:-:job.cancelled", "tenant-a", "job.cancelled")});
    out.push_back({EventKind::Sleeping, p,
                   head("{\"attempt\":1,\"job_id\":\"" + j + "\",\"namespace\":\"default\"" + pl +
                            ",\"queue\":\"emails\",\"task\":\"send\",\"wake_at_ms\":1700000005000}",
                        j + ":1:4:job.sleeping", "default", "job.sleeping")});
  }
  return out;
}

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, IsTheExactCompactJsonWithSortedMembers) {
  const auto& c = GetParam();
  JobEvent e = as_emitted(c.kind);
  // Every case gets a payload, even those expecting none, so that the flag and not a missing
  // payload is what keeps it out.
  e.payload = std::vector<uint8_t>{'h', 'i'};
  // The payload reaches the envelope only when the sink asks for it.
  EXPECT_EQ(event::to_cloudevent_text(e, "/orvane", c.with_payload), c.json);
  // A sink that asks for payloads but gets an event without one writes none.
  if (!c.with_payload) {
    EXPECT_EQ(event::to_cloudevent_text(e.without_payload(), "/orvane", true), c.json);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Envelope, ::testing::ValuesIn(envelope_cases()), [](const auto& info) {
  // Dropping the four characters of "job." also removes the dot, which a test name may not
  // contain; "job.enqueued" becomes "enqueued_without_payload".
  std::string name(event_kind_name(info.param.kind).substr(4));
  return name + (info.param.with_payload ? "_with_payload" : "_without_payload");
});

// Empty and absent are different states. The empty error, namespace and payload must be written as
// empty strings, while the reason that was never set must have no member at all.
TEST(Envelope, OptionalTextsKeepTheirEmptyStringsAndAnEmptyPayloadIsAnEmptyString) {
  JobEvent e = sample(EventKind::Failed);
  e.namespace_ = "";
  e.error = "";
  e.payload = std::vector<uint8_t>{};
  json::Value v = event::to_cloudevent(e, "src", true);
  const json::Value* data = v.find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->get_string("error"), "");
  EXPECT_EQ(data->get_string("namespace"), "");
  EXPECT_EQ(data->get_string("payload_base64"), "");
  EXPECT_EQ(v.get_string("orvanenamespace"), "");
  EXPECT_EQ(data->find("reason"), nullptr);
}

// A dash stands for an absent number, so an attempt of -1 has to print as "-1" and stay distinct
// from "-".
TEST(Envelope, IdCarriesSignedNumbersAndDashesForAbsentOnes) {
  JobEvent e = sample(EventKind::Started);
  EXPECT_EQ(event::event_id(e), std::string(kJob) + ":-:-:job.started");
  e.attempt = -1;
  EXPECT_EQ(event::event_id(e), std::string(kJob) + ":-1:-:job.started");
  e.attempt = 2;
  e.claim_epoch = 17;
  EXPECT_EQ(event::event_id(e), std::string(kJob) + ":2:17:job.started");
}

TEST(Envelope, TimeIsUtcWithThreeFractionalDigits) {
  EXPECT_EQ(event::rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(event::rfc3339_millis(1500), "1970-01-01T00:00:01.500Z");
  // One millisecond before the epoch must round down to the previous second and leave 999, where
  // plain truncating division would give a negative fraction.
  EXPECT_EQ(event::rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  // The year 2000 is divisible by 400 and so has a leap day, unlike most century years.
  EXPECT_EQ(event::rfc3339_millis(951782400000), "2000-02-29T00:00:00.000Z");
  // Both extremes of the integer range give the epoch text instead of a year that does not fit the
  // format.
  EXPECT_EQ(event::rfc3339_millis(INT64_MAX), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(event::rfc3339_millis(INT64_MIN), "1970-01-01T00:00:00.000Z");
}

TEST(Envelope, Base64IsStandardAndPadded) {
  auto b = [](std::string s) { return event::base64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  EXPECT_EQ(b(""), "");
  EXPECT_EQ(b("f"), "Zg==");
  EXPECT_EQ(b("fo"), "Zm8=");
  EXPECT_EQ(b("foo"), "Zm9v");
  // The bits 11111011 11111111 split into the values 62, 63 and 60, which are '+', '/' and '8'.
  // The URL form of the alphabet would differ in the first two characters.
  EXPECT_EQ(b("\xfb\xff"), "+/8=");
}

TEST(Envelope, WithoutPayloadIsEqualExceptForThePayload) {
  JobEvent e = as_emitted(EventKind::Completed);
  JobEvent copy = e.without_payload();
  EXPECT_EQ(event::to_cloudevent_text(copy, "s", true), event::to_cloudevent_text(e, "s", true));
  // The event above had no payload to begin with, so one is added here to show that the copy
  // really drops it.
  e.payload = std::vector<uint8_t>{1};
  EXPECT_FALSE(e.without_payload().payload.has_value());
}

// An empty set places no limit, so a default Filter matches the event. Comparison is by whole
// string and case: "Emails" does not match "emails", nor does "sen" match "send".
TEST(Filter, ChecksEachNonEmptySetExactly) {
  JobEvent plain = sample(EventKind::Failed);
  JobEvent in_ns = plain;
  in_ns.namespace_ = "";
  Filter types{.types = {"job.failed", "job.dead"}};
  EXPECT_TRUE(filter_matches(types, plain));
  EXPECT_FALSE(filter_matches(types, sample(EventKind::Completed)));
  Filter ns{.namespaces = {"default"}};
  EXPECT_TRUE(filter_matches(ns, plain));
  EXPECT_FALSE(filter_matches(ns, in_ns));  // the empty namespace is not "default"
  EXPECT_FALSE(filter_matches(Filter{.queues = {"Emails"}}, plain));
  EXPECT_TRUE(filter_matches(Filter{.queues = {"emails"}, .tasks = {"send"}}, plain));
  EXPECT_FALSE(filter_matches(Filter{.tasks = {"sen"}}, plain));
  EXPECT_TRUE(filter_matches(Filter{}, plain));
  // Kind names are looked up in their full lower-case form, prefix included; anything else gives
  // nullopt.
  EXPECT_EQ(event_kind_from_name("job.failed"), EventKind::Failed);
  EXPECT_EQ(event_kind_from_name("Job.failed"), std::nullopt);
  EXPECT_EQ(event_kind_from_name("failed"), std::nullopt);
}

struct SubjectCase {
  const char* tmpl;
  const char* error;  // nullptr: accepted
};

class SubjectParse : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(SubjectParse, RefusesWithTheFirstFaultFromTheLeft) {
  auto r = subject::parse(GetParam().tmpl);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// One message covers four shapes that would each leave an empty token: no text, a leading dot, a
// trailing dot and a double dot.
constexpr const char* kEmptyToken = "subject must not be empty, start or end with '.', or contain '..'";

INSTANTIATE_TEST_SUITE_P(
    Templates, SubjectParse,
    ::testing::Values(
        SubjectCase{"jobs.{namespace}.{queue}.{type}", nullptr}, SubjectCase{"{queue}", nullptr},
        SubjectCase{"a.{task}-x.{type}", nullptr}, SubjectCase{"", kEmptyToken}, SubjectCase{".{queue}", kEmptyToken},
        SubjectCase{"{queue}.", kEmptyToken}, SubjectCase{"a..b", kEmptyToken}, SubjectCase{"{queue}..x", kEmptyToken},
        SubjectCase{"jobs.{queue", "subject has an unclosed '{'"},
        SubjectCase{"jobs}", "subject has a '}' with no '{'"},
        SubjectCase{"a}.{queue", "subject has a '}' with no '{'"},
        SubjectCase{"jobs.{Queue}",
                    "subject names unknown field '{Queue}'; use {namespace}, {queue}, {task} or {type}"},
        SubjectCase{"jobs.{}", "subject names unknown field '{}'; use {namespace}, {queue}, {task} or {type}"},
        SubjectCase{"jobs.*", "subject must not contain '*'"}, SubjectCase{"jobs.>", "subject must not contain '>'"},
        SubjectCase{"jobs x", "subject must not contain ' '"}, SubjectCase{"jobs\tx", "subject must not contain '\\t'"},
        SubjectCase{"jobs\xc2\xa0x", "subject must not contain '\\u{a0}'"},
        SubjectCase{"a b.{nope}", "subject must not contain ' '"}));

TEST(Subject, RendersCleanedTokensAndTheTypeWithItsDot) {
  auto t = subject::parse("jobs.{namespace}.{queue}.{task}.{type}");
  ASSERT_TRUE(t.has_value());
  JobEvent e = sample(EventKind::Completed);
  EXPECT_EQ(subject::render(*t, e), "jobs.default.emails.send.job.completed");
  e.queue = "a.b c";
  e.namespace_ = "x.y";
  // An empty value renders as "_", since an empty token would put two dots side by side.
  e.task_name = "";
  // Dots inside field values become underscores, so a value cannot add levels to the subject. The
  // type keeps its dot and therefore spans two tokens.
  EXPECT_EQ(subject::render(*t, e), "jobs.x_y.a_b_c._.job.completed");
  e.queue = " ";
  EXPECT_EQ(subject::render(*t, e), "jobs.x_y._._.job.completed");
}

// Replacement counts characters, not bytes: the two-byte no-break space and the three-byte
// ideographic space each give one underscore, while the accented letter passes through whole.
// Empty input adds nothing here; the "_" for an empty field shows up in render's output. The split
// literals stop the hex escapes from taking in the following 'b' and 'c'.
TEST(Subject, SanitizeReplacesOneUnderscorePerUnsafeCharacter) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"eu.west orders", "eu_west_orders"},
           {"*>.", "___"},
           {"a\xc2\xa0"
            "b\xe3\x80\x80"
            "c",
            "a_b_c"},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"tab\there\x7f\xc2\x85", "tab_here__"},
           {"a-b_c/d:e", "a-b_c/d:e"},
           {"", ""},
       }) {
    // Starting with existing text shows that sanitize_token appends to the output and does not
    // replace it.
    std::string out = "p.";
    subject::sanitize_token(out, c.in);
    EXPECT_EQ(out, "p." + c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvane::events
