// The condition under which a settle deadline on an execution claim is
// collected. One type for the whole core: the backends' claim_settle, the
// maintenance tick and the worker side all speak it. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace orvane::storage {

struct SettleMode {
  enum class Kind : uint8_t {
    ExactEpoch,      // only the claim stamped with `value` as its epoch
    DeadlinePassed,  // only a deadline at or before `value` (now, ms)
    Unconditional,   // any deadline
  };

  Kind kind = Kind::Unconditional;
  int64_t value = 0;

  static SettleMode exact_epoch(int64_t epoch) { return {Kind::ExactEpoch, epoch}; }
  static SettleMode deadline_passed(int64_t now_ms) { return {Kind::DeadlinePassed, now_ms}; }
  static SettleMode unconditional() { return {Kind::Unconditional, 0}; }

  bool operator==(const SettleMode&) const = default;
};

// What a claim_settle call did with the job's settle marker: collected it, or
// kept it (no marker, the job of another namespace, or the mode not met).
enum class SettleOutcome : uint8_t { Collected, Kept };

}  // namespace orvane::storage
