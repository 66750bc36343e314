// Reading a StepKind from its identifier: the text "run" or "sleep" (exact,
// case-sensitive), the same text as bytes, or the variant index 0 or 1. The
// JSON readers of the wire messages and the snapshot take the identifier from
// a string, an index, or a map with the identifier as its single key and an
// empty value (null or {}). Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/records/step_records.hpp"

namespace orvane::step {

// An unknown text: "unknown variant `{}`, expected `run` or `sleep`".
std::expected<StepKind, std::string> kind_from_text(std::string_view text);
// Any index but 0 and 1: "invalid value: integer `{}`, expected variant index 0 <= i < 2".
std::expected<StepKind, std::string> kind_from_index(uint64_t index);

}  // namespace orvane::step
