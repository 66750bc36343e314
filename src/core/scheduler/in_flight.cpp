// In-flight bookkeeping and the claim-epoch table; see in_flight.hpp.
#include "core/scheduler/in_flight.hpp"

#include <algorithm>
#include <utility>

namespace orvane::scheduler {

// Tracks which dispatch of a job is the current one, so that a late result cannot settle a newer
// attempt. ClaimEpochs holds the leases as encoded epochs and InFlight the dispatch records, each
// behind its own mutex. track records a dispatch and its lease, begin marks the lease once the
// body may start, and retire removes both and carries the mark into the record. Settled records
// stay in a bounded list, where a repeated result still finds them.
std::string encode_epoch(uint64_t epoch) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(epoch >> (56 - 8 * i));
  std::string out;
  out.reserve(11);
  int i = 0;
  // Runs for i = 0 and 3, giving eight characters, and leaves i at 6 for the last two bytes. Epoch
  // 1 becomes "AAAAAAAAAAE": the final byte shifted left by 8 is 256, and 256 >> 6 is 4, an E.
  for (; i + 3 <= 8; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Two bytes remain: three characters, no padding.
  const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += kAlphabet[(v >> 6) & 63];
  return out;
}

std::optional<uint64_t> decode_epoch(std::string_view text) {
  if (text.size() != 11) return std::nullopt;
  uint64_t bits = 0;  // 66 bits arrive; the last two are padding and must be 0
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    if (v < 0) return std::nullopt;
    if (i == 10) {
      // Refusing set padding bits gives each epoch exactly one text, which matters because
      // erase_if_current compares leases as text. "AAAAAAAAAAE" is epoch 1, while the same text
      // ending in F is refused.
      if (v & 3) return std::nullopt;
      // Ten characters have brought 60 bits; the last one adds its upper four to make 64.
      return (bits << 4) | static_cast<uint64_t>(v >> 2);
    }
    bits = (bits << 6) | static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> ClaimEpochs::get(const std::string& job_id) const {
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second.lease;
}

std::optional<ClaimEpochs::Stamped> ClaimEpochs::get_stamped(const std::string& job_id) const {
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ClaimEpochs::job_ids() const {
  runtime::MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(leases_.size());
  for (const auto& [id, stamped] : leases_) out.push_back(id);
  return out;
}

std::optional<ClaimEpochs::Stamped> ClaimEpochs::set(const std::string& job_id, std::string lease) {
  // A fresh stamp starts with began false, so a new attempt never inherits the mark of the one it
  // replaces.
  Stamped stamped{std::move(lease), Clock::now()};
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) {
    leases_.emplace(job_id, std::move(stamped));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(stamped));
}

std::optional<ClaimEpochs::Stamped> ClaimEpochs::erase(const std::string& job_id) {
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  Stamped out = std::move(it->second);
  leases_.erase(it);
  return out;
}

std::optional<ClaimEpochs::Stamped> ClaimEpochs::erase_if_current(const std::string& job_id, const std::string& lease) {
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  // Comparing and erasing under one lock keeps a set() from slipping a newer lease in between,
  // which would then be erased.
  if (it == leases_.end() || it->second.lease != lease) return std::nullopt;
  Stamped out = std::move(it->second);
  leases_.erase(it);
  return out;
}

std::optional<uint64_t> ClaimEpochs::begin(const std::string& job_id, std::optional<uint64_t> epoch) {
  runtime::MutexLock lock(mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  const std::optional<uint64_t> held = decode_epoch(it->second.lease);
  // A lease that does not decode refuses the start as well, even when the caller names no epoch.
  if (!held || (epoch && *held != *epoch)) return std::nullopt;
  it->second.began = true;
  return held;
}

void InFlight::track(const std::string& job_id, DispatchRecord record, bool takes_over) {
  // Copied now because the record is moved into jobs_ before the last use of the epoch.
  const std::optional<uint64_t> epoch = record.epoch;
  if (takes_over) {
    // The lease goes first: from here no pool starts the attempt's body, and
    // one that started it before has marked the lease.
    auto held = epoch ? epochs_->set(job_id, encode_epoch(*epoch)) : epochs_->erase(job_id);
    // The lease that was just removed tells whether the old attempt's body started; with no lease
    // there is nothing to tell it by.
    record.body = !held ? Body::Unknown : held->began ? Body::Began : Body::Awaited;
  }
  {
    runtime::MutexLock lock(mutex_);
    // Keeps a job out of retired_ while it is in jobs_, so retire finds at most one record for it.
    forget_retired(job_id);
    // emplace would keep an existing record, and the increment below would count the job twice, so
    // the old dispatch is taken out first.
    if (auto it = jobs_.find(job_id); it != jobs_.end()) take(it);
    ++per_task_[record.task_name];
    jobs_.emplace(job_id, std::move(record));
  }
  // An ordinary dispatch publishes its lease after its record, so a result naming this epoch
  // already finds the record in retire.
  if (epoch && !takes_over) epochs_->set(job_id, encode_epoch(*epoch));
}

InFlight::Retired InFlight::retire(const std::string& job_id, std::optional<uint64_t> epoch) {
  // An epoch that differs from the record's names another dispatch of the
  // job: never the one to retire.
  auto other_dispatch = [&](const DispatchRecord& r) { return epoch && r.epoch && *epoch != *r.epoch; };
  // A result names its dispatch's epoch: that lease goes first (only while it
  // is still the job's), so that the mark the start gate left on it reaches
  // the record under the one lock below. A newer dispatch's lease stays.
  std::optional<ClaimEpochs::Stamped> lease;
  if (epoch) lease = epochs_->erase_if_current(job_id, encode_epoch(*epoch));
  auto mark = [&](DispatchRecord& r) {
    // Only Awaited is raised to Began; Unknown stays, since it already counts as begun.
    if (lease && lease->began && r.body == Body::Awaited) r.body = Body::Began;
  };
  Retired out;
  {
    runtime::MutexLock lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
      if (other_dispatch(it->second)) {
        out.stale = true;
        return out;
      }
      // Must be read before take() shrinks jobs_. With a cap of 4, retiring one of four dispatches
      // reports freed room, retiring one of three does not; without a cap it is never reported.
      out.freed_room = max_in_flight_ && jobs_.size() >= *max_in_flight_;
      out.record = take(it);
      mark(*out.record);
      // Stored after mark(), so a second result sees the same body state.
      remember_retired(job_id, *out.record);
    } else if (auto kept = retired_.find(job_id); kept != retired_.end()) {
      if (other_dispatch(kept->second)) {
        out.stale = true;
        return out;
      }
      // A repeated result gets a copy; the record stays, and no room is reported as freed.
      out.record = kept->second;
      return out;
    } else {
      // Every epoch a pool stamps was tracked by this scheduler: with no
      // record left, its dispatch was settled long ago.
      out.stale = epoch.has_value();
      return out;
    }
  }
  // Reached only when a dispatch was just taken out of jobs_; the other branches have returned.
  if (!epoch && out.record->epoch) {
    // A result that names no epoch (a scan's) retires whichever dispatch is
    // in flight, and its lease after it.
    lease = epochs_->erase_if_current(job_id, encode_epoch(*out.record->epoch));
    if (lease && lease->began && out.record->body == Body::Awaited) {
      out.record->body = Body::Began;
      runtime::MutexLock lock(mutex_);
      // The lock was released in between, so the retired record may have been evicted or belong to
      // another dispatch by now; the epoch check leaves such a one alone.
      if (auto kept = retired_.find(job_id); kept != retired_.end() && kept->second.epoch == out.record->epoch)
        kept->second.body = Body::Began;
    }
  }
  return out;
}

void InFlight::forget(const std::string& job_id) {
  {
    runtime::MutexLock lock(mutex_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) take(it);
    forget_retired(job_id);
  }
  epochs_->erase(job_id);
}

size_t InFlight::size() const {
  runtime::MutexLock lock(mutex_);
  return jobs_.size();
}

bool InFlight::contains(const std::string& job_id) const {
  runtime::MutexLock lock(mutex_);
  return jobs_.contains(job_id);
}

uint64_t InFlight::task_count(const std::string& task) const {
  runtime::MutexLock lock(mutex_);
  auto it = per_task_.find(task);
  return it == per_task_.end() ? 0 : it->second;
}

std::vector<std::string> InFlight::job_ids() const {
  runtime::MutexLock lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(jobs_.size());
  for (const auto& [id, record] : jobs_) ids.push_back(id);
  return ids;
}

DispatchRecord InFlight::take(Jobs::iterator it) {
  auto count = per_task_.find(it->second.task_name);
  // Dropping a count at zero keeps per_task_ from holding an entry for every task name ever
  // dispatched.
  if (count != per_task_.end() && --count->second == 0) per_task_.erase(count);
  DispatchRecord record = std::move(it->second);
  jobs_.erase(it);
  return record;
}

void InFlight::remember_retired(const std::string& job_id, const DispatchRecord& record) {
  auto [it, inserted] = retired_.insert_or_assign(job_id, record);
  (void)it;
  // Queued only when new, so each id stands once in retired_ids_ and the two containers stay the
  // same size. The 1025th id pushes out the oldest.
  if (inserted) retired_ids_.push_back(job_id);
  while (retired_ids_.size() > kRetiredCap) {
    retired_.erase(retired_ids_.front());
    retired_ids_.pop_front();
  }
}

void InFlight::forget_retired(const std::string& job_id) {
  // The early return spares a walk through the deque for the jobs that have no retired record.
  if (retired_.erase(job_id) == 0) return;
  retired_ids_.erase(std::remove(retired_ids_.begin(), retired_ids_.end(), job_id), retired_ids_.end());
}

}  // namespace orvane::scheduler
