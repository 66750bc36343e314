// The step snapshot a "job_steps" frame carries (one JSON line of entries,
// then the results back to back) and the failure kind of a refused step
// commit. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/worker/messages.hpp"

namespace orvane::wire {

// One recorded step of a job, as the snapshot hands it over.
using RecordedStep = orvane::StepRecord;

std::string encode_job_steps(const std::vector<RecordedStep>& steps);

// Every failure is a text-only CoreError (displays its text alone); nothing of
// a bad snapshot is returned.
Result<std::vector<RecordedStep>> decode_step_snapshot(std::string_view job_id, std::string_view bytes);

// The kind a refusing side puts into its step_ack for `e`.
StepFailureKind step_failure_kind_for(const CoreError& e);

}  // namespace orvane::wire
