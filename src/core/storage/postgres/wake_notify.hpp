// The notifications that wake PostgreSQL schedulers in push mode. Enqueues,
// and completions that release dependents, notify the schema's wake channel
// in their own transaction, once per (namespace, queue), so a listener hears
// of a job only once it is committed. A payload is the earliest run time of
// the jobs (ms since 1970), a 0x1F separator and the queue, then another
// separator and the namespace when the jobs have one.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::postgres {

// The channel of a schema: channels are database-wide, so two schemas on one
// database must not hear each other's enqueues.
std::string wake_channel(std::string_view schema);

// One notification per (namespace, queue) of `jobs`; none for no jobs.
std::optional<sql_common::Statement> notify_enqueued(std::string_view channel, std::span<const Job> jobs);

// Notifies the (namespace, queue) of every Pending dependent of the given
// jobs, which their completion may have released; nothing when none has one.
sql_common::Statement notify_released_dependents(std::string_view channel, std::span<const std::string> completed);

struct WakePayload {
  int64_t run_at = 0;
  std::string queue;
  std::optional<std::string> ns;
};

// Nullopt for a payload of another shape.
std::optional<WakePayload> parse_wake_payload(std::string_view payload);

}  // namespace orvane::storage::postgres
