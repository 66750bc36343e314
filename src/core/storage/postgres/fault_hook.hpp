// The fault-injection seam of the PostgreSQL backend, for tests: consulted
// with the text of every statement a pooled connection runs (BEGIN, COMMIT,
// ROLLBACK and the search-path statement included). Returning an error makes
// that statement fail with it without reaching the server (a test names the
// database error's kind as the server would classify it); nullopt runs it.
// Plain type; no state.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/storage/core_error.hpp"

namespace orvane::storage::postgres {

using FaultHook = std::function<std::optional<CoreError>(std::string_view sql)>;

}  // namespace orvane::storage::postgres
