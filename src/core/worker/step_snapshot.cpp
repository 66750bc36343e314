// Step snapshot encoding and decoding, and the refusal classification.
#include "core/worker/step_snapshot.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/step/kind.hpp"
#include "core/worker/json_tree_internal.hpp"

namespace orvane::wire {
namespace {

using detail::JsonValue;
using K = JsonValue::Kind;

// Reads one entry object; error text as the JSON reader would give it.
std::optional<std::string> read_entry(const JsonValue& v, RecordedStep& out, std::optional<uint64_t>& result_len) {
  // On success the function returns nullopt; a string is the reason for the failure, and out may
  // then be partly filled. The declared result length goes to result_len, since the result bytes
  // lie outside the JSON line.
  if (v.kind != K::Object)
    return fmt::format("invalid type: {}, expected struct SnapshotEntry", detail::describe_unexpected(v));
  bool seen[6] = {};
  static constexpr std::string_view kNames[6] = {"seq", "step_key", "kind", "result_len", "wake_at", "created_at"};
  for (const auto& [key, value] : v.members) {
    int idx = -1;
    for (int i = 0; i < 6; ++i) {
      if (key == kNames[i]) idx = i;
    }
    // Unknown fields are skipped, even when repeated, so an entry may carry extra ones; only the
    // six known names are checked for duplicates.
    if (idx < 0) continue;
    if (seen[idx]) return fmt::format("duplicate field `{}`", key);
    seen[idx] = true;
    auto bad_type = [&](std::string_view exp) {
      return fmt::format("invalid type: {}, expected {}", detail::describe_unexpected(value), exp);
    };
    switch (idx) {
      case 0:
        // The range is checked on the wide integer before the cast, so 2147483648 is refused
        // instead of wrapping to a negative seq.
        if (value.kind != K::Int || value.i < INT32_MIN || value.i > INT32_MAX) return bad_type("i32");
        out.seq = static_cast<int32_t>(value.i);
        break;
      case 1:
        if (value.kind != K::String) return bad_type("a string");
        out.step_key = value.text;
        break;
      case 2: {
        // The kind may be a plain string or an object with exactly one member, whose key is then
        // the kind's name; the member's value is ignored.
        const std::string* t = value.kind == K::String                                  ? &value.text
                               : (value.kind == K::Object && value.members.size() == 1) ? &value.members[0].first
                                                                                        : nullptr;
        if (!t) return bad_type("string or map");
        auto kind = step::kind_from_text(*t);
        if (!kind) return kind.error();
        out.kind = *kind;
        break;
      }
      case 3:
        // Null leaves the length unset, which means the step has no result. That differs from 0,
        // which means an empty result.
        if (value.kind == K::Null) break;
        // The JSON reader can deliver a number as Int or UInt, so both are accepted; a negative
        // Int is refused.
        if (value.kind == K::Int && value.i >= 0)
          result_len = static_cast<uint64_t>(value.i);
        else if (value.kind == K::UInt)
          result_len = value.u;
        else
          return bad_type("u64");
        break;
      case 4:
        if (value.kind == K::Null) break;
        if (value.kind != K::Int) return bad_type("i64");
        out.wake_at = value.i;
        break;
      case 5:
        if (value.kind != K::Int) return bad_type("i64");
        out.created_at = value.i;
        break;
    }
  }
  // Only seq, step_key, kind and created_at are required. A missing result_len or wake_at reads
  // the same as null.
  for (int i : {0, 1, 2, 5}) {
    if (!seen[i]) return fmt::format("missing field `{}`", kNames[i]);
  }
  return std::nullopt;
}

}  // namespace

// The metadata line and the results are written in two passes over the same vector, so their order
// agrees. Results "ab", none and "c" give lengths 2, null and 1, followed by the bytes "abc" after
// the newline.
std::string encode_job_steps(const std::vector<RecordedStep>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (i) out += ',';
    out += fmt::format("{{\"seq\":{},\"step_key\":", s.seq);
    json::append_string(out, s.step_key);
    out += fmt::format(",\"kind\":\"{}\",\"result_len\":", step_kind_text(s.kind));
    // The length is in bytes and is the only boundary between results, so a result may itself
    // contain newlines or any other byte.
    out += s.result ? fmt::format("{}", s.result->size()) : "null";
    out += ",\"wake_at\":";
    out += s.wake_at ? fmt::format("{}", *s.wake_at) : "null";
    out += fmt::format(",\"created_at\":{}}}", s.created_at);
  }
  out += "]\n";
  for (const auto& s : steps) {
    if (s.result) out += *s.result;
  }
  return out;
}

Result<std::vector<RecordedStep>> decode_step_snapshot(std::string_view job_id, std::string_view bytes) {
  // The first newline ends the metadata, so the JSON part must not contain a raw one. Later
  // newlines belong to the results.
  size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) {
    return fail(CoreError::other(fmt::format("the step snapshot for job {} has no metadata line", job_id)));
  }
  auto unreadable = [&](const std::string& why) {
    return fail(
        CoreError::other(fmt::format("the step snapshot for job {} has an unreadable metadata line: {}", job_id, why)));
  };
  JsonValue root;
  std::string err;
  if (!detail::parse_json(bytes.substr(0, nl), root, err)) return unreadable(err);
  if (root.kind != K::Array) {
    return unreadable(fmt::format("invalid type: {}, expected a sequence", detail::describe_unexpected(root)));
  }
  std::string_view rest = bytes.substr(nl + 1);
  std::vector<RecordedStep> out;
  // Kept parallel to out: lens[i] is the length declared for out[i]. All entries are checked
  // before any result is cut from the rest.
  std::vector<std::optional<uint64_t>> lens;
  out.reserve(root.items.size());
  for (const auto& item : root.items) {
    RecordedStep step;
    std::optional<uint64_t> len;
    if (auto e = read_entry(item, step, len)) return unreadable(*e);
    // The entries carry no job id, so each step takes the one the caller passed.
    step.job_id = std::string(job_id);
    out.push_back(std::move(step));
    lens.push_back(len);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    // A step without a length consumes no bytes, and its result stays unset.
    if (!lens[i]) continue;
    // The comparison comes before the cast to size_t, so a huge declared length is refused here
    // and the cast cannot lose bits. With lengths 2 and 4 and 5 bytes in all, the second step
    // fails with 3 of 4 bytes.
    if (rest.size() < *lens[i]) {
      return fail(CoreError::other(fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)",
                                               job_id, out[i].step_key, rest.size(), *lens[i])));
    }
    out[i].result = std::string(rest.substr(0, static_cast<size_t>(*lens[i])));
    rest.remove_prefix(static_cast<size_t>(*lens[i]));
  }
  // The lengths must account for the whole payload; leftover bytes mean that metadata and results
  // do not belong together.
  if (!rest.empty()) {
    return fail(CoreError::other(
        fmt::format("the step snapshot for job {} carries {} byte(s) no step claims", job_id, rest.size())));
  }
  return out;
}

StepFailureKind step_failure_kind_for(const CoreError& e) {
  // The error code decides first, and the message is consulted only for codes not listed. Anything
  // recognised by neither is Retryable, so a new error code that must stop retries has to be added
  // here.
  switch (e.code()) {
    case ErrorCode::Json:
    case ErrorCode::TaskNotRegistered:
    case ErrorCode::Serialization:
    case ErrorCode::Config:
    case ErrorCode::ContractTooOld:
    case ErrorCode::StepDivergence:
    case ErrorCode::StepSequenceChanged:
    case ErrorCode::StepLimitExceeded:
    case ErrorCode::Permanent:
      return StepFailureKind::Permanent;
    case ErrorCode::Database:
      return e.is_permanent_constraint() ? StepFailureKind::Permanent : StepFailureKind::Retryable;
    case ErrorCode::ClaimLost:
      return StepFailureKind::Superseded;
    default:
      break;
  }
  // Texts that wrap a permanent cause (e.g. a message carrying "json error: ").
  std::string msg = e.message();
  // Only the start of the message counts; the same words further inside a text do not make it
  // permanent.
  for (std::string_view p : {"json error: ", "task not registered: ", "serialization error: "}) {
    if (msg.starts_with(p)) return StepFailureKind::Permanent;
  }
  return StepFailureKind::Retryable;
}

}  // namespace orvane::wire
