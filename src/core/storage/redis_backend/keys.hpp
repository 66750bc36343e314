// How every key and channel of the backend is named: the prefix, then the
// parts joined by ":" as they are (no escaping). A namespace enters a key as
// its segment: "-" without one, else its byte length, ":" and the name
// ("acme" gives "4:acme"), so that no namespace can pose as another key
// family.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage::redis_backend {

std::string namespace_segment(const std::optional<std::string>& ns);

// The prefix (which carries its own trailing ":"), the first part, then ":"
// and each further part; the prefix alone without parts.
std::string key(std::string_view prefix, std::initializer_list<std::string_view> parts);

std::string unique_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view unique);
std::string by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string debounce_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view debounce);
std::string dlq_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string archived_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);
// "queues:paused" without a namespace, "queues:paused:<seg>" with one.
std::string paused_queues_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string notify_channel(std::string_view prefix, const std::optional<std::string>& ns, std::string_view queue);

// One key per id, in order: `<family>:<id>`.
std::vector<std::string> keys_of(std::string_view prefix, std::string_view family, const std::vector<std::string>& ids);

}  // namespace orvane::storage::redis_backend
