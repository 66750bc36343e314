// Names a namespace owns inside store-wide tables. The named locks and the
// topics of a queue with a namespace are stored under
// "ns:<byte length>:<namespace>:<name>", so two namespaces never meet on a
// name (the length keeps the form unambiguous whatever the namespace holds)
// and the tables keep one key column. Without a namespace a name is stored as
// given, and a queue without one sees every name as stored, as it sees every
// namespace's jobs. A topic name never holds ':', so a stored topic of a
// namespace cannot be one of a queue without one.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {

std::string namespaced_name(const std::optional<std::string>& ns, std::string_view name);

// The name as `ns` knows it when `stored` belongs to `ns`; none when it
// belongs elsewhere. Without a namespace, `stored` itself.
std::optional<std::string> name_in_namespace(const std::optional<std::string>& ns, std::string_view stored);

}  // namespace orvane::storage
