// The events configuration: each sink kind's fields and defaults in both JSON
// forms, and every reading and validation error text.
#include <gtest/gtest.h>

#include <string>

#include "core/events/events_config.hpp"

namespace orvane::events {
namespace {

// Pins how events configuration text becomes an EventsConfig or an exact error message. Accepted
// documents go through read, which records a failure and falls back to a default config, and the
// tests then inspect the sinks with std::get. Refused documents go through error_of, or through
// message_of when the position is to be dropped, as the ErrorCase table does. The builders doc,
// redis, nats, kafka and http wrap a JSON fragment, so a case spells out little more than the part
// under test. The last tests cover accepted limits, reported positions and nesting depth.
EventsConfig read(const std::string& text) {
  auto c = EventsConfig::from_json(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : EventsConfig{};
}

// Success maps to a marker string instead of a test failure, so one string comparison serves both
// directions: a table case that unexpectedly parses shows "<accepted>" in its diff, and the
// acceptance test compares against that same marker.
std::string error_of(const std::string& text) {
  auto c = EventsConfig::from_json(text);
  if (c) return "<accepted>";
  return c.error().text();
}

// Strips " at line L column C" so the table states the messages.
std::string message_of(const std::string& text) {
  // Searching from the right cuts at the last " at line ", so the same words quoted earlier in a
  // message would survive. Text without the suffix comes back unchanged, which lets reading and
  // validation errors share one table.
  std::string e = error_of(text);
  if (auto at = e.rfind(" at line "); at != std::string::npos) e.resize(at);
  return e;
}

// The argument lands inside the array brackets as it is, so it may hold several sinks separated by
// commas, as the repeated-name case does.
std::string doc(const std::string& sink) { return R"({"sinks":[)" + sink + "]}"; }

// The documents leave out each optional field so that the defaults show. The position of "kind"
// also varies: first for http and nats, second for redis_streams, last for kafka. The tag
// therefore has to be found wherever it stands in the object.
TEST(EventsConfig, EachKindReadsWithItsDefaults) {
  EventsConfig c = read(R"({"sinks":[
    {"kind":"http","name":"h","url":"https://x.example/hook","allow":["x.example"]},
    {"name":"r","kind":"redis_streams","url_env":"R_URL","stream":"events"},
    {"name":"k","brokers":["b:9092"],"topic":"t","kind":"kafka"},
    {"kind":"nats","name":"n","url_env":"N_URL","subject":"jobs.{type}"}]})");
  // The fatal form is needed because read continues with a default config after a failure, and
  // indexing its sinks would then run past the end.
  ASSERT_EQ(c.sinks.size(), 4u);
  EXPECT_EQ(c.source, "/orvane");
  // std::get throws when the variant holds another alternative, so this line also checks that the
  // "http" tag chose the matching struct and that the sinks keep their document order.
  const auto& h = std::get<HttpSinkConfig>(c.sinks[0]);
  EXPECT_EQ(h.url, "https://x.example/hook");
  EXPECT_EQ(h.allow, std::vector<std::string>{"x.example"});
  EXPECT_FALSE(h.allow_loopback);
  // An absent optional variable name reads as nullopt, not as an empty string. The two differ
  // later: an empty credentials_env on a nats sink is refused by validation, while a missing one
  // is accepted.
  EXPECT_EQ(h.bearer_token_env, std::nullopt);
  EXPECT_EQ(h.hmac_secret_env, std::nullopt);
  EXPECT_EQ(h.timeout_ms, 10000u);
  EXPECT_EQ(h.connect_timeout_ms, 5000u);
  EXPECT_EQ(h.filter, Filter{});
  EXPECT_FALSE(h.include_payload);
  // The values stand in the order buffer, max_attempts, max_batch. The outer parentheses keep the
  // preprocessor from splitting the braced commas into extra macro arguments.
  EXPECT_EQ(h.delivery, (Delivery{10000, 5, 1}));
  const auto& r = std::get<RedisSinkConfig>(c.sinks[1]);
  EXPECT_EQ(r.url_env, "R_URL");
  EXPECT_EQ(r.stream, "events");
  EXPECT_EQ(r.max_len, 100000u);
  const auto& k = std::get<KafkaSinkConfig>(c.sinks[2]);
  EXPECT_EQ(k.brokers, std::vector<std::string>{"b:9092"});
  EXPECT_FALSE(k.tls);
  EXPECT_EQ(k.ca_file, std::nullopt);
  EXPECT_EQ(k.sasl, std::nullopt);
  EXPECT_EQ(k.timeout_ms, 10000u);
  const auto& n = std::get<NatsSinkConfig>(c.sinks[3]);
  EXPECT_EQ(n.mode, NatsMode::JetStream);
  EXPECT_EQ(n.credentials_env, std::nullopt);
  EXPECT_EQ(n.ca_file, std::nullopt);
  EXPECT_EQ(n.timeout_ms, 10000u);
  EXPECT_EQ(sink_kind(c.sinks[0]), "http");
  EXPECT_EQ(sink_kind(c.sinks[1]), "redis_streams");
  EXPECT_EQ(sink_kind(c.sinks[2]), "kafka");
  EXPECT_EQ(sink_kind(c.sinks[3]), "nats");
}

// Each record can be written as an object with named members or as an array with positional ones.
// The same configuration is written both ways here and the results must be equal.
TEST(EventsConfig, EveryFieldIsReadInBothForms) {
  // Nearly all values differ from their defaults, so a field that was skipped would show. The
  // enums use their object spelling, a single key whose value is null or an empty object, and
  // hmac_secret_env is an explicit null, which must equal an absent value.
  EventsConfig obj = read(R"({"source":"/svc","sinks":[
    {"kind":"redis_streams","name":"r","url_env":"U","stream":"s","max_len":7,
     "filter":{"namespaces":["a"],"queues":["q","q"],"tasks":["t"],"types":["job.dead"]},
     "include_payload":true,"delivery":{"buffer":3,"max_attempts":2,"max_batch":9}},
    {"kind":"kafka","name":"k","brokers":["a:1","b:2"],"topic":"t","tls":true,"ca_file":"/ca.pem",
     "sasl":{"mechanism":{"scram-sha-512":null},"username_env":"KU","password_env":"KP"},"timeout_ms":12},
    {"kind":"nats","name":"n","url_env":"U","credentials_env":"C","ca_file":"/c","subject":"x",
     "mode":{"core":{}},"timeout_ms":5},
    {"kind":"http","name":"h","url":"u","allow":["a","b"],"allow_loopback":true,"bearer_token_env":"B",
     "hmac_secret_env":null,"timeout_ms":1,"connect_timeout_ms":2}]})");
  // Array elements follow declaration order with the kind in front, so inserting or reordering a
  // struct field changes what these positions mean. The enums use their plain string spelling. The
  // kafka, nats and http arrays stop before filter, include_payload and delivery, which then take
  // their defaults.
  EventsConfig arr = read(R"(["/svc",[
    ["redis_streams","r","U","s",7,[["a"],["q"],["t"],["job.dead"]],true,[3,2,9]],
    ["kafka","k",["a:1","b:2"],"t",true,"/ca.pem",["scram-sha-512","KU","KP"],12],
    ["nats","n","U","C","/c","x","core",5],
    ["http","h","u",["a","b"],true,"B",null,1,2]]])");
  ASSERT_EQ(obj.sinks.size(), 4u);
  EXPECT_EQ(obj.source, "/svc");
  EXPECT_EQ(arr.source, "/svc");
  // This equality carries the field checks below over to the array form, which is why they inspect
  // just the object result.
  EXPECT_TRUE(obj.sinks == arr.sinks);
  const auto& r = std::get<RedisSinkConfig>(obj.sinks[0]);
  EXPECT_EQ(r.max_len, 7u);
  // The object lists "q" twice and the array lists it once, so the equality above also depends on
  // the repeats collapsing into a set.
  EXPECT_EQ(r.filter.queues, std::set<std::string>{"q"});  // repeats collapse
  EXPECT_EQ(r.filter.types, std::set<std::string>{"job.dead"});
  EXPECT_TRUE(r.include_payload);
  // The object gives buffer 3, max_attempts 2 and max_batch 9, three distinct numbers, so two
  // swapped fields could not pass unnoticed.
  EXPECT_EQ(r.delivery, (Delivery{3, 2, 9}));
  const auto& k = std::get<KafkaSinkConfig>(obj.sinks[1]);
  ASSERT_TRUE(k.sasl.has_value());
  EXPECT_EQ(k.sasl->mechanism, SaslMechanism::ScramSha512);
  EXPECT_EQ(k.sasl->username_env, "KU");
  // Core is the mode that is not the default, so this proves the value was read and not merely
  // left alone.
  EXPECT_EQ(std::get<NatsSinkConfig>(obj.sinks[2]).mode, NatsMode::Core);
  EXPECT_EQ(std::get<HttpSinkConfig>(obj.sinks[3]).bearer_token_env, "B");
  // A delivery array may stop early; the rest take their defaults.
  EventsConfig short_delivery =
      read(doc(R"({"kind":"redis_streams","name":"r","url_env":"U","stream":"s","delivery":[4]})"));
  // The single element 4 goes to buffer, while max_attempts stays 5 and max_batch stays 1.
  // sink_common reaches the shared settings without naming the sink's kind.
  EXPECT_EQ(sink_common(short_delivery.sinks[0]).delivery, (Delivery{4, 5, 1}));
  // An array sink sits inside an object document here, so the form is chosen per record and not
  // once for the whole text. The source key may also follow the sinks.
  EXPECT_EQ(read(R"({"sinks":[["redis_streams","r","U","s"]],"source":"/x"})").source, "/x");
}

// The name becomes part of the test's name, so it must be unique in the table and use just
// letters, digits and underscores. The text is a whole document, and the message is the expected
// error without its position.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

class EventsConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

// A text that is accepted by mistake fails here too, because message_of passes the "<accepted>"
// marker through.
TEST_P(EventsConfigErrors, HaveTheirFixedText) { EXPECT_EQ(message_of(GetParam().text), GetParam().message); }

// These fragments hold members without braces or a name. The redis and http ones need nothing but
// the name to be complete, whereas the nats one still lacks its subject and the kafka one its
// topic, so callers add those when the case must get past reading.
const std::string kR = R"("kind":"redis_streams","url_env":"U","stream":"s")";
const std::string kN = R"("kind":"nats","url_env":"U")";
const std::string kK = R"("kind":"kafka","brokers":["b:1"])";
const std::string kH = R"("kind":"http","url":"https://h","allow":["h"])";
// Errors from reading the text carry this prefix and validation errors do not, so an expected
// message also states which stage refuses the document.
const std::string kJ = "events config is not valid: ";
// The order matches the positions of the array form. With "kind" removed, ["http","h","u"] has
// values for indexes 0 and 1, and the missing allow is reported as "invalid length 2". The tag
// itself is not listed, since it is handled apart from the struct's fields. A new http field has
// to be added here and in the element counts of the table.
const std::string kHttpFields =
    "one of `name`, `url`, `allow`, `allow_loopback`, `bearer_token_env`, `hmac_secret_env`, `timeout_ms`, "
    "`connect_timeout_ms`, `filter`, `include_payload`, `delivery`";
// The offending field {x} is written into the text, so it fits just those cases whose subject uses
// that placeholder.
const std::string kSubjectUnknown = "subject names unknown field '{x}'; use {namespace}, {queue}, {task} or {type}";

// The extra text follows a complete member, so it must be empty or begin with a comma. The fixed
// name "r" is what validation messages quote back, and repeating a member already in the fragment
// produces a duplicate field error.
std::string redis(const std::string& extra) { return doc("{\"name\":\"r\"," + kR + extra + "}"); }
std::string nats(const std::string& extra) { return doc("{\"name\":\"n\"," + kN + extra + "}"); }
// A topic has to come in through the extra text. Without it, reading would stop at the missing
// field and no validation rule would be reached.
std::string kafka(const std::string& extra) { return doc("{\"name\":\"k\"," + kK + extra + "}"); }
std::string http(const std::string& extra) { return doc("{\"name\":\"h\"," + kH + extra + "}"); }

// Some cases fix precedence as well as wording. A blank source is reported before the empty sinks
// list, a zero buffer before a zero max_batch, and a bad max_len in the first sink before the
// second sink's repeated name. For short arrays the number is the index of the first required
// element that is absent, not the array's length: "[]" gives 1 because source has a default, and
// the nats array gives 4 because credentials_env and ca_file may be missing but subject may not.
INSTANTIATE_TEST_SUITE_P(
    Table, EventsConfigErrors,
    ::testing::Values(
        // The document.
        ErrorCase{"empty_text", "", kJ + "EOF while parsing a value"},
        ErrorCase{"empty_object", "{}", kJ + "missing field `sinks`"},
        ErrorCase{"empty_array", "[]", kJ + "invalid length 1, expected struct EventsConfig with 2 elements"},
        ErrorCase{"long_array", R"(["/x",[],1])", kJ + "trailing characters"},
        ErrorCase{"not_a_record", "5", kJ + "invalid type: integer `5`, expected struct EventsConfig"},
        ErrorCase{"unknown_key", R"({"Source":"x","sinks":[]})",
                  kJ + "unknown field `Source`, expected `source` or `sinks`"},
        ErrorCase{"repeated_key", R"({"sinks":[],"sinks":[]})", kJ + "duplicate field `sinks`"},
        ErrorCase{"source_type", R"({"source":1,"sinks":[]})", kJ + "invalid type: integer `1`, expected a string"},
        ErrorCase{"sinks_type", R"({"sinks":{}})", kJ + "invalid type: map, expected a sequence"},
        ErrorCase{"no_sinks", R"({"sinks":[]})", "events config names no sinks"},
        ErrorCase{"blank_source", R"({"source":" \u3000","sinks":[]})", "events config source must not be empty"},
        ErrorCase{"empty_source", R"({"source":"","sinks":[]})", "events config source must not be empty"},
        // The sink element.
        ErrorCase{"sink_number", doc("5"),
                  kJ + "invalid type: integer `5`, expected internally tagged enum SinkConfig"},
        ErrorCase{"sink_empty_object", doc("{}"), kJ + "missing field `kind`"},
        ErrorCase{"sink_empty_array", doc("[]"), kJ + "missing field `kind`"},
        ErrorCase{"kind_capitalised_key", doc(R"({"Kind":"http"})"), kJ + "missing field `kind`"},
        ErrorCase{"kind_twice", doc(R"({"kind":"http","kind":"http"})"), kJ + "duplicate field `kind`"},
        ErrorCase{"kind_number", doc(R"({"kind":1})"), kJ + "invalid type: integer `1`, expected variant identifier"},
        ErrorCase{"kind_unknown_first", doc(R"({"bogus":1,"kind":"HTTP"})"),
                  kJ + "unknown variant `HTTP`, expected one of `http`, `redis_streams`, `kafka`, `nats`"},
        ErrorCase{"unknown_member", http(R"(,"Name":"x")"), kJ + "unknown field `Name`, expected " + kHttpFields},
        ErrorCase{"repeated_member", http(R"(,"name":"h")"), kJ + "duplicate field `name`"},
        ErrorCase{"missing_first_required", doc(R"({"kind":"http"})"), kJ + "missing field `name`"},
        ErrorCase{"missing_allow", doc(R"({"kind":"http","name":"h","url":"u"})"), kJ + "missing field `allow`"},
        ErrorCase{"negative_u64", http(R"(,"timeout_ms":-1)"), kJ + "invalid value: integer `-1`, expected u64"},
        ErrorCase{"float_u64", http(R"(,"timeout_ms":1e4)"),
                  kJ + "invalid type: floating point `10000.0`, expected u64"},
        ErrorCase{"null_bool", http(R"(,"include_payload":null)"), kJ + "invalid type: null, expected a boolean"},
        ErrorCase{"allow_element", doc(R"({"kind":"http","name":"h","url":"u","allow":[1]})"),
                  kJ + "invalid type: integer `1`, expected a string"},
        ErrorCase{"text_type", doc(R"({"kind":"http","name":"h","url":true,"allow":[]})"),
                  kJ + "invalid type: boolean `true`, expected a string"},
        ErrorCase{"array_short_nats", doc(R"(["nats","n","U"])"),
                  kJ + "invalid length 4, expected struct NatsSinkConfig with 10 elements"},
        ErrorCase{"array_short_http", doc(R"(["http","h","u"])"),
                  kJ + "invalid length 2, expected struct HttpSinkConfig with 11 elements"},
        ErrorCase{"array_long_http", doc(R"(["http","h","u",[],false,null,null,1,1,{},false,{},9])"),
                  kJ + "invalid length 12, expected 11 elements in sequence"},
        // Shared records.
        ErrorCase{"delivery_long", redis(R"(,"delivery":[1,2,3,4])"),
                  kJ + "invalid length 4, expected 3 elements in sequence"},
        ErrorCase{"delivery_negative_attempts", redis(R"(,"delivery":{"max_attempts":-2})"),
                  kJ + "invalid value: integer `-2`, expected u32"},
        ErrorCase{"delivery_buffer_type", redis(R"(,"delivery":{"buffer":"1"})"),
                  kJ + "invalid type: string \"1\", expected usize"},
        ErrorCase{"delivery_unknown", redis(R"(,"delivery":{"size":1})"),
                  kJ + "unknown field `size`, expected one of `buffer`, `max_attempts`, `max_batch`"},
        ErrorCase{"delivery_type", redis(R"(,"delivery":null)"), kJ + "invalid type: null, expected struct Delivery"},
        ErrorCase{"filter_type", redis(R"(,"filter":"all")"),
                  kJ + "invalid type: string \"all\", expected struct Filter"},
        ErrorCase{"filter_field_type", redis(R"(,"filter":{"types":"job.dead"})"),
                  kJ + "invalid type: string \"job.dead\", expected a sequence"},
        ErrorCase{"sasl_missing", kafka(R"(,"topic":"t","tls":true,"sasl":{"mechanism":"plain"})"),
                  kJ + "missing field `username_env`"},
        ErrorCase{"sasl_array_short", kafka(R"(,"topic":"t","tls":true,"sasl":["plain","U"])"),
                  kJ + "invalid length 2, expected struct KafkaSasl with 3 elements"},
        ErrorCase{"sasl_unknown_mechanism", kafka(R"(,"topic":"t","sasl":["PLAIN","U","P"])"),
                  kJ + "unknown variant `PLAIN`, expected one of `plain`, `scram-sha-256`, `scram-sha-512`"},
        ErrorCase{"mechanism_object_value", kafka(R"(,"topic":"t","sasl":[{"plain":1},"U","P"])"),
                  kJ + "invalid type: integer `1`, expected unit variant"},
        ErrorCase{"mechanism_object_size", kafka(R"(,"topic":"t","sasl":[{},"U","P"])"),
                  kJ + "invalid value: map, expected map with a single key"},
        ErrorCase{"mechanism_type", kafka(R"(,"topic":"t","sasl":[true,"U","P"])"),
                  kJ + "invalid type: boolean `true`, expected string or map"},
        ErrorCase{"mode_capitals", nats(R"(,"subject":"s","mode":"JetStream")"),
                  kJ + "unknown variant `JetStream`, expected `jetstream` or `core`"},
        // Validation.
        ErrorCase{"sink_name_blank", doc("{\"name\":\" \"," + kR + "}"), "events sink name ' ' is empty or not unique"},
        ErrorCase{"sink_name_repeated", doc("{\"name\":\"a\"," + kR + "},{\"name\":\"a\"," + kR + "}"),
                  "events sink name 'a' is empty or not unique"},
        ErrorCase{"unknown_type", redis(R"(,"filter":{"types":["Job.dead"]})"),
                  "events sink 'r': unknown event type 'Job.dead'"},
        ErrorCase{"buffer_zero", redis(R"(,"delivery":{"buffer":0,"max_batch":0})"),
                  "events sink 'r': delivery.buffer must be at least 1"},
        ErrorCase{"attempts_zero", redis(R"(,"delivery":{"max_attempts":0})"),
                  "events sink 'r': delivery.max_attempts must be at least 1"},
        ErrorCase{"batch_zero", redis(R"(,"delivery":{"max_batch":0})"),
                  "events sink 'r': delivery.max_batch must be between 1 and 1000"},
        ErrorCase{"batch_over", redis(R"(,"delivery":{"max_batch":1001})"),
                  "events sink 'r': delivery.max_batch must be between 1 and 1000"},
        ErrorCase{"http_allow_empty", doc(R"({"kind":"http","name":"h","url":"u","allow":[]})"),
                  "events sink 'h': allow must name at least one host or network"},
        ErrorCase{"http_timeouts", http(R"(,"connect_timeout_ms":0)"),
                  "events sink 'h': timeouts must be at least 1 ms"},
        ErrorCase{"redis_url_env", doc(R"({"kind":"redis_streams","name":"r","url_env":" ","stream":"s"})"),
                  "events sink 'r': url_env must not be empty"},
        ErrorCase{"redis_stream", doc(R"({"kind":"redis_streams","name":"r","url_env":"U","stream":""})"),
                  "events sink 'r': stream must not be empty"},
        ErrorCase{"redis_max_len", redis(R"(,"max_len":0)"), "events sink 'r': max_len must be at least 1"},
        ErrorCase{"kafka_brokers", doc(R"({"kind":"kafka","name":"k","brokers":["a:1",""],"topic":"t"})"),
                  "events sink 'k': brokers must name at least one host:port, none empty"},
        ErrorCase{"kafka_no_brokers", doc(R"({"kind":"kafka","name":"k","brokers":[],"topic":"t"})"),
                  "events sink 'k': brokers must name at least one host:port, none empty"},
        ErrorCase{"kafka_topic_slash", kafka(R"(,"topic":"a/b")"),
                  "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
        ErrorCase{"kafka_topic_dots", kafka(R"(,"topic":"..")"),
                  "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
        ErrorCase{"kafka_topic_long", kafka(",\"topic\":\"" + std::string(250, 'a') + "\""),
                  "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
        ErrorCase{"kafka_timeout", kafka(R"(,"topic":"t","timeout_ms":0)"),
                  "events sink 'k': timeout_ms must be at least 1"},
        ErrorCase{"kafka_ca_without_tls", kafka(R"(,"topic":"t","ca_file":"/x")"),
                  "events sink 'k': ca_file needs tls"},
        ErrorCase{"kafka_sasl_blank", kafka(R"(,"topic":"t","sasl":["scram-sha-256","U",""])"),
                  "events sink 'k': sasl username_env and password_env must not be empty"},
        ErrorCase{"kafka_plain_cleartext", kafka(R"(,"topic":"t","sasl":["plain","U","P"])"),
                  "events sink 'k': sasl mechanism 'plain' sends the password in clear, so it needs tls"},
        ErrorCase{"nats_url_env", doc(R"({"kind":"nats","name":"n","url_env":"","subject":"s"})"),
                  "events sink 'n': url_env must not be empty"},
        ErrorCase{"nats_credentials_env", nats(R"(,"subject":"s","credentials_env":"")"),
                  "events sink 'n': credentials_env must not be empty"},
        ErrorCase{"nats_timeout", nats(R"(,"subject":"s","timeout_ms":0)"),
                  "events sink 'n': timeout_ms must be at least 1"},
        ErrorCase{"nats_subject", nats(R"(,"subject":"a.{x}")"), "events sink 'n': " + kSubjectUnknown},
        ErrorCase{"first_failing_sink_wins",
                  doc("{\"name\":\"r\"," + kR + ",\"max_len\":0},{\"name\":\"r\"," + kR + "}"),
                  "events sink 'r': max_len must be at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// These are the accepted neighbours of refused table entries, so a limit that shifts by one fails
// either here or there.
TEST(EventsConfig, AcceptsWhatTheChecksAllow) {
  // 249 characters is the longest accepted topic; the table refuses 250.
  EXPECT_EQ(error_of(kafka(",\"topic\":\"" + std::string(249, 'a') + "\"")), "<accepted>");
  EXPECT_EQ(error_of(kafka(R"(,"topic":"a.b_c-D9")")), "<accepted>");
  // A scram mechanism is accepted without tls, while "plain" without tls is refused. The next line
  // shows "plain" passing once tls is on.
  EXPECT_EQ(error_of(kafka(R"(,"topic":"t","sasl":["scram-sha-256","U","P"])")), "<accepted>");
  EXPECT_EQ(error_of(kafka(R"(,"topic":"t","tls":true,"sasl":[{"plain":{}},"U","P"])")), "<accepted>");
  EXPECT_EQ(error_of(redis(R"(,"delivery":{"max_batch":1000})")), "<accepted>");
  // This is 2^64 - 1, the largest u64, so the number must not pass through a signed or floating
  // point type on its way in.
  EXPECT_EQ(error_of(http(R"(,"timeout_ms":18446744073709551615)")), "<accepted>");
  // Names are compared exactly, without trimming: "a" and " a" count as different, although a name
  // made of just a space is refused as empty.
  EXPECT_EQ(error_of(doc("{\"name\":\"a\"," + kR + "},{\"name\":\" a\"," + kR + "}")), "<accepted>");
}

TEST(EventsConfig, ReadingFaultsCarryTheirPosition) {
  EXPECT_EQ(error_of(""), "events config is not valid: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(error_of("{\n}"), "events config is not valid: missing field `sinks` at line 2 column 1");
}

TEST(EventsConfig, NestingDeeperThan127LevelsIsRefused) {
  // The document, the sinks array, the sink and its filter are four levels.
  auto nested = [](int levels) {
    // Parentheses select the count-and-character constructor. Equal numbers of opening and closing
    // brackets keep the JSON well formed, so just the depth or the element type can be at fault.
    std::string open(levels, '['), close(levels, ']');
    return R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":"s","filter":{"tasks":)" + open +
           close + "}}]}";
  };
  // 4 + 123 makes 127 levels, which is still allowed, so the error is about type: the outer
  // bracket is the tasks list and the next one stands where a string belongs.
  EXPECT_EQ(message_of(nested(123)), kJ + "invalid type: sequence, expected a string");
  // One more bracket makes 128 levels. The same type mismatch is still present near the outside,
  // yet the depth error is the one reported, so the depth limit takes precedence.
  EXPECT_EQ(message_of(nested(124)), kJ + "recursion limit exceeded");
}

}  // namespace
}  // namespace orvane::events
