// Circuit breakers: a task's breaker row is read, changed in memory and
// written back with compare-and-set; a write that lost to another worker's
// starts again from a fresh read, so no worker's change is lost.
//
//   closed --failure, count >= threshold within window--> open
//   open   --allows after cooldown since opened_at------> half-open (allowed, not a probe)
//   open   --success--------------------------------------> closed
//   half-open --allows with probes left--> half-open (probe counted)
//   half-open --allows, probes used, cooldown since half_open_at over--> open (refused)
//   half-open --result answering the last probe, or rate out of reach--> open / closed
//
// The transition functions change a state in place and say whether it must be
// written; the storage functions wrap them in a read and a conditional write.
// Thread-safety: the transition functions are pure; the storage functions are
// safe from any thread (the store is).
#pragma once

#include <cstdint>
#include <string>

#include "core/scheduler/circuit_breaker_state.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler::circuit_breaker {

struct Decision {
  bool allowed = true;
  bool write = false;
};

CircuitBreakerState initial_state(const std::string& task, const BreakerSettings& settings);
Decision allows_at(CircuitBreakerState& s, int64_t now);
bool record_failure_at(CircuitBreakerState& s, int64_t now);  // true: write
bool record_success_at(CircuitBreakerState& s, int64_t now);  // true: write

Status register_breaker(const storage::Storage& store, const std::string& task, const BreakerSettings& settings);
Result<bool> allows(const storage::Storage& store, const std::string& task);
Status record_success(const storage::Storage& store, const std::string& task);
// `count` successes of one task, as that many record_success calls in a row
// would record them, with one read and at most one write.
Status record_successes(const storage::Storage& store, const std::string& task, uint32_t count);
Status record_failure(const storage::Storage& store, const std::string& task);

}  // namespace orvane::scheduler::circuit_breaker
