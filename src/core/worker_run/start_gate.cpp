// StartGate: see start_gate.hpp.
#include "core/worker_run/start_gate.hpp"

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {
constexpr std::string_view kGateTarget = "_orvane::worker_run::start_gate";
}  // namespace

StartGate::StartGate(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
                     std::chrono::milliseconds fresh, Announcer announcer, std::chrono::milliseconds answer_bound)
    : leases_(leases),
      fresh_(fresh),
      announcer_(std::move(announcer)),
      reader_(std::make_shared<CancelFlagReader>(std::move(store), std::move(leases), fresh, answer_bound)) {}

StartGate::~StartGate() { reader_->stop(); }

Job StartGate::start_notice(std::string_view id, std::string_view task_name, std::string_view queue,
                            int32_t retry_count, const std::optional<std::string>& ns,
                            std::span<const uint8_t> payload) const {
  Job job;
  job.id = id;
  job.task_name = task_name;
  job.queue = queue;
  job.retry_count = retry_count;
  job.namespace_ = ns;
  if (announces_payload()) job.payload.assign(payload.begin(), payload.end());
  return job;
}

StartGate::Verdict StartGate::admit(const Job& job, std::optional<uint64_t> epoch) {
  const Verdict verdict = check(job.id, epoch);
  if (verdict != Verdict::Start) return verdict;
  // Marked under the lease table's lock: a scan that takes the attempt over
  // (timed out while it waited) either finds the mark, and counts the body,
  // or leaves no lease to mark, and the body never begins.
  const std::optional<uint64_t> held = leases_->begin(job.id, epoch);
  if (!held) return Verdict::Superseded;
  if (announcer_.started) announcer_.started(job, *held);
  return Verdict::Start;
}

void StartGate::note_cancel(const std::string& job_id) {
  runtime::MutexLock lock(mu_);
  const bool added = noted_.insert_or_assign(job_id, Clock::now()).second;
  if (added) noted_order_.push_back(job_id);
  while (noted_order_.size() > kNoteCap) {
    noted_.erase(noted_order_.front());
    noted_order_.pop_front();
  }
  // Ids taken by check() stay in the order until they age out; a long run
  // of notes for jobs that never come here keeps it at the cap.
  any_noted_.store(!noted_.empty(), std::memory_order_release);
}

std::optional<StartGate::Clock::time_point> StartGate::take_note(const std::string& job_id) {
  // Most runs note nothing: their hand-overs take no lock here.
  if (!any_noted_.load(std::memory_order_acquire)) return std::nullopt;
  runtime::MutexLock lock(mu_);
  auto it = noted_.find(job_id);
  if (it == noted_.end()) return std::nullopt;
  const auto at = it->second;
  noted_.erase(it);
  any_noted_.store(!noted_.empty(), std::memory_order_release);
  return at;
}

StartGate::Verdict StartGate::check(const std::string& job_id, std::optional<uint64_t> epoch) {
  auto stamped = leases_->get_stamped(job_id);
  if (!stamped) return Verdict::Superseded;
  if (epoch && scheduler::decode_epoch(stamped->lease) != epoch) return Verdict::Superseded;
  const auto noted = take_note(job_id);
  const auto now = Clock::now();
  if (!noted && now - stamped->since <= fresh_) {
    return reader_->flagged_since(job_id, stamped->since) ? Verdict::Cancelled : Verdict::Start;
  }
  const auto flag = reader_->flag_of(job_id, stamped->since, noted ? *noted : now - fresh_);
  if (flag.flagged) return Verdict::Cancelled;
  if (flag.answered) return Verdict::Start;
  if (noted && *noted >= stamped->since) {
    ORVANE_LOG_DEBUG(kGateTarget,
                     "[orvane] the store did not answer for the cancel flags; job {}, cancelled through "
                     "this worker's queue, ends unstarted",
                     job_id);
    return Verdict::Cancelled;
  }
  ORVANE_LOG_DEBUG(kGateTarget,
                   "[orvane] the store did not answer for the cancel flags; job {} starts on what its "
                   "claim saw",
                   job_id);
  return Verdict::Start;
}

}  // namespace orvane::worker_run
