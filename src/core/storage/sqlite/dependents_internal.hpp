// The dependents cascade over several roots at once, shared by every
// operation that ends jobs without completing them. Private to
// core/storage/sqlite.
//
// Thread-safety: as SqliteStorage (any thread); takes its own connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

using sql_common::CascadeRoot;
using sql_common::kReasonCancelled;
using sql_common::kReasonFailed;

// Walks the dependents of every root breadth first (a dependent reached from
// two roots is charged to the first), then cancels the Pending ones in one
// write transaction, in id chunks, with the error "<reason>: <root id>".
Result<std::vector<Job>> cascade_from_roots(const SqliteStorage& storage, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns);

// The same, for jobs just taken out in a bulk pass or at claim time: a
// failure is logged, not returned, since the triggering change has committed.
void cascade_logged(const SqliteStorage& storage, const std::vector<Job>& ended, std::string_view reason,
                    std::string_view operation);

}  // namespace orvane::storage::sqlite
