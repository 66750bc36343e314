// Breaker transitions and their storage round trips; see circuit_breaker.hpp.
#include "core/scheduler/circuit_breaker.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/scheduler/saturating.hpp"
#include "core/scheduler/scheduler_clock.hpp"

namespace orvane::scheduler::circuit_breaker {

namespace {

constexpr int32_t kClosed = 0;
constexpr int32_t kOpen = 1;
constexpr int32_t kHalfOpen = 2;

// With no time stored the result is `now` itself, as if the event had happened at time 0.
int64_t elapsed_since(const std::optional<int64_t>& t, int64_t now) { return t ? sat_sub(now, *t) : now; }

void clear_half_open(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

// The failure count is kept; the new opened_at starts a full cooldown again.
void reopen(CircuitBreakerState& s, int64_t now) {
  s.state = kOpen;
  s.opened_at = now;
  s.half_open_at.reset();
  clear_half_open(s);
}

// last_failure_at may stay: with the count at 0, the next failure makes it 1 whether or not it
// falls in the window.
void close(CircuitBreakerState& s) {
  s.state = kClosed;
  s.failure_count = 0;
  s.opened_at.reset();
  s.half_open_at.reset();
  clear_half_open(s);
}

}  // namespace

CircuitBreakerState initial_state(const std::string& task, const BreakerSettings& b) {
  CircuitBreakerState s;
  s.task_name = task;
  s.threshold = b.threshold;
  s.window_ms = b.window_ms;
  s.cooldown_ms = b.cooldown_ms;
  s.half_open_max_probes = b.half_open_max_probes;
  s.half_open_success_rate = b.half_open_success_rate;
  return s;
}

Decision allows_at(CircuitBreakerState& s, int64_t now) {
  if (s.state == kOpen) {
    // The cooldown ends at exactly cooldown_ms: opened at 1000 with 300000, a call at 300999 is
    // refused and one at 301000 goes through.
    if (elapsed_since(s.opened_at, now) < s.cooldown_ms) return {false, false};
    s.state = kHalfOpen;
    s.half_open_at = now;
    // Counts left from an earlier half-open period would spoil this one. The call allowed here
    // leaves the probe count at 0, so half_open_max_probes further calls may still pass.
    clear_half_open(s);
    return {true, true};
  }
  if (s.state == kHalfOpen) {
    if (s.half_open_probe_count < s.half_open_max_probes) {
      s.half_open_probe_count = sat_inc(s.half_open_probe_count);
      return {true, true};
    }
    // The probes are all handed out but not all answered. Without this way out, a probe whose
    // result never arrives would keep the breaker refusing for good; reopening leads to a new set
    // of probes after another cooldown.
    if (elapsed_since(s.half_open_at, now) < s.cooldown_ms) return {false, false};
    reopen(s, now);
    return {false, true};
  }
  return {true, false};
}

bool record_failure_at(CircuitBreakerState& s, int64_t now) {
  if (s.state == kOpen) {
    // A late failure is counted but leaves opened_at alone, so it does not lengthen the cooldown.
    s.failure_count = sat_inc(s.failure_count);
    s.last_failure_at = now;
    return true;
  }
  if (s.state == kHalfOpen) {
    // The sum is made in 64 bits so that two large 32-bit counts cannot overflow; the 1 is the
    // result being recorded now.
    const int64_t answered = int64_t{s.half_open_success_count} + s.half_open_failure_count + 1;
    // The highest success rate still possible if every other probe succeeds. With 5 probes and a
    // required rate of 0.8, the first failure leaves 4/5 = 0.8 and the breaker stays half-open;
    // the second leaves 3/5 = 0.6 and reopens it. The test for 0 probes avoids a division by zero.
    const double best = s.half_open_max_probes <= 0
                            ? 0.0
                            : static_cast<double>(int64_t{s.half_open_max_probes} - s.half_open_failure_count - 1) /
                                  static_cast<double>(s.half_open_max_probes);
    s.failure_count = sat_inc(s.failure_count);
    s.last_failure_at = now;
    if (answered >= s.half_open_max_probes || s.half_open_success_rate > best) {
      reopen(s, now);
    } else {
      s.half_open_failure_count = sat_inc(s.half_open_failure_count);
    }
    return true;
  }
  int32_t count = sat_inc(s.failure_count);
  // The window is measured from the previous failure, not from the first of the series: with
  // 60000, failures at 10000, 60000 and 110000 count 1, 2, 3, while one at 170001 starts again at
  // 1.
  if (!s.last_failure_at || elapsed_since(s.last_failure_at, now) > s.window_ms) count = 1;
  s.failure_count = count;
  s.last_failure_at = now;
  // The count is at least 1 here, so a threshold of 1 or less opens the breaker at the first
  // failure.
  if (count >= s.threshold) {
    s.state = kOpen;
    s.opened_at = now;
    s.half_open_at.reset();
  }
  return true;
}

bool record_success_at(CircuitBreakerState& s, int64_t now) {
  if (s.state == kHalfOpen) {
    const int64_t answered = int64_t{s.half_open_success_count} + s.half_open_failure_count + 1;
    // A success before the last answer is only counted, even when the required rate is already
    // certain; closing waits for the full number of answers.
    if (answered < s.half_open_max_probes) {
      s.half_open_success_count = sat_inc(s.half_open_success_count);
      return true;
    }
    // The divisor includes this result, so it is at least 1. One failure followed by four
    // successes gives 4/5 = 0.8, which closes a breaker that requires 0.8.
    const double rate = static_cast<double>(int64_t{s.half_open_success_count} + 1) / static_cast<double>(answered);
    if (rate >= s.half_open_success_rate) {
      close(s);
    } else {
      reopen(s, now);
    }
    return true;
  }
  // A closed breaker with no failures needs no write, so the usual success costs one read.
  if (s.state == kOpen || s.failure_count != 0) {
    close(s);
    return true;
  }
  return false;
}

namespace {

// Every read-change-write below writes with compare-and-set and, when another
// worker changed the breaker in between, starts again from a fresh read, so
// no failure, success or probe of any worker is lost. A loss means another
// writer made progress; the bound only guards against a store that never
// reports a write.
constexpr int kMaxAttempts = 100;

CoreError contended(const std::string& task) {
  return CoreError::other(
      fmt::format("the circuit breaker of '{}' changed under {} updates in a row", task, kMaxAttempts));
}

// Reads the breaker, lets `change` decide (it returns the result and whether
// to write) and writes with compare-and-set until the write lands or
// nothing is to be written. No row: `absent` is the result.
template <class T, class F>
Result<T> update(const storage::Storage& store, const std::string& task, T absent, F change) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto row = store.get_circuit_breaker(task);
    ORVANE_TRY(row);
    if (!*row) return absent;
    // The change is made on a copy because the compare-and-set below needs the row as it was read.
    // `change` may run once per attempt, so it must work from its arguments alone and keep nothing
    // between calls.
    CircuitBreakerState next = **row;
    const auto [result, write] = change(next, wall_now_ms());
    if (!write) return result;
    auto wrote = store.save_circuit_breaker_if(*row, next);
    ORVANE_TRY(wrote);
    if (*wrote) return result;
  }
  return fail(contended(task));
}

}  // namespace

Status register_breaker(const storage::Storage& store, const std::string& task, const BreakerSettings& settings) {
  auto row = store.get_circuit_breaker(task);
  ORVANE_TRY(row);
  // An existing row wins: its stored settings and state stay, and `settings` is ignored.
  if (*row) return {};
  // A worker that registered the task meanwhile keeps its row.
  auto wrote = store.save_circuit_breaker_if(std::nullopt, initial_state(task, settings));
  ORVANE_TRY(wrote);
  return {};
}

Result<bool> allows(const storage::Storage& store, const std::string& task) {
  // A task without a breaker row is allowed. A failed read or write comes back as an error, not as
  // a decision.
  return update(store, task, true, [](CircuitBreakerState& s, int64_t now) {
    const Decision d = allows_at(s, now);
    return std::pair{d.allowed, d.write};
  });
}

namespace {
// For changes that have no result but whether to write: the constant true only fills the place of
// update()'s result and is dropped, so callers see errors alone.
template <class F>
Status update_status(const storage::Storage& store, const std::string& task, F change) {
  auto done =
      update(store, task, true, [&](CircuitBreakerState& s, int64_t now) { return std::pair{true, change(s, now)}; });
  ORVANE_TRY(done);
  return {};
}
}  // namespace

Status record_success(const storage::Storage& store, const std::string& task) {
  return update_status(store, task, record_success_at);
}

Status record_successes(const storage::Storage& store, const std::string& task, uint32_t count) {
  return update_status(store, task, [count](CircuitBreakerState& s, int64_t now) {
    bool changed = false;
    // `|=` calls the function for each success even once `changed` is true. Half-open with 5
    // probes and 3 successes so far, a count of 3 makes 4, then closes the breaker, then changes
    // nothing; the write is still due. A count of 0 writes nothing.
    for (uint32_t i = 0; i < count; ++i) changed |= record_success_at(s, now);
    return changed;
  });
}

Status record_failure(const storage::Storage& store, const std::string& task) {
  return update_status(store, task, record_failure_at);
}

}  // namespace orvane::scheduler::circuit_breaker
