// What a store's create_compensation_job and create_node_job answer
// (store_contract.hpp), and the one reading of the facade's tied enqueue
// that every store shares: a tie made, or one found, becomes the answer; a
// refusal is the store's to name, since each store learns why its
// conditions failed in its own way.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job_tie.hpp"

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

// What create_node_job did: the node names job_id now, the job this call
// made (created; for a job its namespace quota shed, the dead letter that
// says so) or the live holder of its unique key; or, already_tied, the node
// named job_id before the call and nothing was written.
struct NodeJobTie {
  std::string job_id;
  bool already_tied = false;
  bool created = false;
};

// The answer for a tie made or found; a refusal (the node is missing) is
// the store's to name before this.
NodeJobTie node_job_tie(storage::TieAnswer answer);

}  // namespace orvane::workflows
