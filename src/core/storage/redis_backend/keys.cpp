#include "core/storage/redis_backend/keys.hpp"

#include <fmt/format.h>

namespace orvane::storage::redis_backend {

std::string namespace_segment(const std::optional<std::string>& ns) {
  if (!ns) return "-";
  return fmt::format("{}:{}", ns->size(), *ns);
}

std::string key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string out(prefix);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += ':';
    out.append(p);
    first = false;
  }
  return out;
}

std::string unique_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view unique) {
  return key(prefix, {"jobs", "unique", namespace_segment(ns), unique});
}

std::string by_ns_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return key(prefix, {"jobs", "by_ns", namespace_segment(ns)});
}

std::string debounce_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view debounce) {
  return key(prefix, {"jobs", "debounce", namespace_segment(ns), debounce});
}

std::string dlq_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return key(prefix, {"dlq", "by_ns", namespace_segment(ns)});
}

std::string archived_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return key(prefix, {"archived", "by_ns", namespace_segment(ns)});
}

std::string paused_queues_key(std::string_view prefix, const std::optional<std::string>& ns) {
  if (!ns) return key(prefix, {"queues", "paused"});
  return key(prefix, {"queues", "paused", namespace_segment(ns)});
}

std::string notify_channel(std::string_view prefix, const std::optional<std::string>& ns, std::string_view queue) {
  return key(prefix, {"notify", namespace_segment(ns), queue});
}

std::vector<std::string> keys_of(std::string_view prefix, std::string_view family,
                                 const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(key(prefix, {family, id}));
  return out;
}

}  // namespace orvane::storage::redis_backend
