// Slot table operations; see slot.hpp for the contract.
#include "python/prefork/slot.hpp"

#include <limits>

namespace orvane::prefork {

// Turns a timeout into an absolute deadline and keeps one optional in-flight record per child,
// each under its own lock. A record goes in through put and leaves through one of the take calls,
// which check, move out and clear under a single lock, so only one caller gets it. Scans over the
// table lock one slot at a time, so their answer may be out of date by the time it returns.
std::optional<MonoClock::time_point> deadline_for(MonoClock::time_point at, int64_t timeout_ms) {
  if (timeout_ms < 1) return std::nullopt;
  using Rep = MonoClock::duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  auto per_ms = std::chrono::duration_cast<MonoClock::duration>(std::chrono::milliseconds(1)).count();
  // With nanosecond ticks per_ms is 1,000,000, so a timeout above 9,223,372,036,854 ms would
  // overflow the multiplication below and gets no deadline.
  if (timeout_ms > kMax / per_ms) return std::nullopt;
  Rep add = static_cast<Rep>(timeout_ms) * per_ms;
  if (at.time_since_epoch().count() > kMax - add) return std::nullopt;
  return at + MonoClock::duration(add);
}

SlotTable::SlotTable(size_t n) {
  slots_.reserve(n);
  for (size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
}

std::optional<InFlightJob> SlotTable::put(size_t i, InFlightJob job) {
  Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  auto prev = std::move(slot.job);
  slot.job = std::move(job);
  return prev;
}

std::optional<InFlightJob> SlotTable::take(size_t i) {
  Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  auto prev = std::move(slot.job);
  // Moving from an optional leaves it engaged, so without this reset the slot would still count as
  // occupied.
  slot.job.reset();
  return prev;
}

std::optional<InFlightJob> SlotTable::take_if(size_t i, const std::string& job_id) {
  Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  if (!slot.job || slot.job->job_id != job_id) return std::nullopt;
  auto prev = std::move(slot.job);
  slot.job.reset();
  return prev;
}

std::optional<InFlightJob> SlotTable::peek(size_t i) const {
  const Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  return slot.job;
}

bool SlotTable::empty(size_t i) const {
  const Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  return !slot.job.has_value();
}

std::optional<InFlightJob> SlotTable::take_expired(size_t i, MonoClock::time_point now) {
  Slot& slot = *slots_[i];
  runtime::MutexLock lk(slot.mu);
  auto& job = slot.job;
  // A job without a deadline never expires here; one whose deadline equals now already has.
  if (!job || !job->deadline || now < *job->deadline) return std::nullopt;
  auto prev = std::move(job);
  job.reset();
  return prev;
}

std::optional<size_t> SlotTable::find_job(const std::string& job_id) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = *slots_[i];
    runtime::MutexLock lk(slot.mu);
    if (slot.job && slot.job->job_id == job_id) return i;
  }
  return std::nullopt;
}

std::vector<std::string> SlotTable::job_ids() const {
  std::vector<std::string> out;
  for (const auto& slot : slots_) {
    runtime::MutexLock lk(slot->mu);
    if (slot->job) out.push_back(slot->job->job_id);
  }
  return out;
}

}  // namespace orvane::prefork
