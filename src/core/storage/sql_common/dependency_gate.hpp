// The dependency gate of a claim candidate: whether a Pending job with
// dependencies may start. Each SQL backend reads it in its own way
// (job_rows of each), since the two read their snapshots differently; both
// answer with this value. A plain value.
#pragma once

#include <string>

#include "core/records/job.hpp"

namespace orvane::storage::sql_common {

// Free when every dependency is Complete (live or archived) or gone; Doomed
// when one is archived as anything but Complete (the job can never run, e.g.
// because the process died between a dead-letter move and its cascade);
// Blocked otherwise.
struct DependencyGate {
  enum class Verdict { Free, Blocked, Doomed };
  Verdict verdict = Verdict::Free;
  // Doomed: a dependency that ended without completing, and its status.
  std::string dependency_id;
  JobStatus dependency_status = JobStatus::Pending;
};

}  // namespace orvane::storage::sql_common
