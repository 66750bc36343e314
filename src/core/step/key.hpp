// Step keys: a step's identity within its job, "name#occurrence" or
// "name:key", the rules on names and keys with their refusal texts, and the
// shortening of names and keys inside messages. Pure functions; safe on any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/step_records.hpp"

namespace orvane::step::key {

inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxKeyBytes = 256;
// Names and keys longer than this many characters are cut in messages.
inline constexpr size_t kPreviewChars = 48;

// The four name rules: not empty, at most 128 bytes, no "#", no ":" (the
// separators, so that a numbered key never equals a keyed one). A refusal is
// CoreError::Config.
Status validate_name(std::string_view name);

// The keyed form "name:key", after the name rules and the key rules (not
// empty, at most 256 bytes, any characters).
Result<std::string> derive(std::string_view name, std::string_view explicit_key);

// The numbered form "name#occurrence"; the caller has validated the name.
std::string numbered(std::string_view name, uint32_t occurrence);

// The text itself when it has at most 48 characters, else its first 48
// characters and "…" (characters of UTF-8, never a cut byte sequence).
std::string shorten(std::string_view text);

}  // namespace orvane::step::key

namespace orvane::step {

// The divergence of a sleep step recorded at `position` without a deadline.
CoreError sleep_conflict_text(std::string_view job_id, int32_t position, std::string_view recorded_key);

}  // namespace orvane::step
