// The gates a claimed job passes before it is dispatched: CoDel admission
// of a claimed batch (a job that waited past its queue's target under
// sustained overload goes to the dead letters), and the per-job gate of the
// queue's and the task's rate limits and the task's circuit breaker, which
// allows, defers or sheds it. Part of the poll passes (poller.hpp): called on
// the run loop only.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::scheduler::poller {

struct Allow {};
struct Defer {
  int64_t ms = 0;
};
struct Shed {
  std::string reason;
};
using GateDecision = std::variant<Allow, Defer, Shed>;

// CoDel admission; on error `unsettled` receives every job of the batch that
// is still Running (not shed), for the caller to put back.
Result<std::vector<Job>> admit(Scheduler& s, std::vector<Job> claimed, int64_t now_ms,
                               std::vector<Job>* unsettled = nullptr);
Result<GateDecision> task_allows(Scheduler& s, const Job& job);
GateDecision dispatch_rate_excess(bool on_excess_drop, const std::string& scope);
Status shed_rate_limited(Scheduler& s, const Job& job, const std::string& reason, bool clear_claim);

}  // namespace orvane::scheduler::poller
