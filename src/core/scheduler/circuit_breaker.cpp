// Breaker transitions and their storage round trips; see circuit_breaker.hpp.
#include "core/scheduler/circuit_breaker.hpp"

#include "core/scheduler/saturating.hpp"
#include "core/scheduler/scheduler_clock.hpp"

namespace orvane::scheduler::circuit_breaker {

namespace {

constexpr int32_t kClosed = 0;
constexpr int32_t kOpen = 1;
constexpr int32_t kHalfOpen = 2;

int64_t elapsed_since(const std::optional<int64_t>& t, int64_t now) { return t ? sat_sub(now, *t) : now; }

void clear_half_open(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

void reopen(CircuitBreakerState& s, int64_t now) {
  s.state = kOpen;
  s.opened_at = now;
  s.half_open_at.reset();
  clear_half_open(s);
}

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
    if (elapsed_since(s.opened_at, now) < s.cooldown_ms) return {false, false};
    s.state = kHalfOpen;
    s.half_open_at = now;
    clear_half_open(s);
    return {true, true};
  }
  if (s.state == kHalfOpen) {
    if (s.half_open_probe_count < s.half_open_max_probes) {
      s.half_open_probe_count = sat_inc(s.half_open_probe_count);
      return {true, true};
    }
    if (elapsed_since(s.half_open_at, now) < s.cooldown_ms) return {false, false};
    reopen(s, now);
    return {false, true};
  }
  return {true, false};
}

bool record_failure_at(CircuitBreakerState& s, int64_t now) {
  if (s.state == kOpen) {
    s.failure_count = sat_inc(s.failure_count);
    s.last_failure_at = now;
    return true;
  }
  if (s.state == kHalfOpen) {
    const int64_t answered = int64_t{s.half_open_success_count} + s.half_open_failure_count + 1;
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
  if (!s.last_failure_at || elapsed_since(s.last_failure_at, now) > s.window_ms) count = 1;
  s.failure_count = count;
  s.last_failure_at = now;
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
    if (answered < s.half_open_max_probes) {
      s.half_open_success_count = sat_inc(s.half_open_success_count);
      return true;
    }
    const double rate = static_cast<double>(int64_t{s.half_open_success_count} + 1) / static_cast<double>(answered);
    if (rate >= s.half_open_success_rate) {
      close(s);
    } else {
      reopen(s, now);
    }
    return true;
  }
  if (s.state == kOpen || s.failure_count != 0) {
    close(s);
    return true;
  }
  return false;
}

Status register_breaker(SchedulerStore& store, const std::string& task, const BreakerSettings& settings) {
  auto row = store.get_circuit_breaker(task);
  ORVANE_TRY(row);
  if (*row) return {};
  return store.save_circuit_breaker(initial_state(task, settings));
}

Result<bool> allows(SchedulerStore& store, const std::string& task) {
  auto row = store.get_circuit_breaker(task);
  ORVANE_TRY(row);
  if (!*row) return true;
  const Decision d = allows_at(**row, wall_now_ms());
  if (d.write) {
    ORVANE_TRY(store.save_circuit_breaker(**row));
  }
  return d.allowed;
}

namespace {
template <class F>
Status update(SchedulerStore& store, const std::string& task, F change) {
  auto row = store.get_circuit_breaker(task);
  ORVANE_TRY(row);
  if (!*row) return {};
  if (!change(**row, wall_now_ms())) return {};
  return store.save_circuit_breaker(**row);
}
}  // namespace

Status record_success(SchedulerStore& store, const std::string& task) { return update(store, task, record_success_at); }

Status record_successes(SchedulerStore& store, const std::string& task, uint32_t count) {
  return update(store, task, [count](CircuitBreakerState& s, int64_t now) {
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) changed |= record_success_at(s, now);
    return changed;
  });
}

Status record_failure(SchedulerStore& store, const std::string& task) { return update(store, task, record_failure_at); }

}  // namespace orvane::scheduler::circuit_breaker
