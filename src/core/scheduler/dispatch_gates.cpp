// The gates a claimed job passes before dispatch; see dispatch_gates.hpp.
#include "core/scheduler/dispatch_gates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/saturating.hpp"

namespace orvane::scheduler::poller {

namespace {

// Decides what becomes of claimed jobs before they run, asking the CoDel states, the store's rate
// limits and the circuit breaker. A shed job is first moved to the dead letters; its own event and
// those of the dependents the move returned follow once the move has succeeded. Deferring is only
// an answer here: task_allows and dispatch_rate_excess change no job themselves.
constexpr const char* kGatesTarget = "orvane_core::scheduler::poller";

}  // namespace

Result<std::vector<Job>> admit(Scheduler& s, std::vector<Job> claimed, int64_t now, std::vector<Job>* unsettled) {
  if (s.codel_settings.empty()) return claimed;
  std::vector<Job> admitted;
  for (size_t i = 0; i < claimed.size(); ++i) {
    Job& job = claimed[i];
    auto settings = s.codel_settings.find(job.queue);
    if (settings == s.codel_settings.end()) {
      admitted.push_back(std::move(job));
      continue;
    }
    const auto [target, interval] = settings->second;
    // A job scheduled later than now counts as having waited 0 ms, not a negative time.
    const int64_t sojourn = std::max<int64_t>(sat_sub(now, job.scheduled_at), 0);
    if (!s.codel_states.should_shed(job.queue, target, interval, sojourn, now)) {
      admitted.push_back(std::move(job));
      continue;
    }
    const std::string error =
        fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload", "codel:", sojourn, target);
    auto dependents =
        s.store().move_to_dead_letter(job, error, std::string(R"({"codel":true})"), true, std::nullopt, std::nullopt);
    if (!dependents) {
      // Jobs shed earlier in the batch are already dead letters and stay out. If job 1 of five was
      // shed and the move fails at job 3, the caller gets 0, 2, 3 and 4; whatever the vector held
      // before is replaced.
      if (unsettled) {
        *unsettled = std::move(admitted);
        for (size_t j = i; j < claimed.size(); ++j) unsettled->push_back(std::move(claimed[j]));
      }
      return fail(std::move(dependents.error()));
    }
    result_handler::emit_shed_event(s, job, error);
    result_handler::emit_job_events(s, std::move(*dependents), std::string(storage::kReasonDependencyFailed));
    ORVANE_LOG_WARN(kGatesTarget, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue, sojourn);
  }
  return admitted;
}

GateDecision dispatch_rate_excess(bool on_excess_drop, const std::string& scope) {
  if (on_excess_drop) {
    return Shed{fmt::format("rate_limit: {} is over its dispatch rate limit, and its on_excess is drop", scope)};
  }
  return Defer{1000};
}

// Asks the queue's limit first, then the breaker, then the task's limit, and stops at the first
// refusal. A store error is returned as an error, not as a decision.
Result<GateDecision> task_allows(Scheduler& s, const Job& job) {
  auto task = s.task_configs.find(job.task_name);
  const TaskConfig* c = task == s.task_configs.end() ? nullptr : &task->second;
  auto queue = s.queue_configs.find(job.queue);
  if (queue != s.queue_configs.end() && queue->second.rate_limit) {
    const auto& rl = *queue->second.rate_limit;
    // The prefix keeps the two kinds of limit apart: a queue and a task both named "emails" use
    // the keys "queue:emails" and "emails".
    auto granted =
        s.store().acquire_rate_limit(fmt::format("queue:{}", job.queue), 1, rl.max_tokens, rl.refill_per_sec);
    ORVANE_TRY(granted);
    // The queue's limit also binds tasks without a configuration; having no on_excess setting,
    // they are deferred.
    if (!*granted) return dispatch_rate_excess(c && c->on_excess_drop, fmt::format("queue '{}'", job.queue));
  }
  if (!c) return Allow{};
  // Comes before the task's limit, so a job the breaker holds back takes no token from it.
  if (c->circuit_breaker) {
    auto allowed = circuit_breaker::allows(s.store(), job.task_name);
    ORVANE_TRY(allowed);
    if (!*allowed) return Defer{5000};
  }
  if (c->rate_limit) {
    auto granted =
        s.store().acquire_rate_limit(job.task_name, 1, c->rate_limit->max_tokens, c->rate_limit->refill_per_sec);
    ORVANE_TRY(granted);
    if (!*granted) return dispatch_rate_excess(c->on_excess_drop, fmt::format("task '{}'", job.task_name));
  }
  return Allow{};
}

Status shed_rate_limited(Scheduler& s, const Job& job, const std::string& reason, bool clear_claim) {
  if (clear_claim) {
    // A claim that cannot be cleared is only logged: the job must still reach the dead letters.
    if (auto st = s.store().clear_execution_claim(job.id, s.namespace_); !st) {
      ORVANE_LOG_WARN(kGatesTarget, "failed to clear execution claim while shedding job {}: {}", job.id,
                      st.error().message());
    }
  }
  auto dependents = s.store().move_to_dead_letter(job, reason, std::string(R"({"shed":"rate_limit"})"), true,
                                                  std::nullopt, std::nullopt);
  ORVANE_TRY(dependents);
  result_handler::emit_shed_event(s, job, reason);
  result_handler::emit_job_events(s, std::move(*dependents), std::string(storage::kReasonDependencyFailed));
  ORVANE_LOG_WARN(kGatesTarget, "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue, job.task_name);
  return {};
}

}  // namespace orvane::scheduler::poller
