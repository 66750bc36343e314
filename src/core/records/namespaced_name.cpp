// Names a namespace owns; see namespaced_name.hpp. Pure functions; thread-safe.
#include "core/records/namespaced_name.hpp"

#include <fmt/format.h>

namespace orvane::storage {
namespace {

// The size counts bytes: "a:b" gives "ns:3:a:b:", and an empty namespace gives "ns:0::", which
// still differs from having none.
std::string prefix_of(const std::string& ns) { return fmt::format("ns:{}:{}:", ns.size(), ns); }

}  // namespace

std::string namespaced_name(const std::optional<std::string>& ns, std::string_view name) {
  if (!ns) return std::string(name);
  return prefix_of(*ns).append(name);
}

std::optional<std::string> name_in_namespace(const std::optional<std::string>& ns, std::string_view stored) {
  if (!ns) return std::string(stored);
  const std::string prefix = prefix_of(*ns);
  // For namespace "a", "ns:1:a:x" yields "x", while a bare "x" or "ns:2:ab:x" yields none.
  if (!stored.starts_with(prefix)) return std::nullopt;
  return std::string(stored.substr(prefix.size()));
}

}  // namespace orvane::storage
