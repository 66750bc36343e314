// The dependents cascade over several roots at once, shared by every
// operation that ends jobs without completing them. Private to
// core/storage/postgres.
//
// Thread-safety: as PostgresStorage (any thread); takes its own connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/postgres/postgres_storage.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"

namespace orvane::storage::postgres {

using sql_common::CascadeRoot;
using sql_common::kReasonCancelled;
using sql_common::kReasonFailed;

// Walks the dependents of every root breadth first on one connection (a
// dependent reached from two roots is charged to the first), then cancels
// the Pending ones in one transaction on another, with the error
// "<reason>: <root id>".
Result<std::vector<Job>> cascade_from_roots(const PostgresStorage& storage, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns);

// The same, for jobs just taken out in a bulk pass or at claim time: a
// failure is logged, not returned, since the triggering change has committed.
void cascade_logged(const PostgresStorage& storage, const std::vector<Job>& ended, std::string_view reason,
                    std::string_view operation);

}  // namespace orvane::storage::postgres
