// W3C Trace Context carried in a job's metadata: the "traceparent" and
// "tracestate" header values become top-level members of the metadata
// object, so a trace follows a request from its submitter into the worker
// that runs the job. A malformed context is dropped, never an error, and
// metadata that is not a JSON object passes through unchanged.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct TraceContext {
  std::string traceparent;                // trimmed, always valid
  std::optional<std::string> tracestate;  // trimmed, 1 to 512 bytes when present

  // None without a valid traceparent (a tracestate alone is dropped). A
  // tracestate that is empty or longer than 512 bytes once trimmed is
  // dropped while the context is still made. (`new` in the wire vocabulary.)
  static std::optional<TraceContext> make(const std::optional<std::string>& traceparent,
                                          const std::optional<std::string>& tracestate);

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

namespace trace {

// Inclusive byte bound of a kept tracestate.
inline constexpr size_t kMaxTracestate = 512;

// Unicode White_Space trimmed from both ends (UTF-8).
std::string_view trim(std::string_view text);
// One traceparent text, trimmed by the caller: ASCII only, lowercase hex
// fields at their fixed places, version "ff" and all-zero ids refused,
// version "00" exactly 55 bytes, a later version longer only after a "-".
bool is_valid_traceparent(std::string_view text);
// The members inject inserts, without braces.
std::string carrier_fragment(const TraceContext& context);
// `text` as a JSON string literal in the writer's compact form.
std::string json_string(std::string_view text);
// The metadata with the context's members inserted first, the rest of the
// text kept byte for byte; absent or blank metadata becomes a new object.
// Metadata that is not one JSON object, or already carries "traceparent" or
// "tracestate", comes back unchanged.
std::string inject(const std::optional<std::string>& metadata, const TraceContext& context);

}  // namespace trace
}  // namespace orvane
