// One-permit signals and the per-thread random source of the runtime.
// Thread-safety: see signal_set.hpp.
#include "core/runtime/signal_set.hpp"

#include <random>

namespace orvane::runtime {

namespace {
std::mt19937_64& thread_rng() {
  // Seeded once per thread on first use; no state is shared, so callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
}  // namespace

uint64_t random_u64() { return thread_rng()(); }

int64_t random_upto(int64_t bound) {
  if (bound <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, bound);
  return dist(thread_rng());
}

void SignalSet::notify(int signal) {
  // Also keeps the shifts valid: count_ is at most 8, well inside the 32 bits of permits_.
  if (signal < 0 || signal >= count_) return;
  {
    MutexLock lock(mutex_);
    permits_ |= (1u << signal);
  }
  cv_.notify_all();
}

bool SignalSet::try_take(int signal) {
  if (signal < 0 || signal >= count_) return false;
  MutexLock lock(mutex_);
  const uint32_t bit = 1u << signal;
  if ((permits_ & bit) == 0) return false;
  permits_ &= ~bit;
  return true;
}

std::optional<int> SignalSet::wait_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  cv_.wait_until(mutex_, deadline, [&]() REQUIRES(mutex_) { return permits_ != 0; });
  // Tests the permits rather than the wait's result; a permit present at the deadline is still
  // taken.
  if (permits_ == 0) return std::nullopt;
  const int start = static_cast<int>(random_upto(count_ - 1));
  for (int i = 0; i < count_; ++i) {
    // With count_ 3, permits 0b101 and start 1, it tries 1, then takes 2 and leaves 0b001 for the
    // next wait.
    const int s = (start + i) % count_;
    if (permits_ & (1u << s)) {
      permits_ &= ~(1u << s);
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::runtime
