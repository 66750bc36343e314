// The fault-injection seam of the PostgreSQL backend, for tests: consulted
// with the text of every statement a pooled connection runs (BEGIN, COMMIT,
// ROLLBACK and the search-path statement included). Returning a text makes
// that statement fail with it as a database error without reaching the
// server; nullopt runs it. Plain type; no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage::postgres {

using FaultHook = std::function<std::optional<std::string>(std::string_view sql)>;

}  // namespace orvane::storage::postgres
