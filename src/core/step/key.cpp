// Step keys and their rules. Pure functions.
#include "core/step/key.hpp"

#include <fmt/format.h>

namespace orvane::step::key {

// Builds the keys that identify steps and words the refusals for bad names and keys. A name is
// checked before a keyed form is built from it, while the numbered form relies on its caller for
// that check. Messages quote names and keys through shorten, so long input cannot flood them.
Status validate_name(std::string_view name) {
  if (name.empty()) return fail(CoreError::config("a step name must not be empty"));
  if (name.size() > kMaxNameBytes) {
    return fail(CoreError::config(
        fmt::format("step name '{}' is {} bytes, over the {} byte limit", shorten(name), name.size(), kMaxNameBytes)));
  }
  // "#" is looked for first: a name holding both is reported with "#".
  for (std::string_view sep : {"#", ":"}) {
    if (name.find(sep) != std::string_view::npos) {
      return fail(CoreError::config(
          fmt::format("step name '{}' contains '{}', which separates a name from its key", shorten(name), sep)));
    }
  }
  return {};
}

Result<std::string> derive(std::string_view name, std::string_view explicit_key) {
  ORVANE_TRY(validate_name(name));
  if (explicit_key.empty()) {
    return fail(CoreError::config(
        fmt::format("step '{}' was given an empty key; omit the key to number it by occurrence", shorten(name))));
  }
  if (explicit_key.size() > kMaxKeyBytes) {
    return fail(
        CoreError::config(fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit",
                                      shorten(explicit_key), shorten(name), explicit_key.size(), kMaxKeyBytes)));
  }
  // The name holds no colon, so the first one ends it even if the key has more: "load" with "a:b"
  // gives "load:a:b".
  return fmt::format("{}:{}", name, explicit_key);
}

std::string numbered(std::string_view name, uint32_t occurrence) { return fmt::format("{}#{}", name, occurrence); }

std::string shorten(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each character starts at a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts only when a 49th character begins, so a text of exactly 48 is returned whole, and
      // index i is a character boundary.
      if (chars == kPreviewChars) return std::string(text.substr(0, i)) + "\u2026";
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace orvane::step::key

namespace orvane::step {

// Reports a record at this position that has no deadline, where the running code asks for a sleep.
CoreError sleep_conflict_text(std::string_view job_id, int32_t position, std::string_view recorded_key) {
  return CoreError::step_divergence(std::string(job_id), position, "a sleep step with a deadline",
                                    fmt::format("'{}' with none", key::shorten(recorded_key)));
}

}  // namespace orvane::step
