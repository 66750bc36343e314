// PostgreSQL's own parts of the enqueue bodies (sql_common/enqueue_flow.hpp):
// every enqueue notifies the schema's wake channel in its transaction
// (wake_notify.hpp), sent with its last write, so push-mode schedulers hear
// of the job once it commits; and debounced enqueues of one key take a
// transaction-scoped advisory lock first, since a plain transaction does not
// keep other writers out between the twin lookup and the insert.
// Private to core/storage/postgres. Each runs on the caller's connection,
// inside its transaction. Thread-safety: as the connection passed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sql_common/built_job.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"

namespace orvane::storage::postgres {

// The wake notification of the jobs; nothing when there are none.
Status notify_jobs(Connection& conn, std::string_view channel, std::span<const Job> jobs);
// The job's row and dependency rows, then its notification, sent together.
Status insert_and_notify(Connection& conn, std::string_view channel, const sql_common::BuiltJob& b);
// A job without dependencies in a transaction of its own: its row, its
// notification and the commit in one round trip. Not inside a transaction.
Status insert_alone_and_notify(Connection& conn, std::string_view channel, const Job& job);
// The 50-row inserts, every dependency row and the notification, sent
// together.
Status insert_batch_and_notify(Connection& conn, std::string_view channel, std::span<const sql_common::JobRow> rows,
                               std::span<const sql_common::BuiltJob> built);
// The same in a transaction of its own, the commit sent with the last of
// them. Not inside a transaction.
Status insert_batch_alone_and_notify(Connection& conn, std::string_view channel,
                                     std::span<const sql_common::JobRow> rows,
                                     std::span<const sql_common::BuiltJob> built);
// The advisory lock of a debounce key, held until the transaction ends.
Status debounce_lock(Connection& conn, const std::optional<std::string>& ns, std::string_view key);

}  // namespace orvane::storage::postgres
