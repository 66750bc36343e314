// See compensation_tie.hpp.
#include "workflows/compensation_tie.hpp"

#include <utility>

namespace orvane::workflows {

// An existing tie reports created as false whatever the answer carried, since nothing was written.
// Refused falls out of the switch to the empty result.
std::optional<CompensationTie> made_or_found(storage::TieAnswer answer) {
  using Kind = storage::TieAnswer::Kind;
  switch (answer.kind) {
    case Kind::Tied:
      return CompensationTie{CompensationTie::Outcome::Tied, std::move(answer.job_id), answer.created};
    case Kind::AlreadyTied:
      return CompensationTie{CompensationTie::Outcome::AlreadyTied, std::move(answer.job_id), false};
    case Kind::Refused:
      break;
  }
  return std::nullopt;
}

// Only AlreadyTied is told apart here; a refusal would read as a fresh tie, so callers must handle
// it first.
NodeJobTie node_job_tie(storage::TieAnswer answer) {
  using Kind = storage::TieAnswer::Kind;
  return NodeJobTie{std::move(answer.job_id), answer.kind == Kind::AlreadyTied, answer.created};
}

}  // namespace orvane::workflows
