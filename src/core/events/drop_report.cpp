// DropReport: see drop_report.hpp.
#include "core/events/drop_report.hpp"

#include "core/events/event_hub.hpp"
#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::events {

DropReport::DropReport(std::string sink_name, std::chrono::milliseconds interval)
    : name_(std::move(sink_name)), interval_(interval) {}

// The three loads are separate, so a drop counted between them may be missed here. It then shows
// up as a difference at the next comparison. Shutdown drops are not part of these counts.
DropReport::Counts DropReport::counts_of(const SinkStats& s) {
  return {s.dropped_buffer_full.load(std::memory_order_relaxed), s.dropped_rejected.load(std::memory_order_relaxed),
          s.dropped_failed.load(std::memory_order_relaxed)};
}

// The delivery loop raises its counter before it calls this, so a summary written in between has
// the count without the reason, which then waits for the next line.
void DropReport::note_reason(std::string reason) {
  runtime::MutexLock lock(mutex_);
  last_reason_ = std::move(reason);
}

std::optional<DropReport::Clock::time_point> DropReport::next_due(const SinkStats& stats) {
  runtime::MutexLock lock(mutex_);
  return next_due_locked(stats);
}

std::optional<DropReport::Clock::time_point> DropReport::next_due_locked(const SinkStats& stats) const {
  if (counts_of(stats) == reported_) return std::nullopt;
  if (!last_line_) return Clock::now();
  return *last_line_ + interval_;
}

void DropReport::report(const SinkStats& stats, bool force) {
  runtime::MutexLock lock(mutex_);
  report_locked(stats, force);
}

void DropReport::report_if_due(const SinkStats& stats) {
  // This check takes no lock, which keeps emit cheap while drops are frequent. A stale read does
  // no harm, as report_locked tests the due time again under the mutex.
  if (Clock::now().time_since_epoch().count() < quiet_until_.load(std::memory_order_relaxed)) return;
  if (!mutex_.try_lock()) return;
  runtime::MutexLock lock(mutex_, std::adopt_lock);
  report_locked(stats, false);
}

void DropReport::report_locked(const SinkStats& stats, bool force) {
  const auto due = next_due_locked(stats);
  const auto now = Clock::now();
  // Force skips the wait for the interval but not the need for unreported drops, so a forced call
  // with nothing new writes no line.
  if (!due || (!force && now < *due)) return;
  const Counts counts = counts_of(stats);
  const Counts since{counts.buffer_full - reported_.buffer_full, counts.rejected - reported_.rejected,
                     counts.failed - reported_.failed};
  // Stores the same snapshot the differences came from, not a fresh one, so no drop is skipped or
  // reported twice: with 5 reported and 12 counted, this line says 7 and the next starts from 12.
  reported_ = counts;
  last_line_ = now;
  quiet_until_.store((now + interval_).time_since_epoch().count(), std::memory_order_relaxed);
  const std::string reason = std::exchange(last_reason_, {});
  ORVANE_LOG_WARN(kHubLogTarget,
                  "events sink '{}' dropped {} event(s) since its last report: {} with its buffer full, {} "
                  "rejected, {} failed{}{}",
                  name_, since.total(), since.buffer_full, since.rejected, since.failed,
                  reason.empty() ? "" : "; last error: ", reason);
}

}  // namespace orvane::events
