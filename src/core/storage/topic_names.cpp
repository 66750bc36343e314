// The topic and subscription name checks every backend applies.
#include <fmt/format.h>

#include "core/storage/storage.hpp"

namespace orvane::storage {

namespace {

// Only ':' and '|' are looked for, so an empty name passes here. 'orders:eu' is refused with a
// config error, and `what` tells the reader of the message which kind of name was wrong.
Status refuse_separators(std::string_view what, std::string_view name) {
  if (name.find_first_of(":|") == std::string_view::npos) return {};
  return fail(CoreError::config(fmt::format("{} '{}' may not contain ':' or '|'", what, name)));
}

}  // namespace

Status Storage::validate_topic_name(std::string_view topic) { return refuse_separators("topic name", topic); }
Status Storage::validate_subscription_name(std::string_view subscription_name) {
  return refuse_separators("subscription name", subscription_name);
}

}  // namespace orvane::storage
