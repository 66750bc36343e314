// StartGate: see start_gate.hpp.
#include "core/worker_run/start_gate.hpp"

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {
constexpr std::string_view kGateTarget = "_orvane::worker_run::start_gate";
}  // namespace

StartGate::StartGate(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
                     std::chrono::milliseconds fresh, std::chrono::milliseconds answer_bound)
    : leases_(leases),
      fresh_(fresh),
      reader_(std::make_shared<CancelFlagReader>(std::move(store), std::move(leases), fresh, answer_bound)) {}

StartGate::~StartGate() { reader_->stop(); }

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
