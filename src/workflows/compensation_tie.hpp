// What a store's create_compensation_job answers (store_contract.hpp), and
// the one reading of the facade's tied enqueue that every store shares: a
// tie made, or one found, becomes the answer; a refusal is the store's to
// name, since each store learns why its conditions failed in its own way.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job_tie.hpp"

namespace orvane::workflows {

// What create_compensation_job did. Only Tied wrote anything.
struct CompensationTie {
  enum class Outcome : uint8_t {
    Tied,                // the node names job_id now
    AlreadyTied,         // the node named job_id before the call
    NodeNotCompleted,    // the node is not completed and has no compensation job
    RunNotCompensating,  // the node's run is not compensating
  };
  Outcome outcome = Outcome::NodeNotCompleted;
  std::optional<std::string> job_id;
  // Tied: whether the call wrote the job (false: the live job of its unique
  // key, left by an earlier caller cut off before its tie, was tied).
  bool created = false;
};

// The answer for a tie made or found; none for a refusal.
std::optional<CompensationTie> made_or_found(storage::TieAnswer answer);

}  // namespace orvane::workflows
