// Reading, checking and wording of the events configuration. See
// events_config.hpp.
//
// Reading is sequential, as the document is written: for each member, in
// document order, the name is judged (unknown, repeated), then its value;
// the first fault ends the reading. Only after the last member is an absent
// required field reported, the first in declaration order. A sink's "kind" is
// judged before any other of its members, wherever it stands.
#include "core/events/events_config.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>

#include "core/events/subject.hpp"
#include "core/events/text.hpp"
#include "core/json/json.hpp"

namespace orvane::events {
namespace {

using json::Error;
using json::Ok;
using json::Value;

// Puts an error into the failed state of Ok, so a reader can return it in one step; success is a
// default-constructed Ok.
Ok fail(Error e) { return std::unexpected(std::move(e)); }

// One field of a record: its name, whether it must be present, and how its
// value is read into the record under construction.
struct FieldSpec {
  // Matched exactly against member names in the object form. In the array form the position in the
  // field list decides instead.
  std::string_view name;
  bool required;
  // The closures capture the record by reference, so the record has to stay alive and in place
  // until read_record has returned.
  std::function<Ok(const Value&)> read;
};

// Picks the message and position used when an array holds more elements than the record has
// fields. Only from_json, which reads the outermost record, passes TrailingCharacters.
enum class TooLong {
  TrailingCharacters,  // the document itself, as the JSON reader sees it
  InvalidLength,       // a record inside the document
};

std::string elements(size_t n) { return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"); }

// Reads a record in its object or array form. `name` is its display name
// ("struct Delivery").
Ok read_record(const Value& v, std::string_view name, std::span<const FieldSpec> fields, TooLong too_long) {
  if (v.is_object()) {
    // One flag per field, by its index in the list. It serves both the duplicate test below and
    // the search for absent required fields after the loop.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : v.as_object()) {
      size_t i = 0;
      while (i < fields.size() && fields[i].name != m.key) ++i;
      // No field has this name. The error points at the key and ends the reading before the
      // member's value is looked at.
      if (i == fields.size()) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return fail(Error{fmt::format("unknown field `{}`, expected {}", m.key, json::expected_names(names)),
                          m.key_pos.line, m.key_pos.column});
      }
      if (seen[i]) return fail(Error{fmt::format("duplicate field `{}`", m.key), m.key_pos.line, m.key_pos.column});
      seen[i] = true;
      if (auto st = fields[i].read(m.value); !st) return st;
    }
    // Walks the field list, not the document, so of several absent fields the first declared is
    // reported. The position is the end of the object, since an absent member has none of its own.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i])
        return fail(Error{fmt::format("missing field `{}`", fields[i].name), v.end_pos().line, v.end_pos().column});
    }
    return {};
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // Element i feeds field i, so the order of a field list is part of the accepted format. A
    // short array leaves optional fields at their defaults and fails at the first required one it
    // lacks. The number reported is that field's index: a KafkaSasl given as ["plain"] stops at i
    // = 1 with "invalid length 1, expected struct KafkaSasl with 3 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < a.size()) {
        if (auto st = fields[i].read(a[i]); !st) return st;
      } else if (fields[i].required) {
        return fail(Error{fmt::format("invalid length {}, expected {} with {} element{}", i, name, fields.size(),
                                      fields.size() == 1 ? "" : "s"),
                          v.end_pos().line, v.end_pos().column});
      }
    }
    // Tested after the known elements were read, so a fault inside one of those is reported ahead
    // of the surplus. The first surplus element is a[fields.size()].
    if (a.size() > fields.size()) {
      if (too_long == TooLong::TrailingCharacters) return fail(json::error_at(a[fields.size()], "trailing characters"));
      return fail(Error{fmt::format("invalid length {}, expected {}", a.size(), elements(fields.size())),
                        v.end_pos().line, v.end_pos().column});
    }
    return {};
  }
  return fail(json::invalid_type(v, name));
}

// ---- Value readers --------------------------------------------------------

Ok read_text(const Value& v, std::string& out) { return json::decode(v, out); }

// An explicit null clears the value, while an absent member never gets here and leaves the default
// alone. The text is read into a local first, so a failed read leaves out unchanged.
Ok read_opt_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = read_text(v, s); !st) return st;
  out = std::move(s);
  return {};
}

Ok read_texts(const Value& v, std::vector<std::string>& out) { return json::decode(v, out); }

Ok read_bool(const Value& v, bool& out) { return json::decode(v, out); }

// An unsigned integer that fits `max`; `expected` names the width as the
// messages show it ("u64", "usize", "u32").
Ok read_unsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view expected) {
  // The JSON value may hold an integer as either kind, so both are accepted and checked against
  // max before out is written.
  if (v.kind() == json::Kind::UInt) {
    if (v.as_uint() > max) return fail(json::invalid_value(v, expected));
    out = v.as_uint();
    return {};
  }
  if (v.kind() == json::Kind::Int) {
    // The sign test has to come before the cast: -1 cast to uint64_t is 18446744073709551615,
    // which would pass a max of UINT64_MAX. A negative number is thus an invalid value, not an
    // invalid type.
    if (v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > max) return fail(json::invalid_value(v, expected));
    out = static_cast<uint64_t>(v.as_int());
    return {};
  }
  return fail(json::invalid_type(v, expected));
}

// With the full 64-bit range as max, the only integers refused are negative ones.
Ok read_u64(const Value& v, uint64_t& out) { return read_unsigned(v, out, UINT64_MAX, "u64"); }

// Repeated entries collapse into one and the written order is lost, so later checks see the texts
// sorted.
Ok read_string_set(const Value& v, std::set<std::string>& out) {
  std::vector<std::string> list;
  if (auto st = json::decode(v, list); !st) return st;
  out = std::set<std::string>(list.begin(), list.end());
  return {};
}

// A unit enumeration: its name as a string, or {"name": null} / {"name": {}}.
Ok read_unit_variant(const Value& v, std::span<const std::string_view> names, size_t& out) {
  // Gives the position of the name in the list. Callers cast that position to their enumeration,
  // so it carries the meaning, not the text.
  auto index = [&](std::string_view s) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  if (v.is_string()) {
    auto i = index(v.as_string());
    if (!i) return fail(json::unknown_variant(v, v.as_string(), names));
    out = *i;
    return {};
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    // The object form has to hold exactly one key, the variant's name; an empty object and one
    // with two keys both fail here.
    if (o.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    auto i = index(o[0].key);
    if (!i)
      return fail(Error{fmt::format("unknown variant `{}`, expected {}", o[0].key, json::expected_names(names)),
                        o[0].key_pos.line, o[0].key_pos.column});
    const Value& inner = o[0].value;
    // The variants carry no data, so whatever stands beside the name has to be null or an empty
    // object.
    if (!inner.is_null() && !(inner.is_object() && inner.as_object().empty()))
      return fail(json::invalid_type(inner, "unit variant"));
    out = *i;
    return {};
  }
  return fail(json::invalid_type(v, "string or map"));
}

// read_sasl casts the index in this list straight to SaslMechanism, so the order has to follow
// that enumeration. The same bond holds between kModeNames and NatsMode in read_mode.
constexpr std::array<std::string_view, 3> kSaslNames = {"plain", "scram-sha-256", "scram-sha-512"};
constexpr std::array<std::string_view, 2> kModeNames = {"jetstream", "core"};
// The index here is the sink's kind number throughout: empty_sink switches on it, kRecordNames is
// indexed by it, and sink_kind uses the variant's index to look it up. A new kind has to take the
// same place in all of them and in SinkConfig.
constexpr std::array<std::string_view, 4> kKindNames = {"http", "redis_streams", "kafka", "nats"};

Ok read_delivery(const Value& v, Delivery& d) {
  // Starts from the defaults, so members that are not given keep them. In the array form [500, 3,
  // 20] means buffer 500, max_attempts 3 and max_batch 20.
  d = Delivery{};
  const FieldSpec fields[] = {
      {"buffer", false, [&](const Value& x) { return read_unsigned(x, d.buffer, UINT64_MAX, "usize"); }},
      {"max_attempts", false,
       [&](const Value& x) {
         // Read wide and narrowed only after the check against UINT32_MAX, so 4294967296 is
         // refused instead of wrapping to 0. On failure max_attempts keeps its default.
         uint64_t n = 0;
         auto st = read_unsigned(x, n, UINT32_MAX, "u32");
         if (st) d.max_attempts = static_cast<uint32_t>(n);
         return st;
       }},
      {"max_batch", false, [&](const Value& x) { return read_unsigned(x, d.max_batch, UINT64_MAX, "usize"); }},
  };
  return read_record(v, "struct Delivery", fields, TooLong::InvalidLength);
}

// Takes the texts as they come. Whether the entries of types name real event kinds is checked
// later, in validate.
Ok read_filter(const Value& v, Filter& f) {
  f = Filter{};
  const FieldSpec fields[] = {
      {"namespaces", false, [&](const Value& x) { return read_string_set(x, f.namespaces); }},
      {"queues", false, [&](const Value& x) { return read_string_set(x, f.queues); }},
      {"tasks", false, [&](const Value& x) { return read_string_set(x, f.tasks); }},
      {"types", false, [&](const Value& x) { return read_string_set(x, f.types); }},
  };
  return read_record(v, "struct Filter", fields, TooLong::InvalidLength);
}

Ok read_sasl(const Value& v, std::optional<KafkaSasl>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Filled apart from out, which is assigned only once all three required fields were read. A
  // failed read therefore never leaves a half-filled login behind.
  KafkaSasl s;
  const FieldSpec fields[] = {
      {"mechanism", true,
       [&](const Value& x) {
         size_t i = 0;
         auto st = read_unit_variant(x, kSaslNames, i);
         if (st) s.mechanism = static_cast<SaslMechanism>(i);
         return st;
       }},
      {"username_env", true, [&](const Value& x) { return read_text(x, s.username_env); }},
      {"password_env", true, [&](const Value& x) { return read_text(x, s.password_env); }},
  };
  if (auto st = read_record(v, "struct KafkaSasl", fields, TooLong::InvalidLength); !st) return st;
  out = std::move(s);
  return {};
}

Ok read_mode(const Value& v, NatsMode& mode) {
  size_t i = 0;
  auto st = read_unit_variant(v, kModeNames, i);
  if (st) mode = static_cast<NatsMode>(i);
  return st;
}

// The common fields: `name` first, the other three last.
FieldSpec name_field(SinkCommon& c) {
  // The parameter c is itself a reference, so the capture refers to the sink's own object and
  // stays valid after this function returns, for as long as the sink stays in place.
  return {"name", true, [&](const Value& x) { return read_text(x, c.name); }};
}
// Appended last for every kind, so in the array form these three follow the kind's own fields.
void add_common_tail(std::vector<FieldSpec>& fields, SinkCommon& c) {
  fields.push_back({"filter", false, [&](const Value& x) { return read_filter(x, c.filter); }});
  fields.push_back({"include_payload", false, [&](const Value& x) { return read_bool(x, c.include_payload); }});
  fields.push_back({"delivery", false, [&](const Value& x) { return read_delivery(x, c.delivery); }});
}

std::vector<FieldSpec> fields_of(HttpSinkConfig& s) {
  std::vector<FieldSpec> f{
      name_field(s),
      {"url", true, [&](const Value& x) { return read_text(x, s.url); }},
      {"allow", true, [&](const Value& x) { return read_texts(x, s.allow); }},
      {"allow_loopback", false, [&](const Value& x) { return read_bool(x, s.allow_loopback); }},
      {"bearer_token_env", false, [&](const Value& x) { return read_opt_text(x, s.bearer_token_env); }},
      {"hmac_secret_env", false, [&](const Value& x) { return read_opt_text(x, s.hmac_secret_env); }},
      {"timeout_ms", false, [&](const Value& x) { return read_u64(x, s.timeout_ms); }},
      {"connect_timeout_ms", false, [&](const Value& x) { return read_u64(x, s.connect_timeout_ms); }},
  };
  add_common_tail(f, s);
  return f;
}

// As an array, ["redis_streams", "audit", "REDIS_URL", "jobs"] sets name, url_env and stream once
// read_sink has taken off the kind; max_len and the common tail keep their defaults.
std::vector<FieldSpec> fields_of(RedisSinkConfig& s) {
  std::vector<FieldSpec> f{
      name_field(s),
      {"url_env", true, [&](const Value& x) { return read_text(x, s.url_env); }},
      {"stream", true, [&](const Value& x) { return read_text(x, s.stream); }},
      {"max_len", false, [&](const Value& x) { return read_u64(x, s.max_len); }},
  };
  add_common_tail(f, s);
  return f;
}

std::vector<FieldSpec> fields_of(KafkaSinkConfig& s) {
  std::vector<FieldSpec> f{
      name_field(s),
      {"brokers", true, [&](const Value& x) { return read_texts(x, s.brokers); }},
      {"topic", true, [&](const Value& x) { return read_text(x, s.topic); }},
      {"tls", false, [&](const Value& x) { return read_bool(x, s.tls); }},
      {"ca_file", false, [&](const Value& x) { return read_opt_text(x, s.ca_file); }},
      {"sasl", false, [&](const Value& x) { return read_sasl(x, s.sasl); }},
      {"timeout_ms", false, [&](const Value& x) { return read_u64(x, s.timeout_ms); }},
  };
  add_common_tail(f, s);
  return f;
}

// The required subject stands behind two optional fields, so the array form has to fill their
// places, with null if unused: ["nats", "main", "NATS_URL", null, null, "jobs"].
std::vector<FieldSpec> fields_of(NatsSinkConfig& s) {
  std::vector<FieldSpec> f{
      name_field(s),
      {"url_env", true, [&](const Value& x) { return read_text(x, s.url_env); }},
      {"credentials_env", false, [&](const Value& x) { return read_opt_text(x, s.credentials_env); }},
      {"ca_file", false, [&](const Value& x) { return read_opt_text(x, s.ca_file); }},
      {"subject", true, [&](const Value& x) { return read_text(x, s.subject); }},
      {"mode", false, [&](const Value& x) { return read_mode(x, s.mode); }},
      {"timeout_ms", false, [&](const Value& x) { return read_u64(x, s.timeout_ms); }},
  };
  add_common_tail(f, s);
  return f;
}

constexpr std::string_view kRecordNames[] = {"struct HttpSinkConfig", "struct RedisSinkConfig",
                                             "struct KafkaSinkConfig", "struct NatsSinkConfig"};

// The kind named by `v`, a JSON string holding one of the four kind texts.
json::Expected<size_t> read_kind(const Value& v) {
  // Stricter than read_unit_variant: the object form with a single key is not accepted for a
  // sink's kind.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == v.as_string()) return i;
  return std::unexpected(json::unknown_variant(v, v.as_string(), kKindNames));
}

// Creates the variant with the alternative for this kind active, which in turn selects the
// fields_of overload in read_sink. read_kind yields 0 to 3, so the default branch stands for 3.
SinkConfig empty_sink(size_t kind) {
  switch (kind) {
    case 0:
      return HttpSinkConfig{};
    case 1:
      return RedisSinkConfig{};
    case 2:
      return KafkaSinkConfig{};
    default:
      return NatsSinkConfig{};
  }
}

json::Expected<SinkConfig> read_sink(const Value& v) {
  if (!v.is_object() && !v.is_array())
    return std::unexpected(json::invalid_type(v, "internally tagged enum SinkConfig"));
  // The kind has to be known before other members can be judged, so a first pass finds it and sets
  // the rest aside. A bad kind therefore wins over an earlier fault: {"name": 5, "kind": "x"}
  // reports the unknown variant, not the type of name.
  std::optional<size_t> kind;
  Value rest;  // the members or elements besides the kind, in document order
  if (v.is_object()) {
    json::Object members;
    for (const auto& m : v.as_object()) {
      if (m.key != "kind") {
        members.push_back(m);
        continue;
      }
      // A second kind is refused before its value is read, even if it repeats the first.
      if (kind) return std::unexpected(Error{"duplicate field `kind`", m.key_pos.line, m.key_pos.column});
      auto k = read_kind(m.value);
      if (!k) return std::unexpected(k.error());
      kind = *k;
    }
    if (!kind) return std::unexpected(Error{"missing field `kind`", v.end_pos().line, v.end_pos().column});
    rest = Value(std::move(members));
  } else {
    const auto& a = v.as_array();
    if (a.empty()) return std::unexpected(Error{"missing field `kind`", v.end_pos().line, v.end_pos().column});
    auto k = read_kind(a[0]);
    if (!k) return std::unexpected(k.error());
    kind = *k;
    // With the kind taken off, the next element lines up with field 0, the name. Lengths in later
    // messages therefore do not count the kind.
    rest = Value(json::Array(a.begin() + 1, a.end()));
  }
  SinkConfig sink = empty_sink(*kind);
  // The field readers refer into the alternative now held by sink, so sink must not be reassigned
  // or moved until read_record is done.
  std::vector<FieldSpec> fields = std::visit([](auto& s) { return fields_of(s); }, sink);
  // Faults found in the buffered members are reported where the sink ends,
  // as a streaming reader would meet them.
  auto st = read_record(rest, kRecordNames[*kind], fields, TooLong::InvalidLength);
  if (!st) {
    Error e = std::move(st.error());
    e.line = v.end_pos().line;
    e.column = v.end_pos().column;
    return std::unexpected(std::move(e));
  }
  return sink;
}

Ok read_sinks(const Value& v, std::vector<SinkConfig>& out) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  // Collected in a local list and moved to out only when every sink was read. An empty array
  // passes here; validate refuses it.
  std::vector<SinkConfig> sinks;
  for (const auto& e : v.as_array()) {
    auto s = read_sink(e);
    if (!s) return fail(std::move(s.error()));
    sinks.push_back(std::move(*s));
  }
  out = std::move(sinks);
  return {};
}

// ---- Validation ------------------------------------------------------------

std::optional<std::string> kind_fault(const HttpSinkConfig& s) {
  // Each kind_fault overload returns the text of the first fault it finds, or nullopt if there is
  // none; validate adds the sink's name.
  if (s.allow.empty()) return "allow must name at least one host or network";
  if (s.timeout_ms == 0 || s.connect_timeout_ms == 0) return "timeouts must be at least 1 ms";
  return std::nullopt;
}

std::optional<std::string> kind_fault(const RedisSinkConfig& s) {
  // This is the name of an environment variable. The variable itself is not looked up here, so an
  // unset one is no fault at this stage.
  if (text::is_blank(s.url_env)) return "url_env must not be empty";
  if (text::is_blank(s.stream)) return "stream must not be empty";
  if (s.max_len == 0) return "max_len must be at least 1";
  return std::nullopt;
}

bool topic_ok(std::string_view t) {
  // The names "." and ".." consist of allowed characters, so the loop below would pass them; they
  // need this test of their own. For example, "jobs.v1" is accepted and "jobs/v1" fails at the
  // slash.
  if (t.empty() || t.size() > 249 || t == "." || t == "..") return false;
  for (char c : t) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> kind_fault(const KafkaSinkConfig& s) {
  // Starts false for an empty list, and one blank entry makes it false for good, so a single
  // message covers both faults.
  bool brokers_ok = !s.brokers.empty();
  for (const auto& b : s.brokers) brokers_ok = brokers_ok && !text::is_blank(b);
  if (!brokers_ok) return "brokers must name at least one host:port, none empty";
  if (!topic_ok(s.topic)) return "topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'";
  if (s.timeout_ms == 0) return "timeout_ms must be at least 1";
  if (s.ca_file && !s.tls) return "ca_file needs tls";
  if (s.sasl && (text::is_blank(s.sasl->username_env) || text::is_blank(s.sasl->password_env)))
    return "sasl username_env and password_env must not be empty";
  // Concerns plain only: the two scram mechanisms pass without tls.
  if (s.sasl && s.sasl->mechanism == SaslMechanism::Plain && !s.tls)
    return "sasl mechanism 'plain' sends the password in clear, so it needs tls";
  return std::nullopt;
}

std::optional<std::string> kind_fault(const NatsSinkConfig& s) {
  if (text::is_blank(s.url_env)) return "url_env must not be empty";
  // Absent or null credentials are fine; a name that is given but blank is a fault.
  if (s.credentials_env && text::is_blank(*s.credentials_env)) return "credentials_env must not be empty";
  if (s.timeout_ms == 0) return "timeout_ms must be at least 1";
  // Parsed for the verdict alone: the result is dropped, and the parser's own error text becomes
  // the fault.
  if (auto t = subject::parse(s.subject); !t) return t.error();
  return std::nullopt;
}

}  // namespace

std::string_view default_source() { return kDefaultSource; }

std::string_view sink_kind(const SinkConfig& sink) { return kKindNames[sink.index()]; }

// The explicit return type is needed: without it the lambda would return a different type by value
// for each alternative, which std::visit does not accept. The reference points into sink and lives
// no longer than it.
const SinkCommon& sink_common(const SinkConfig& sink) {
  return std::visit([](const auto& s) -> const SinkCommon& { return s; }, sink);
}

std::string EventsConfigError::text() const {
  switch (kind_) {
    case Kind::Json:
      return fmt::format("events config is not valid: {}", a_);
    case Kind::EmptySource:
      return "events config source must not be empty";
    case Kind::NoSinks:
      return "events config names no sinks";
    case Kind::SinkName:
      return fmt::format("events sink name '{}' is empty or not unique", a_);
    case Kind::UnknownEventType:
      return fmt::format("events sink '{}': unknown event type '{}'", a_, b_);
    case Kind::Sink:
    case Kind::SinkSetup:
      return fmt::format("events sink '{}': {}", a_, b_);
  }
  return "events config error";
}

std::expected<EventsConfig, EventsConfigError> EventsConfig::from_json(std::string_view text) {
  // Syntax faults and faults of shape both become a Json error carrying the position text; faults
  // found by validate are passed on as they are. A caller gets either a config that passed all
  // three steps or the first error.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(EventsConfigError::json(doc.error().text()));
  EventsConfig config;
  const FieldSpec fields[] = {
      {"source", false, [&](const Value& x) { return read_text(x, config.source); }},
      {"sinks", true, [&](const Value& x) { return read_sinks(x, config.sinks); }},
  };
  if (auto st = read_record(doc->root(), "struct EventsConfig", fields, TooLong::TrailingCharacters); !st)
    return std::unexpected(EventsConfigError::json(st.error().text()));
  if (auto st = config.validate(); !st) return std::unexpected(st.error());
  return config;
}

std::expected<void, EventsConfigError> EventsConfig::validate() const {
  if (text::is_blank(source)) return std::unexpected(EventsConfigError::empty_source());
  if (sinks.empty()) return std::unexpected(EventsConfigError::no_sinks());
  // Holds views of the names inside sinks, which stays unchanged during this const call, so
  // nothing is copied. Names are compared exactly, including case.
  std::set<std::string_view> names;
  for (const auto& sink : sinks) {
    const SinkCommon& c = sink_common(sink);
    // The insert reports false for a name already present, so of two sinks with the same name the
    // later one triggers the error.
    if (text::is_blank(c.name) || !names.insert(c.name).second)
      return std::unexpected(EventsConfigError::sink_name(c.name));
    // The types are a sorted set, so of several unknown ones the first in sort order is reported,
    // not the first written. An empty set passes.
    for (const auto& type : c.filter.types)
      if (!event_kind_from_name(type)) return std::unexpected(EventsConfigError::unknown_event_type(c.name, type));
    auto fault = [&](std::string m) { return std::unexpected(EventsConfigError::sink(c.name, std::move(m))); };
    if (c.delivery.buffer == 0) return fault("delivery.buffer must be at least 1");
    if (c.delivery.max_attempts == 0) return fault("delivery.max_attempts must be at least 1");
    if (c.delivery.max_batch < 1 || c.delivery.max_batch > kMaxBatchLimit)
      return fault(fmt::format("delivery.max_batch must be between 1 and {}", kMaxBatchLimit));
    // The kind's own rules come last, so a fault in the common fields is reported ahead of one in
    // the kind's settings.
    if (auto m = std::visit([](const auto& s) { return kind_fault(s); }, sink)) return fault(std::move(*m));
  }
  return {};
}

}  // namespace orvane::events
