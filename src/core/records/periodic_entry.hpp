// Periodic tasks as storage keeps them: the stored schedule (`PeriodicEntry`)
// and a declaration of one (`NewPeriodic`), plus the two rules every backend's
// declaration shares. A task is identified by its name within its namespace;
// tasks without a namespace form a namespace of their own. Plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"

namespace orvane::storage {

struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<std::vector<uint8_t>> args;    // the enqueued job's whole payload
  std::optional<std::vector<uint8_t>> kwargs;  // reserved; declarations refuse it
  std::string queue = "default";
  bool enabled = true;
  std::optional<int64_t> last_run;      // ms; none before the first firing
  int64_t next_run = 0;                 // ms at which the task is next due
  std::optional<std::string> timezone;  // none reads the expression in UTC
  std::optional<std::string> namespace_;

  friend bool operator==(const PeriodicEntry&, const PeriodicEntry&) = default;
};

// A declaration: the entry without its last run.
struct NewPeriodic {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<std::vector<uint8_t>> args;
  std::optional<std::vector<uint8_t>> kwargs;
  std::string queue = "default";
  bool enabled = true;
  int64_t next_run = 0;
  std::optional<std::string> timezone;
  std::optional<std::string> namespace_;
};

// Declares through `attempt` (one transaction of the backend). A declaration
// carrying kwargs is refused before anything is read or written. Two first
// declarations of one task can both find no row and both insert; the loser's
// unique violation is answered by one more attempt, which then finds the
// winner's row and updates it. Its result stands, whatever it is.
template <class Attempt>
Status declare_periodic(const NewPeriodic& declaration, Attempt&& attempt) {
  if (declaration.kwargs) {
    return fail(CoreError::config("periodic task '" + declaration.name +
                                  "': kwargs is reserved; fold keyword arguments into args"));
  }
  Status first = attempt();
  if (first || first.error().code() != ErrorCode::Database || first.error().db_kind() != DbErrorKind::UniqueViolation) {
    return first;
  }
  return attempt();
}

}  // namespace orvane::storage
