// The durable steps of one attempt. See the header for the lifecycle.
#include "core/step/session.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace orvane::step {

namespace {
// Takes one job attempt through its durable steps: a step whose result the sequence already holds
// is answered from memory, and other steps go to the store. Opening loads the job's records once
// and builds the sequence that later calls consult. A run takes two calls, begin_run for a token
// and commit_run with that token, while sleep begins and commits in one. In both, the store write
// comes before the sequence's own commit check, so a failed write returns with the step still
// pending.
constexpr std::string_view kTarget = "orvane_core::step::session";
}  // namespace

Session::Session(std::unique_ptr<StepStore> store, std::string job_id, std::string run_key,
                 std::optional<std::string> ns, StepLimits limits, StepSequence sequence)
    : store_(std::move(store)),
      job_id_(std::move(job_id)),
      run_key_(std::move(run_key)),
      ns_(std::move(ns)),
      limits_(limits),
      sequence_(std::move(sequence)) {}

Result<Session> Session::open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits) {
  // Asked before the load, so a backend without steps ends in a config error and nothing is read.
  if (!store->supports_steps()) {
    return fail(CoreError::config(
        fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id)));
  }
  auto records = store->load(job.id, job.namespace_);
  ORVANE_TRY(records);
  auto sequence = StepSequence::create(job.id, std::move(*records));
  ORVANE_TRY(sequence);
  return Session(std::move(store), job.id, job.origin_job_id(), job.namespace_, limits, std::move(*sequence));
}

// Run key "a" and step key "b" give "a:b". The run key is the job's origin id, so jobs sharing an
// origin get the same key for the same step.
std::string Session::idempotency_key(std::string_view step_key) const {
  return fmt::format("{}:{}", run_key_, step_key);
}

Status Session::check_caps(std::string_view step_key, uint64_t length) const {
  const StepLimits cap = limits_.clamped();
  if (length > cap.max_result_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step_key), "step bytes", length, cap.max_result_bytes));
  }
  // Counts the step about to be added: at next position 4 the count is 5, which a cap of 5 admits
  // and a cap of 4 refuses.
  const uint64_t count = sequence_.next_position() + 1;
  if (count > cap.max_steps) {
    return fail(CoreError::step_limit_exceeded(std::string(step_key), "step count", count, cap.max_steps));
  }
  const uint64_t total = sequence_.total_bytes() + length;
  if (total > cap.max_total_bytes) {
    return fail(CoreError::step_limit_exceeded(std::string(step_key), "total bytes", total, cap.max_total_bytes));
  }
  return {};
}

Result<RunDecision> Session::begin_run(std::string_view name, const std::optional<std::string>& explicit_key) {
  auto outcome = sequence_.begin_run(name, explicit_key);
  ORVANE_TRY(outcome);
  RunDecision d;
  if (auto* m = std::get_if<Memoized>(&*outcome)) {
    d.step_key = std::move(m->step_key);
    d.memoized = std::move(m->result);
  } else {
    auto& token = std::get<PendingStep>(*outcome);
    // Copied, not moved: the token handed out below must keep its own key for commit_run.
    d.step_key = token.step_key;
    d.token = std::move(token);
  }
  d.idempotency_key = idempotency_key(d.step_key);
  return d;
}

Status Session::commit_run(const PendingStep& token, std::string encoded) {
  if (!sequence_.is_pending(token)) return fail(sequence_.out_of_turn(token));
  // Taken now because encoded is moved away before count_commit needs its size.
  const uint64_t length = encoded.size();
  ORVANE_TRY(check_caps(token.step_key, length));
  StepCommit step{job_id_, token.step_key, token.position, StepKind::Run, std::move(encoded)};
  auto already = store_->commit_run(step, limits_, ns_);
  ORVANE_TRY(already);
  ORVANE_TRY(sequence_.check_commit(token));
  if (!*already) sequence_.count_commit(length);
  return {};
}

Result<SleepResult> Session::sleep(const std::optional<std::string>& name,
                                   const std::optional<std::string>& explicit_key, int64_t candidate_wake_at,
                                   int64_t now) {
  auto outcome = sequence_.begin_sleep(name, explicit_key, now);
  ORVANE_TRY(outcome);
  if (auto* e = std::get_if<SleepElapsed>(&*outcome)) return SleepResult{std::move(e->step_key), true, e->wake_at};
  PendingStep token;
  if (auto* n = std::get_if<SleepNew>(&*outcome)) {
    ORVANE_TRY(check_caps(n->token.step_key, 0));
    token = n->token;
  } else {
    // A re-armed sleep skips the cap check, which only a new sleep goes through.
    token = std::get<SleepRearmed>(*outcome).token;
  }
  StepCommit step{job_id_, token.step_key, token.position, StepKind::Sleep, std::nullopt};
  auto settled = store_->commit_sleep(step, candidate_wake_at, limits_, ns_);
  ORVANE_TRY(settled);
  ORVANE_TRY(sequence_.check_commit(token));
  if (!settled->already) sequence_.count_commit(0);
  // Reports the deadline the store settled on, which may not be the candidate passed in.
  return SleepResult{token.step_key, false, settled->wake_at};
}

void log_unrun_steps(const std::string& text) { ORVANE_LOG_WARN(kTarget, "{}", text); }

}  // namespace orvane::step
