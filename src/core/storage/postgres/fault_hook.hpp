// The fault-injection seam of the PostgreSQL backend, for tests: consulted
// with the text of every statement a pooled connection runs (BEGIN, COMMIT,
// ROLLBACK and the search-path statement included). nullopt runs the
// statement. A CoreError makes it fail with that error without reaching the
// server (a test names the database error's kind as the server would
// classify it). CutAfterSend sends it and then cuts the connection before
// its answer is read: the server runs what it received (a COMMIT commits),
// while the client sees the connection lost, as when the network drops the
// reply (in a pipeline, the cut comes once the whole pipeline is sent).
// Plain types; no state.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/records/core_error.hpp"

namespace orvane::storage::postgres {

struct CutAfterSend {};
using Fault = std::variant<CoreError, CutAfterSend>;
using FaultHook = std::function<std::optional<Fault>(std::string_view sql)>;

}  // namespace orvane::storage::postgres
