// One recorded step as the step hash job_steps:<id> keeps it: the field is
// the position, the value "<created_at>\n<document>", the document compact
// JSON with its four members in a fixed order (step_key, kind, result as
// standard base64 or null, wake_at or null). The commit script compares a
// stored document with a new one as text, so the order and the compact form
// are part of the format.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/step_records.hpp"

namespace orvane::storage::redis_backend {

// Standard base64 with "=" padding; the decoder refuses anything but the
// canonical text of some bytes.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The document of a step about to be recorded.
std::string step_document(std::string_view step_key, StepKind kind, const std::optional<std::string>& result,
                          std::optional<int64_t> wake_at);

// Reads the row at `position` of `job_id`'s hash: CoreError::Serialization for
// a row without its timestamp line or with a bad timestamp, CoreError::Json
// for a document that does not read.
Result<StepRecord> read_step_row(std::string_view job_id, int32_t position, std::string_view row);

}  // namespace orvane::storage::redis_backend
