// Header encoding and decoding for both message families. The decoder is
// table-driven: each variant lists its keys with type, absence rule and
// whether the array form may leave the element off, so both families share
// one set of accept/refuse rules and one set of error texts. Stateless.
#include "core/worker/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <type_traits>

#include "core/json/json.hpp"
#include "core/step/kind.hpp"
#include "core/worker/json_tree_internal.hpp"

namespace orvane::wire {

using detail::JsonValue;
using K = JsonValue::Kind;

// The texts must match kFailNames, since the encoder writes a failure with this function and the
// decoder looks the same word up there.
std::string_view step_failure_kind_text(StepFailureKind k) {
  switch (k) {
    case StepFailureKind::Retryable:
      return "retryable";
    case StepFailureKind::Permanent:
      return "permanent";
    case StepFailureKind::Superseded:
      return "superseded";
  }
  // Reached only when k holds a number outside the three enumerators, for example through a cast;
  // such a value reads as retryable.
  return "retryable";
}

namespace {

// ---- encoding --------------------------------------------------------------

class HeaderWriter {
 public:
  // Leaves the object open after the tag, so the text is not valid JSON until done() adds the
  // closing brace. Because "type" is already written here, key() can put a comma before each later
  // key without tracking whether it is the first.
  explicit HeaderWriter(std::string_view tag) {
    out_ = "{\"type\":";
    json::append_string(out_, tag);
  }
  HeaderWriter& str(std::string_view key, std::string_view v) {
    this->key(key);
    json::append_string(out_, v);
    return *this;
  }
  // An absent value has two spellings: with null_when_absent the key is written with null,
  // otherwise it is left out altogether. The decoder takes both for fields marked Absent::None.
  // The this-> is needed because the parameter key hides the method of the same name.
  HeaderWriter& opt_str(std::string_view key, const std::optional<std::string>& v, bool null_when_absent) {
    if (v) return str(key, *v);
    if (null_when_absent) this->key(key), out_ += "null";
    return *this;
  }
  template <class N>
  HeaderWriter& num(std::string_view key, N v) {
    this->key(key);
    // The default fmt format ignores the locale, so no digit grouping can get into the JSON
    // number.
    out_ += fmt::format("{}", v);
    return *this;
  }
  template <class N>
  HeaderWriter& opt_num(std::string_view key, const std::optional<N>& v, bool null_when_absent) {
    if (v) return num(key, *v);
    if (null_when_absent) this->key(key), out_ += "null";
    return *this;
  }
  HeaderWriter& boolean(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  // An empty vector still writes its key, with [] as the value. That matters for keys such as
  // tasks, which the decoder refuses to miss.
  HeaderWriter& list(std::string_view key, const std::vector<std::string>& v) {
    this->key(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      json::append_string(out_, v[i]);
    }
    out_ += ']';
    return *this;
  }
  // Moves the buffer out, so it must be the last call on a writer. It returns a string by value,
  // which lets the callers chain on a temporary HeaderWriter that dies at the end of the
  // statement.
  std::string done() { return std::move(out_) + "}"; }

 private:
  void key(std::string_view k) {
    out_ += ',';
    json::append_string(out_, k);
    out_ += ':';
  }
  std::string out_;
};

// std::visit needs an overload for each alternative of ExecutorMessage, so a new message type
// without one does not compile. The key names here and in the FieldSpec tables are separate
// literals and must be changed together: a renamed key would be ignored by the decoder as unknown
// and then, if required, reported as missing.
struct EncodeExec {
  std::string operator()(const Hello& m) const {
    return HeaderWriter("hello")
        .str("executor_id", m.executor_id)
        .str("sdk", m.sdk)
        .str("version", m.version)
        .list("tasks", m.tasks)
        .num("slots", m.slots)
        .num("protocol_version", m.protocol_version)
        .list("capabilities", m.capabilities)
        .opt_str("token", m.token, false)
        .done();
  }
  std::string operator()(const Heartbeat& m) const {
    return HeaderWriter("heartbeat").num("free_slots", m.free_slots).done();
  }
  std::string operator()(const Progress& m) const {
    return HeaderWriter("progress")
        .str("job_id", m.job_id)
        .num("progress", m.progress)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const TaskLog& m) const {
    return HeaderWriter("task_log")
        .str("job_id", m.job_id)
        .str("task_name", m.task_name)
        .str("level", m.level)
        .str("message", m.message)
        .opt_num("extra_len", m.extra_len, true)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const Success& m) const {
    return HeaderWriter("success")
        .str("job_id", m.job_id)
        .opt_num("result_len", m.result_len, true)
        .str("task_name", m.task_name)
        .num("wall_time_ns", m.wall_time_ns)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const Failure& m) const {
    return HeaderWriter("failure")
        .str("job_id", m.job_id)
        .str("error", m.error)
        .num("retry_count", m.retry_count)
        .num("max_retries", m.max_retries)
        .str("task_name", m.task_name)
        .num("wall_time_ns", m.wall_time_ns)
        .boolean("should_retry", m.should_retry)
        .boolean("timed_out", m.timed_out)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const Cancelled& m) const {
    return HeaderWriter("cancelled")
        .str("job_id", m.job_id)
        .str("task_name", m.task_name)
        .num("wall_time_ns", m.wall_time_ns)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const StepCommit& m) const {
    return HeaderWriter("step_commit")
        .str("job_id", m.job_id)
        .num("seq", m.seq)
        .str("step_key", m.step_key)
        .str("kind", step_kind_text(m.kind))
        .opt_num("wake_at", m.wake_at, false)
        .num("payload_len", m.payload_len)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const Slept& m) const {
    return HeaderWriter("slept")
        .str("job_id", m.job_id)
        .str("task_name", m.task_name)
        .num("wake_at", m.wake_at)
        .num("wall_time_ns", m.wall_time_ns)
        .opt_str("lease", m.lease, false)
        .done();
  }
};

// Counterpart of EncodeExec for SchedulerMessage, with the same need for one overload per
// alternative.
struct EncodeSched {
  std::string operator()(const HelloAck& m) const {
    return HeaderWriter("hello_ack")
        .str("scheduler_id", m.scheduler_id)
        .num("protocol_version", m.protocol_version)
        .list("capabilities", m.capabilities)
        .done();
  }
  std::string operator()(const Job& m) const {
    return HeaderWriter("job")
        .str("id", m.id)
        .str("task_name", m.task_name)
        .num("payload_len", m.payload_len)
        .num("retry_count", m.retry_count)
        .num("max_retries", m.max_retries)
        .str("queue", m.queue)
        .num("timeout_ms", m.timeout_ms)
        .opt_str("namespace", m.namespace_, true)
        .list("disabled_middleware", m.disabled_middleware)
        .opt_str("metadata", m.metadata, true)
        .opt_str("lease", m.lease, false)
        .done();
  }
  std::string operator()(const JobSteps& m) const {
    return HeaderWriter("job_steps").str("job_id", m.job_id).num("payload_len", m.payload_len).done();
  }
  std::string operator()(const StepAck& m) const {
    // A named writer is used because failure is written conditionally and has to go through its
    // text form first; wake_at, error and failure leave no key behind when absent.
    HeaderWriter w("step_ack");
    w.str("job_id", m.job_id).num("seq", m.seq).boolean("ok", m.ok).boolean("already", m.already);
    w.opt_num("wake_at", m.wake_at, false).opt_str("error", m.error, false);
    if (m.failure) w.str("failure", step_failure_kind_text(*m.failure));
    return w.done();
  }
  std::string operator()(const Cancel& m) const { return HeaderWriter("cancel").str("job_id", m.job_id).done(); }
  std::string operator()(const Shutdown&) const { return HeaderWriter("shutdown").done(); }
};

// ---- decoding --------------------------------------------------------------

enum class FT { Text, TextList, U32, I32, I64, U64, Bool, Kind, FailKind };
// What a missing key means in the object form. Required gives a "missing field" error and None
// leaves the optional empty. EmptyList and False need no code of their own, because an untouched
// Slot already holds an empty list and false. Only None also accepts an explicit null:
// "capabilities":null is refused as not being a sequence.
enum class Absent { Required, None, EmptyList, False };

// A field's position in its table is also its slot index, the index given to Take, and its place
// in the array form, where element 0 is the tag and field i is element i + 1. Reordering or
// inserting a row means changing the decode function that reads the slots as well.
struct FieldSpec {
  std::string_view name;
  FT type;
  Absent absent;
  bool array_default;  // the array form may leave this trailing element off
};

struct VariantSpec {
  std::string_view tag;
  // Used only when the array form is too short. The element count in the text is typed by hand and
  // must follow the number of rows in the table.
  std::string_view length_text;
  std::span<const FieldSpec> fields;
  bool skip_all = false;  // a variant without keys skips whatever follows
};

// One decoded field, before it is moved into its struct.
struct Slot {
  // Set as soon as the key is met, even with null, so that {"lease":null,"lease":"x"} counts as a
  // duplicate although has is still false after the first one.
  bool seen = false;
  bool has = false;  // false: no value (null or absent)
  std::string s;
  std::vector<std::string> list;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
};

// Only the last two rows may be left off in the array form, so the tag plus six values is the
// shortest array accepted for this variant.
constexpr FieldSpec kHello[] = {
    {"executor_id", FT::Text, Absent::Required, false},
    {"sdk", FT::Text, Absent::Required, false},
    {"version", FT::Text, Absent::Required, false},
    {"tasks", FT::TextList, Absent::Required, false},
    {"slots", FT::U32, Absent::Required, false},
    {"protocol_version", FT::U32, Absent::Required, false},
    {"capabilities", FT::TextList, Absent::EmptyList, true},
    {"token", FT::Text, Absent::None, true},
};
constexpr FieldSpec kHeartbeat[] = {{"free_slots", FT::U32, Absent::Required, false}};
constexpr FieldSpec kProgress[] = {
    {"job_id", FT::Text, Absent::Required, false},
    {"progress", FT::I32, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};
// extra_len shows that the two absence rules are independent: an object may omit the key, but an
// array must hold its place, with null if need be. Only the lease behind it may be left off.
constexpr FieldSpec kTaskLog[] = {
    {"job_id", FT::Text, Absent::Required, false}, {"task_name", FT::Text, Absent::Required, false},
    {"level", FT::Text, Absent::Required, false},  {"message", FT::Text, Absent::Required, false},
    {"extra_len", FT::U64, Absent::None, false},   {"lease", FT::Text, Absent::None, true},
};
constexpr FieldSpec kSuccess[] = {
    {"job_id", FT::Text, Absent::Required, false},    {"result_len", FT::U64, Absent::None, false},
    {"task_name", FT::Text, Absent::Required, false}, {"wall_time_ns", FT::I64, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};
constexpr FieldSpec kFailure[] = {
    {"job_id", FT::Text, Absent::Required, false},
    {"error", FT::Text, Absent::Required, false},
    {"retry_count", FT::I32, Absent::Required, false},
    {"max_retries", FT::I32, Absent::Required, false},
    {"task_name", FT::Text, Absent::Required, false},
    {"wall_time_ns", FT::I64, Absent::Required, false},
    {"should_retry", FT::Bool, Absent::Required, false},
    {"timed_out", FT::Bool, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};
constexpr FieldSpec kCancelled[] = {
    {"job_id", FT::Text, Absent::Required, false},
    {"task_name", FT::Text, Absent::Required, false},
    {"wall_time_ns", FT::I64, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};
// wake_at sits before the required payload_len, so the array form must carry it, as null when
// there is none; otherwise the later values would shift by one.
constexpr FieldSpec kStepCommit[] = {
    {"job_id", FT::Text, Absent::Required, false},   {"seq", FT::I32, Absent::Required, false},
    {"step_key", FT::Text, Absent::Required, false}, {"kind", FT::Kind, Absent::Required, false},
    {"wake_at", FT::I64, Absent::None, false},       {"payload_len", FT::U64, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};
constexpr FieldSpec kSlept[] = {
    {"job_id", FT::Text, Absent::Required, false}, {"task_name", FT::Text, Absent::Required, false},
    {"wake_at", FT::I64, Absent::Required, false}, {"wall_time_ns", FT::I64, Absent::Required, false},
    {"lease", FT::Text, Absent::None, true},
};

// Rows must stand in the order of the alternatives in ExecutorMessage: tag_of indexes this table
// with the variant's index, and decode_executor_message switches on the row number. A swapped pair
// would still compile but give messages the wrong tag.
const VariantSpec kExecVariants[] = {
    {"hello", "struct variant ExecutorMessage::Hello with 8 elements", kHello},
    {"heartbeat", "struct variant ExecutorMessage::Heartbeat with 1 element", kHeartbeat},
    {"progress", "struct variant ExecutorMessage::Progress with 3 elements", kProgress},
    {"task_log", "struct variant ExecutorMessage::TaskLog with 6 elements", kTaskLog},
    {"success", "struct variant ExecutorMessage::Success with 5 elements", kSuccess},
    {"failure", "struct variant ExecutorMessage::Failure with 9 elements", kFailure},
    {"cancelled", "struct variant ExecutorMessage::Cancelled with 4 elements", kCancelled},
    {"step_commit", "struct variant ExecutorMessage::StepCommit with 7 elements", kStepCommit},
    {"slept", "struct variant ExecutorMessage::Slept with 5 elements", kSlept},
};

constexpr FieldSpec kHelloAck[] = {
    {"scheduler_id", FT::Text, Absent::Required, false},
    {"protocol_version", FT::U32, Absent::Required, false},
    {"capabilities", FT::TextList, Absent::EmptyList, true},
};
// In the array form the values up to and including namespace are due, eight after the tag; the
// last three may be left off.
constexpr FieldSpec kJob[] = {
    {"id", FT::Text, Absent::Required, false},
    {"task_name", FT::Text, Absent::Required, false},
    {"payload_len", FT::U64, Absent::Required, false},
    {"retry_count", FT::I32, Absent::Required, false},
    {"max_retries", FT::I32, Absent::Required, false},
    {"queue", FT::Text, Absent::Required, false},
    {"timeout_ms", FT::I64, Absent::Required, false},
    {"namespace", FT::Text, Absent::None, false},
    {"disabled_middleware", FT::TextList, Absent::EmptyList, true},
    {"metadata", FT::Text, Absent::None, true},
    {"lease", FT::Text, Absent::None, true},
};
constexpr FieldSpec kJobSteps[] = {
    {"job_id", FT::Text, Absent::Required, false},
    {"payload_len", FT::U64, Absent::Required, false},
};
// An array of job_id, seq and ok is enough here. A missing already becomes false, but an explicit
// null for it is refused, as its rule is False and not None.
constexpr FieldSpec kStepAck[] = {
    {"job_id", FT::Text, Absent::Required, false}, {"seq", FT::I32, Absent::Required, false},
    {"ok", FT::Bool, Absent::Required, false},     {"already", FT::Bool, Absent::False, true},
    {"wake_at", FT::I64, Absent::None, true},      {"error", FT::Text, Absent::None, true},
    {"failure", FT::FailKind, Absent::None, true},
};
constexpr FieldSpec kCancel[] = {{"job_id", FT::Text, Absent::Required, false}};

// Same ordering rule as kExecVariants, against SchedulerMessage. The shutdown row has no fields,
// and skip_all makes both forms return before any length check, so ["shutdown",1,2] decodes too.
const VariantSpec kSchedVariants[] = {
    {"hello_ack", "struct variant SchedulerMessage::HelloAck with 3 elements", kHelloAck},
    {"job", "struct variant SchedulerMessage::Job with 11 elements", kJob},
    {"job_steps", "struct variant SchedulerMessage::JobSteps with 2 elements", kJobSteps},
    {"step_ack", "struct variant SchedulerMessage::StepAck with 7 elements", kStepAck},
    {"cancel", "struct variant SchedulerMessage::Cancel with 1 element", kCancel},
    {"shutdown", "", {}, true},
};

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", detail::describe_unexpected(v), expected);
}

// Two names read as `run` or `sleep`; three read as one of `retryable`, `permanent`, `superseded`.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", got, expected_list(names));
}

// read_unit_enum stores the position of the matching name, which is later cast to StepKind, so the
// order here must follow that enum's numbering.
constexpr std::string_view kKindNames[] = {"run", "sleep"};
// Positions 0, 1 and 2 are cast to StepFailureKind and must stay equal to its declared values.
constexpr std::string_view kFailNames[] = {"retryable", "permanent", "superseded"};

// A unit-variant enum read from its text or from a single-key map.
std::optional<std::string> read_unit_enum(const JsonValue& v, std::span<const std::string_view> names,
                                          bool allow_empty_object_value, Slot& slot) {
  // Points into v, either at its text or at its only key, so nothing is copied; v outlives the
  // call.
  const std::string* text = nullptr;
  if (v.kind == K::String) {
    text = &v.text;
  } else if (v.kind == K::Object) {
    if (v.members.size() != 1) {
      return fmt::format("invalid value: map, expected map with a single key");
    }
    const JsonValue& inner = v.members[0].second;
    // The value beside the name must carry no data. Null is accepted for both enums, an empty
    // object only where the caller allows it: {"run":{}} is a valid kind, while {"retryable":{}}
    // is refused as a failure.
    bool unit = inner.kind == K::Null || (allow_empty_object_value && inner.kind == K::Object && inner.members.empty());
    text = &v.members[0].first;
    bool known = false;
    for (auto n : names) known = known || *text == n;
    // The name is checked before the value, so {"foo":5} is reported as an unknown variant and not
    // as a wrong type.
    if (!known) return unknown_variant(*text, names);
    if (!unit) return invalid_type(inner, "unit variant");
  } else {
    return invalid_type(v, "string or map");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (*text == names[i]) {
      slot.i = static_cast<int64_t>(i);
      slot.has = true;
      return std::nullopt;
    }
  }
  return unknown_variant(*text, names);
}

// T sets the accepted range and width is only its name in the error text. Signed types land in
// slot.i and unsigned ones in slot.u, and the Take accessor used later must read the same member.
template <class T>
std::optional<std::string> read_int(const JsonValue& v, std::string_view width, Slot& slot) {
  if (v.kind == K::Int) {
    // The lower bound is compared signed and the upper one unsigned, because the maximum of
    // uint64_t does not fit int64_t. With T = uint32_t, -1 fails the first test as the minimum is
    // 0, and 4294967296 fails the second as it exceeds 4294967295.
    if (v.i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v.i > 0 && static_cast<uint64_t>(v.i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return fmt::format("invalid value: integer `{}`, expected {}", v.i, width);
    }
    if constexpr (std::is_signed_v<T>)
      slot.i = v.i;
    else
      slot.u = static_cast<uint64_t>(v.i);
    slot.has = true;
    return std::nullopt;
  }
  // This kind holds only values above INT64_MAX, so of the widths in use uint64_t alone can take
  // them; the others report a range error, not a type error.
  if (v.kind == K::UInt) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      slot.u = v.u;
      slot.has = true;
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected {}", v.u, width);
  }
  return invalid_type(v, width);
}

// Returns an error text, or nullopt on success. Both the object and the array form go through
// here, so a value is judged alike in either.
std::optional<std::string> read_value(const FieldSpec& f, const JsonValue& v, Slot& slot) {
  slot.seen = true;
  // Null is settled before the type switch, as no type below accepts it. A field with any other
  // absence rule falls through and gets that type's error.
  if (v.kind == K::Null && f.absent == Absent::None) {
    slot.has = false;
    return std::nullopt;
  }
  switch (f.type) {
    case FT::Text:
      if (v.kind != K::String) return invalid_type(v, "a string");
      slot.s = v.text;
      slot.has = true;
      return std::nullopt;
    case FT::TextList:
      if (v.kind != K::Array) return invalid_type(v, "a sequence");
      // An element of the wrong type stops the loop with part of the list already stored;
      // decode_generic then returns the error and drops all slots.
      for (const auto& item : v.items) {
        if (item.kind != K::String) return invalid_type(item, "a string");
        slot.list.push_back(item.text);
      }
      slot.has = true;
      return std::nullopt;
    case FT::U32:
      return read_int<uint32_t>(v, "u32", slot);
    case FT::I32:
      return read_int<int32_t>(v, "i32", slot);
    case FT::I64:
      return read_int<int64_t>(v, "i64", slot);
    case FT::U64:
      return read_int<uint64_t>(v, "u64", slot);
    case FT::Bool:
      if (v.kind != K::Bool) return invalid_type(v, "a boolean");
      slot.b = v.b;
      slot.has = true;
      return std::nullopt;
    case FT::Kind:
      // A kind may also come as its variant index.
      if (v.kind == K::Int || v.kind == K::UInt) {
        // A negative index wraps to a huge unsigned number in this cast. The sign test on the next
        // line comes before the result is looked at, so the error shows the number as it was sent.
        auto kind = step::kind_from_index(v.kind == K::UInt ? v.u : static_cast<uint64_t>(v.i));
        if (v.kind == K::Int && v.i < 0) return invalid_type(v, "variant index 0 <= i < 2");
        if (!kind) return kind.error();
        slot.i = static_cast<int64_t>(*kind);
        slot.has = true;
        return std::nullopt;
      }
      return read_unit_enum(v, kKindNames, true, slot);
    case FT::FailKind:
      // Unlike a kind, a failure has no index form: an integer here is refused with "string or
      // map" as the expected type.
      return read_unit_enum(v, kFailNames, false, slot);
  }
  return std::string("unsupported field type");
}

// Finds the variant by tag; `family` names the enum in the top-level error.
std::expected<const VariantSpec*, std::string> find_variant(const JsonValue& tag,
                                                            std::span<const VariantSpec> variants) {
  // The tag must be text; a variant index is not accepted in its place.
  if (tag.kind != K::String) return std::unexpected(invalid_type(tag, "variant identifier"));
  for (const auto& v : variants) {
    if (v.tag == tag.text) return &v;
  }
  // Built only on failure; the error lists the tags in table order.
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.tag);
  return std::unexpected(unknown_variant(tag.text, names));
}

// variant points into the table passed to decode_generic, so the callers can subtract the table's
// start to get the row number. slots runs parallel to that row's fields.
struct Decoded {
  const VariantSpec* variant = nullptr;
  std::vector<Slot> slots;
};

std::expected<Decoded, std::string> decode_generic(std::string_view header, std::span<const VariantSpec> variants,
                                                   std::string_view family) {
  JsonValue root;
  std::string err;
  if (!detail::parse_json(header, root, err)) return std::unexpected(err);
  Decoded out;
  if (root.kind == K::Object) {
    // The object form takes two passes, because "type" may stand anywhere and the other keys
    // cannot be read until the variant is known. A bad tag is thus reported ahead of any bad
    // field.
    const JsonValue* tag = nullptr;
    for (const auto& [key, value] : root.members) {
      if (key != "type") continue;
      if (tag) return std::unexpected(std::string("duplicate field `type`"));
      tag = &value;
    }
    if (!tag) return std::unexpected(std::string("missing field `type`"));
    auto found = find_variant(*tag, variants);
    if (!found) return std::unexpected(found.error());
    out.variant = *found;
    const auto& fields = out.variant->fields;
    out.slots.resize(fields.size());
    if (out.variant->skip_all) return out;
    // Keys are read in the order they were sent, so the first faulty one decides the error. A key
    // that matches no field falls out of the inner loop and is ignored, even when repeated.
    for (const auto& [key, value] : root.members) {
      if (key == "type") continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (out.slots[i].seen) return std::unexpected(fmt::format("duplicate field `{}`", key));
        if (auto e = read_value(fields[i], value, out.slots[i])) return std::unexpected(*e);
        break;
      }
    }
    // Runs after all keys are read, so a wrong type wins over a missing key. Several missing keys
    // are reported by the first in table order.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!out.slots[i].seen && fields[i].absent == Absent::Required) {
        return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return out;
  }
  if (root.kind == K::Array) {
    if (root.items.empty()) return std::unexpected(std::string("missing field `type`"));
    auto found = find_variant(root.items[0], variants);
    if (!found) return std::unexpected(found.error());
    out.variant = *found;
    const auto& fields = out.variant->fields;
    out.slots.resize(fields.size());
    if (out.variant->skip_all) return out;
    // The tag is not counted. ["progress","j1",50] gives 2: job_id and progress are read, and
    // lease may be left off. ["progress","j1"] gives 1, and the loop stops at i = 1 with "invalid
    // length 1", since progress has no array default.
    size_t given = root.items.size() - 1;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < given) {
        if (auto e = read_value(fields[i], root.items[i + 1], out.slots[i])) return std::unexpected(*e);
      } else if (!fields[i].array_default) {
        return std::unexpected(fmt::format("invalid length {}, expected {}", i, out.variant->length_text));
      }
    }
    // Surplus elements are an error here, while surplus keys in an object are not. The check
    // follows the loop, so a wrong type in a known place is reported first. ["heartbeat",4,5] ends
    // in "invalid length 2, expected 1 element in sequence".
    if (given > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence", given, fields.size(),
                                         fields.size() == 1 ? "" : "s"));
    }
    return out;
  }
  return std::unexpected(invalid_type(root, fmt::format("internally tagged enum {}", family)));
}

// Accessors used when moving slots into the concrete structs.
struct Take {
  std::vector<Slot>& s;
  std::string text(size_t i) { return std::move(s[i].s); }
  std::optional<std::string> opt_text(size_t i) {
    return s[i].has ? std::optional<std::string>(std::move(s[i].s)) : std::nullopt;
  }
  std::vector<std::string> list(size_t i) { return std::move(s[i].list); }
  // The narrowing loses nothing, because read_int<uint32_t> has refused larger values; i32 relies
  // on read_int<int32_t> in the same way.
  uint32_t u32(size_t i) { return static_cast<uint32_t>(s[i].u); }
  int32_t i32(size_t i) { return static_cast<int32_t>(s[i].i); }
  int64_t i64(size_t i) { return s[i].i; }
  uint64_t u64(size_t i) { return s[i].u; }
  std::optional<uint64_t> opt_u64(size_t i) { return s[i].has ? std::optional<uint64_t>(s[i].u) : std::nullopt; }
  std::optional<int64_t> opt_i64(size_t i) { return s[i].has ? std::optional<int64_t>(s[i].i) : std::nullopt; }
  bool flag(size_t i) { return s[i].b; }
};

}  // namespace

std::string_view tag_of(const ExecutorMessage& m) { return kExecVariants[m.index()].tag; }
std::string_view tag_of(const SchedulerMessage& m) { return kSchedVariants[m.index()].tag; }

std::string encode_header(const ExecutorMessage& m) { return std::visit(EncodeExec{}, m); }
std::string encode_header(const SchedulerMessage& m) { return std::visit(EncodeSched{}, m); }

// A missing length and a length of 0 both come back as 0 here; a caller that must tell no result
// from an empty one has to look at result_len itself.
uint64_t declared_payload_len(const ExecutorMessage& m) {
  if (auto* t = std::get_if<TaskLog>(&m)) return t->extra_len.value_or(0);
  if (auto* s = std::get_if<Success>(&m)) return s->result_len.value_or(0);
  if (auto* c = std::get_if<StepCommit>(&m)) return c->payload_len;
  return 0;
}

uint64_t declared_payload_len(const SchedulerMessage& m) {
  if (auto* j = std::get_if<Job>(&m)) return j->payload_len;
  if (auto* s = std::get_if<JobSteps>(&m)) return s->payload_len;
  return 0;
}

std::expected<ExecutorMessage, std::string> decode_executor_message(std::string_view header) {
  auto d = decode_generic(header, kExecVariants, "ExecutorMessage");
  if (!d) return std::unexpected(d.error());
  Take t{d->slots};
  // The row number selects the struct, and the braces fill its members by position, so three
  // orders must agree: the table rows, the fields in each row and the members of the struct. Two
  // neighbours of the same type, such as task_name and level, could be swapped without a compile
  // error.
  switch (d->variant - kExecVariants) {
    case 0:
      return Hello{t.text(0), t.text(1), t.text(2), t.list(3), t.u32(4), t.u32(5), t.list(6), t.opt_text(7)};
    case 1:
      return Heartbeat{t.u32(0)};
    case 2:
      return Progress{t.text(0), t.i32(1), t.opt_text(2)};
    case 3:
      return TaskLog{t.text(0), t.text(1), t.text(2), t.text(3), t.opt_u64(4), t.opt_text(5)};
    case 4:
      return Success{t.text(0), t.opt_u64(1), t.text(2), t.i64(3), t.opt_text(4)};
    case 5:
      return Failure{t.text(0), t.text(1), t.i32(2),  t.i32(3),     t.text(4),
                     t.i64(5),  t.flag(6), t.flag(7), t.opt_text(8)};
    case 6:
      return Cancelled{t.text(0), t.text(1), t.i64(2), t.opt_text(3)};
    case 7:
      // Take has no accessor for enums, so the slot is read directly. The field is required, so
      // its index was set by read_value before this cast.
      return StepCommit{t.text(0),    t.i32(1), t.text(2),    static_cast<StepKind>(d->slots[3].i),
                        t.opt_i64(4), t.u64(5), t.opt_text(6)};
    default:
      return Slept{t.text(0), t.text(1), t.i64(2), t.i64(3), t.opt_text(4)};
  }
}

std::expected<SchedulerMessage, std::string> decode_scheduler_message(std::string_view header) {
  auto d = decode_generic(header, kSchedVariants, "SchedulerMessage");
  if (!d) return std::unexpected(d.error());
  Take t{d->slots};
  switch (d->variant - kSchedVariants) {
    case 0:
      return HelloAck{t.text(0), t.u32(1), t.list(2)};
    case 1:
      return Job{t.text(0), t.text(1),     t.u64(2),  t.i32(3),      t.i32(4),      t.text(5),
                 t.i64(6),  t.opt_text(7), t.list(8), t.opt_text(9), t.opt_text(10)};
    case 2:
      return JobSteps{t.text(0), t.u64(1)};
    case 3: {
      std::optional<StepFailureKind> failure;
      // The has test is needed because an untouched slot holds 0, which would turn a missing
      // failure into Retryable.
      if (d->slots[6].has) failure = static_cast<StepFailureKind>(d->slots[6].i);
      return StepAck{t.text(0), t.i32(1), t.flag(2), t.flag(3), t.opt_i64(4), t.opt_text(5), failure};
    }
    case 4:
      return Cancel{t.text(0)};
    default:
      return Shutdown{};
  }
}

// Reads far less strictly than the full decoders: the tag may be any string, and other keys are
// not looked at. The text must still parse as JSON, and only the object form is taken.
std::expected<FramePreamble, std::string> decode_preamble(std::string_view header) {
  JsonValue root;
  std::string err;
  if (!detail::parse_json(header, root, err)) return std::unexpected(err);
  if (root.kind != K::Object) return std::unexpected(invalid_type(root, "struct FramePreamble"));
  FramePreamble out;
  bool have_type = false;
  bool have_len = false;
  for (const auto& [key, value] : root.members) {
    if (key == "type") {
      if (have_type) return std::unexpected(std::string("duplicate field `type`"));
      if (value.kind != K::String) return std::unexpected(invalid_type(value, "a string"));
      out.type = value.text;
      have_type = true;
    } else if (key == "payload_len" || key == "result_len" || key == "extra_len") {
      // The three length keys share one flag, so any two of them in the same header count as a
      // repeat, and the error names payload_len whichever keys were sent.
      if (have_len) return std::unexpected(std::string("duplicate field `payload_len`"));
      have_len = true;
      // Null leaves the length at 0, but the flag is already set, so a second length key after it
      // is still refused.
      if (value.kind == K::Null) continue;
      Slot slot;
      if (auto e = read_int<uint64_t>(value, "u64", slot)) return std::unexpected(*e);
      out.payload_len = slot.u;
    }
  }
  if (!have_type) return std::unexpected(std::string("missing field `type`"));
  return out;
}

ExecutorMessage with_lease(ExecutorMessage m, std::optional<std::string> lease) {
  std::visit(
      [&](auto& msg) {
        // The requires test is resolved per message type, so for structs without a lease member
        // the assignment is not compiled at all. The visitor runs once, for the alternative held,
        // so moving the lease out of the captured parameter is fine.
        if constexpr (requires { msg.lease; }) msg.lease = std::move(lease);
      },
      m);
  return m;
}

}  // namespace orvane::wire
