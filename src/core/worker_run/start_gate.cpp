// StartGate: see start_gate.hpp.
#include "core/worker_run/start_gate.hpp"

#include <algorithm>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {
constexpr std::string_view kGateTarget = "_orvane::worker_run::start_gate";
}  // namespace

StartGate::StartGate(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
                     std::chrono::milliseconds fresh, Announcer announcer)
    : store_(std::move(store)), leases_(std::move(leases)), fresh_(fresh), announcer_(std::move(announcer)) {}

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
  if (!noted_.insert(job_id).second) return;
  noted_order_.push_back(job_id);
  while (noted_order_.size() > kNoteCap) {
    noted_.erase(noted_order_.front());
    noted_order_.pop_front();
  }
  // Ids taken by check() stay in the order until they age out; a long run
  // of notes for jobs that never come here keeps it at the cap.
}

StartGate::Verdict StartGate::check(const std::string& job_id, std::optional<uint64_t> epoch) {
  auto stamped = leases_->get_stamped(job_id);
  if (!stamped) return Verdict::Superseded;
  if (epoch && scheduler::decode_epoch(stamped->lease) != epoch) return Verdict::Superseded;
  bool noted = false;
  Clock::time_point known = stamped->since;
  bool flagged = false;
  {
    runtime::MutexLock lock(mu_);
    noted = noted_.erase(job_id) > 0;
    // A read older than the dispatch is of an earlier attempt.
    if (auto it = read_.find(job_id); it != read_.end() && it->second.at >= known) {
      known = it->second.at;
      flagged = it->second.flagged;
    }
  }
  if (flagged) return Verdict::Cancelled;
  if (!noted && Clock::now() - known <= fresh_) return Verdict::Start;
  return read_flags(job_id, noted) ? Verdict::Cancelled : Verdict::Start;
}

bool StartGate::read_flags(const std::string& job_id, bool forced) {
  runtime::MutexLock reading(read_mu_);
  if (!forced) {
    // A read made while this one waited may have covered the job already.
    runtime::MutexLock lock(mu_);
    if (auto it = read_.find(job_id); it != read_.end() && Clock::now() - it->second.at <= fresh_) {
      return it->second.flagged;
    }
  }
  const auto at = Clock::now();
  std::vector<std::string> ids = leases_->job_ids();
  if (std::find(ids.begin(), ids.end(), job_id) == ids.end()) ids.push_back(job_id);
  auto got = store_.cancel_requested_among(ids);
  if (!got) {
    ORVANE_LOG_DEBUG(kGateTarget, "[orvane] could not read the cancel requests of the jobs in hand ({}); job {} starts",
                     got.error().message(), job_id);
    return false;
  }
  std::unordered_set<std::string> set(got->begin(), got->end());
  std::unordered_map<std::string, Read> read;
  read.reserve(ids.size());
  for (auto& id : ids) {
    const bool f = set.contains(id);
    read.emplace(std::move(id), Read{at, f});
  }
  runtime::MutexLock lock(mu_);
  read_ = std::move(read);
  return set.contains(job_id);
}

}  // namespace orvane::worker_run
