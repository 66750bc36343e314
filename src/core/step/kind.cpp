// The StepKind reader. Pure functions.
#include "core/step/kind.hpp"

#include <fmt/format.h>

namespace orvane::step {

// Maps "run" or index 0 and "sleep" or index 1 to the same two kinds; other input comes back as an
// error text quoting the value, for the caller to report.
std::expected<StepKind, std::string> kind_from_text(std::string_view text) {
  if (text == "run") return StepKind::Run;
  if (text == "sleep") return StepKind::Sleep;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `run` or `sleep`", text));
}

std::expected<StepKind, std::string> kind_from_index(uint64_t index) {
  if (index == 0) return StepKind::Run;
  if (index == 1) return StepKind::Sleep;
  return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", index));
}

}  // namespace orvane::step
