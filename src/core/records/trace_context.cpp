// Trace context checks and injection; see trace_context.hpp.
#include "core/records/trace_context.hpp"

#include "core/json/json.hpp"

namespace orvane {

namespace {

// Length of the White_Space character at the start of `s`, 0 when none.
size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  // A read past the end yields 0, which matches no continuation byte below, so a sequence cut
  // short counts as no white space.
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character ending `s`, 0 when none.
size_t space_at_end(std::string_view s) {
  // A suffix counts only when one white space character fills it exactly. For a text ending in E2
  // 80 83, the lengths 1 and 2 start on continuation bytes and fail, and 3 matches.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= n && space_at_start(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool all_zero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

std::optional<TraceContext> TraceContext::make(const std::optional<std::string>& traceparent,
                                               const std::optional<std::string>& tracestate) {
  if (!traceparent) return std::nullopt;
  // This is a view into the caller's string; the context built below takes its own copy.
  const std::string_view parent = trace::trim(*traceparent);
  if (!trace::is_valid_traceparent(parent)) return std::nullopt;
  TraceContext ctx{std::string(parent), std::nullopt};
  if (tracestate) {
    const std::string_view state = trace::trim(*tracestate);
    // The bound applies after trimming, so 512 bytes inside padding are kept and 513 are dropped.
    if (!state.empty() && state.size() <= trace::kMaxTracestate) ctx.tracestate = std::string(state);
  }
  return ctx;
}

namespace trace {

// Returns a view into `text`, valid only as long as the caller's storage. An all-blank text
// shrinks to empty, where both helpers return 0 and end the loops.
std::string_view trim(std::string_view text) {
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool is_valid_traceparent(std::string_view t) {
  constexpr size_t kLength = 55;
  // Covers the whole text, because the hex checks below never look at the tail a later version may
  // carry.
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  // Must come before the fixed-position reads. The fields of 2, 32, 16 and 2 characters plus three
  // dashes make 55, with the dashes at 2, 35 and 52.
  if (t.size() < kLength) return false;
  if (t.size() > kLength && t[kLength] != '-') return false;
  if (t[2] != '-' || t[35] != '-' || t[52] != '-') return false;
  const std::string_view version = t.substr(0, 2);
  const std::string_view trace_id = t.substr(3, 32);
  const std::string_view parent_id = t.substr(36, 16);
  const std::string_view flags = t.substr(53, 2);
  if (!lower_hex(version) || !lower_hex(trace_id) || !lower_hex(parent_id) || !lower_hex(flags)) return false;
  // A "01" text with a dash at index 55 may go on after it; the same text with "00" is refused.
  if (version == "00" && t.size() != kLength) return false;
  if (version == "ff") return false;
  return !all_zero(trace_id) && !all_zero(parent_id);
}

std::string json_string(std::string_view text) {
  std::string out;
  json::Writer(out).value(text);
  return out;
}

std::string carrier_fragment(const TraceContext& context) {
  std::string out = "\"traceparent\":" + json_string(context.traceparent);
  if (context.tracestate) out += ",\"tracestate\":" + json_string(*context.tracestate);
  return out;
}

std::string inject(const std::optional<std::string>& metadata, const TraceContext& context) {
  if (!metadata || trim(*metadata).empty()) return "{" + carrier_fragment(context) + "}";
  const std::string& text = *metadata;
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return text;
  const json::Value& root = doc->root();
  // One of the two members is enough to leave the metadata alone, so a context already there is
  // never mixed with this one.
  if (root.find("traceparent") || root.find("tracestate")) return text;
  // The parse allowed only JSON white space before the value, so the first
  // other character is the object's opening brace.
  const size_t brace = text.find('{');
  std::string out = text.substr(0, brace + 1);
  out += carrier_fragment(context);
  // The comma depends on the object having members: {"a":1} becomes {"traceparent":"..","a":1},
  // while {} takes none, since a trailing comma would be invalid JSON.
  if (!root.as_object().empty()) out += ',';
  out.append(text, brace + 1);
  return out;
}

}  // namespace trace
}  // namespace orvane
