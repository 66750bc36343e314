// The scheduler's job events: built from settled outcomes, dead-letter
// dependents, expired and shed jobs, and handed to the events hub, which
// never blocks. Takes no scheduler lock; runs on its caller's thread.
#include "core/scheduler/result_handler.hpp"

namespace orvane::scheduler::result_handler {

using events::EventKind;
using events::JobEvent;

// Turns settled, started, cancelled and shed jobs into events for the hub, and does nothing when
// the scheduler has none. after_handling reports an outcome, taking queue, epoch and attempt from
// the dispatch record where there is one and falling back on the outcome and the failure's retry
// count. The other emitters build their events from the job itself. Superseded outcomes emit
// nothing, since that attempt no longer speaks for the job.
void after_handling(Scheduler& s, const ResultOutcome& o, const std::optional<DispatchRecord>& record, bool was_failure,
                    int32_t failure_retry_count) {
  if (!s.events || o.kind == OutcomeKind::Superseded) return;
  auto make = [&](EventKind kind) {
    JobEvent e = JobEvent::make(kind, o.job_id, s.namespace_, record ? record->queue : o.queue, o.task_name);
    if (record) {
      e.claim_epoch = record->epoch;
      e.attempt = record->attempt;
    } else if (was_failure) {
      e.attempt = failure_retry_count;
    }
    // A wall time of 0 is left unset on the event, not reported as a measured zero.
    if (o.wall_time_ns != 0) e.wall_time_ns = static_cast<uint64_t>(o.wall_time_ns);
    return e;
  };
  switch (o.kind) {
    case OutcomeKind::Completed:
      s.events->emit(make(EventKind::Completed));
      break;
    case OutcomeKind::Cancelled:
      s.events->emit(make(EventKind::Cancelled));
      break;
    case OutcomeKind::Sleeping: {
      JobEvent e = make(EventKind::Sleeping);
      e.wake_at_ms = o.wake_at;
      s.events->emit(std::move(e));
      break;
    }
    case OutcomeKind::Retrying:
    case OutcomeKind::Dead: {
      JobEvent failed = make(EventKind::Failed);
      failed.error = o.error;
      failed.timed_out = o.timed_out;
      // One failed attempt yields two events, Failed and then Retrying or Dead, with the same
      // error and details. The copy has to be made before the first is moved away.
      JobEvent second = failed;
      second.kind = o.kind == OutcomeKind::Retrying ? EventKind::Retrying : EventKind::Dead;
      s.events->emit(std::move(failed));
      s.events->emit(std::move(second));
      break;
    }
    case OutcomeKind::Superseded:
      break;
  }
}

namespace {
// Dereferences s.events, so callers check it first. ns_from_job picks whether the event carries
// the job's namespace or the scheduler's.
JobEvent from_job(Scheduler& s, EventKind kind, const Job& job, const std::string& reason, bool ns_from_job) {
  JobEvent e = JobEvent::make(kind, job.id, ns_from_job ? job.namespace_ : s.namespace_, job.queue, job.task_name);
  e.attempt = job.retry_count;
  e.reason = reason;
  // The payload is copied only when the hub asks for it, sparing large jobs the cost.
  if (s.events->wants_payload()) e.payload = job.payload;
  return e;
}

template <class ReasonOf>
void emit_cancelled(Scheduler& s, const std::vector<Job>& jobs, ReasonOf reason_of) {
  if (!s.events) return;
  for (const auto& job : jobs) {
    // Dependents can belong to another namespace; this scheduler does not report those.
    if (job.namespace_ != s.namespace_) continue;
    s.events->emit(from_job(s, EventKind::Cancelled, job, std::string(reason_of(job)), true));
  }
}
}  // namespace

void emit_job_events(Scheduler& s, std::vector<Job> jobs, const std::string& reason) {
  emit_cancelled(s, jobs, [&](const Job&) -> const std::string& { return reason; });
}

// Unlike emit_job_events, which gives one reason to the whole list, this works the reason out for
// each job.
void emit_taken_out(Scheduler& s, std::vector<Job> jobs) { emit_cancelled(s, jobs, storage::claim_take_out_reason); }

void emit_started(Scheduler& s, const Job& job, std::optional<uint64_t> epoch) {
  if (!s.events) return;
  JobEvent e = JobEvent::make(EventKind::Started, job.id, s.namespace_, job.queue, job.task_name);
  e.attempt = job.retry_count;
  e.claim_epoch = epoch;
  if (s.events->wants_payload()) e.payload = job.payload;
  s.events->emit(std::move(e));
}

void emit_shed_event(Scheduler& s, const Job& job, const std::string& reason) {
  if (!s.events) return;
  // A shed job gets a Dead event without a Failed one before it, because no attempt ran.
  s.events->emit(from_job(s, EventKind::Dead, job, reason, false));
}

}  // namespace orvane::scheduler::result_handler
