// The CloudEvents 1.0 form of a job event, as every sink writes it: the
// envelope (compact JSON, members of each object in ascending byte order of
// their keys), its id and its RFC 3339 time. Pure functions of the event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/events/job_event.hpp"
#include "core/json/json.hpp"

namespace orvane::event {

// Prefix of the CloudEvents "type": followed by the kind's name.
inline constexpr std::string_view kTypePrefix = "org.kelvarin.orvane.";

// "{job id}:{attempt or -}:{claim epoch or -}:{kind}", the same text every
// time the same event is rendered, so consumers can drop repeats of a retry.
std::string event_id(const events::JobEvent& event);

// The envelope as a JSON object with its members already in key order; the
// payload goes into data as "payload_base64" only when `include_payload` is
// set and the event carries one.
json::Value to_cloudevent(const events::JobEvent& event, std::string_view source, bool include_payload);

// The envelope's compact JSON text.
std::string to_cloudevent_text(const events::JobEvent& event, std::string_view source, bool include_payload);

// Milliseconds since 1970 as YYYY-MM-DDTHH:MM:SS.mmmZ (UTC, floor division,
// so -1 is 1969-12-31T23:59:59.999Z); a date no calendar can hold is written
// as the epoch.
std::string rfc3339_millis(int64_t time_ms);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::span<const uint8_t> bytes);

// Inserts `key` with the string `value` when present; an empty string is
// present.
void insert_opt_str(json::Object& object, std::string_view key, const std::optional<std::string>& value);

}  // namespace orvane::event
