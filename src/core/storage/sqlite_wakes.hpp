// The facade's wake-ups after a SQLite enqueue: SQLite has no server to
// announce new jobs, so the facade wakes the schedulers of this process
// itself. Internal to the facade's sources.
#pragma once

#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage {

class SqliteStorage;

// Wake-ups after a SQLite enqueue: one per distinct due (namespace, queue),
// then one per distinct future (namespace, queue, run time), in that order.
void wake_for_jobs(const SqliteStorage& sqlite, const std::vector<const Job*>& jobs);

}  // namespace orvane::storage
