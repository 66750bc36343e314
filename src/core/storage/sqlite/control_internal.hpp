// The bounded take-out passes shared by revocation, queue purge and expiry.
// Private to core/storage/sqlite. Thread-safety: as SqliteStorage.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

// Passes of at most 500 jobs, each its own BEGIN IMMEDIATE transaction:
// `select` names the Pending jobs, each becomes Cancelled with `reason` and is
// archived. After each committed pass the observer (when set) gets its jobs
// and their Pending dependents are cancelled (a failure there is logged).
// Stops after a short pass; returns the jobs taken out.
Result<uint64_t> take_out_in_passes(const SqliteStorage& storage, const std::function<Statement()>& select, int64_t now,
                                    std::string_view reason, std::string_view operation,
                                    const std::function<void(const std::vector<Job>&)>& observer);

}  // namespace orvane::storage::sqlite
