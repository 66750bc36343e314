// OutageGate: see outage_gate.hpp.
#include "core/records/outage_gate.hpp"

#include "core/runtime/mutex.hpp"

namespace orvane {

namespace {
int64_t ns_of(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
}  // namespace

OutageGate::OutageGate(Now now, std::chrono::milliseconds stall_bound)
    : now_(std::move(now)), stall_ns_(ns_of(stall_bound)) {}

int64_t OutageGate::now_ns() const {
  const Clock::time_point t = now_ ? now_() : Clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

OutageGate::Access::Access(OutageGate& gate) : gate_(&gate), started_ns_(gate.now_ns()) {
  runtime::MutexLock lock(gate.mutex_);
  // Each access keeps its own entry even when two start at the same nanosecond, and a multiset
  // iterator stays valid while other accesses come and go.
  entry_ = gate.in_progress_.insert(started_ns_);
}

void OutageGate::Access::end() {
  if (!gate_) return;
  OutageGate& gate = *gate_;
  // Cleared first, so that the destructor after an explicit end() neither erases the entry again
  // nor notes a second outcome.
  gate_ = nullptr;
  {
    runtime::MutexLock lock(gate.mutex_);
    gate.in_progress_.erase(entry_);
  }
  // With the default bound, an access of exactly 2000 ms still counts as answered; anything longer
  // is a failure even if it returned a result.
  if (failed_ || gate.now_ns() - started_ns_ > gate.stall_ns_) {
    gate.note_failure();
  } else {
    gate.note_answer();
  }
}

namespace {
// Never moved back: two times noted out of order keep the later one.
void raise_to(std::atomic<int64_t>& at, int64_t now) {
  int64_t seen = at.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a time
  // at least as late.
  while (seen < now && !at.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void OutageGate::note_failure() { raise_to(last_failure_ns_, now_ns()); }

void OutageGate::note_answer() { raise_to(last_answer_ns_, now_ns()); }

std::chrono::milliseconds OutageGate::closed_for(std::chrono::milliseconds threshold) const {
  const int64_t now = now_ns();
  {
    runtime::MutexLock lock(mutex_);
    // The set is ordered by start time, so its first entry is the longest-running access and the
    // only one to test.
    if (!in_progress_.empty() && now - *in_progress_.begin() > stall_ns_) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(stall_ns_));
    }
  }
  const int64_t last = last_failure_ns_.load(std::memory_order_relaxed);
  // Tested before the arithmetic below, which would overflow on INT64_MIN.
  if (last == kNever) return std::chrono::milliseconds(0);
  // A failure 10 s ago with a 30 s threshold leaves 20 s. With 400,000 ns left, the rounding below
  // gives 1 ms.
  const int64_t left_ns = last + ns_of(threshold) - now;
  if (left_ns <= 0) return std::chrono::milliseconds(0);
  // Rounded up: a gate closed for 0.4 ms is still closed.
  return std::chrono::milliseconds((left_ns + 999'999) / 1'000'000);
}

bool OutageGate::failed_unanswered_within(std::chrono::nanoseconds window) const {
  const int64_t last = last_failure_ns_.load(std::memory_order_relaxed);
  if (last == kNever || now_ns() - last > window.count()) return false;
  // A failure and an answer at the same instant count as unanswered. If no answer was ever noted,
  // kNever lies before every failure, so this holds too.
  return last_answer_ns_.load(std::memory_order_relaxed) <= last;
}

bool OutageGate::may_judge(std::chrono::milliseconds threshold) const {
  // Relies on closed_for() rounding up: a remainder cut down to 0 ms would open the gate early.
  return closed_for(threshold) == std::chrono::milliseconds(0);
}

}  // namespace orvane
