// The quota gate every job-creating call passes: admission, one facade write
// of the admitted jobs, the dead-letter record of the shed ones, and one result
// per input job in input order. It wakes nobody itself (the facade's enqueue
// does) and keeps no state. Runs synchronously on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/debounce.hpp"
#include "core/records/job.hpp"
#include "core/records/job_tie.hpp"
#include "core/storage/storage.hpp"

namespace orvane::quota_gate {

inline constexpr std::string_view kShedMarker = R"({"shed":"quota"})";
inline constexpr std::string_view kLogTarget = "orvane_core::storage::quota_gate";

using storage::JobAndHolder;

Result<Job> enqueue(const storage::Storage& storage, NewJob job);
Result<Job> enqueue_debounced(const storage::Storage& storage, NewJob job, const storage::DebounceOptions& options);
Result<JobAndHolder> enqueue_unique(const storage::Storage& storage, NewJob job);
Result<std::vector<Job>> enqueue_batch(const storage::Storage& storage, std::vector<NewJob> jobs);
Result<std::vector<JobAndHolder>> enqueue_unique_batch(const storage::Storage& storage, std::vector<NewJob> jobs);

// One job tied to a record of the layer above (job_tie.hpp), through
// admission: an admitted job is the facade's tied enqueue; a shed one is
// written, once tied, as its dead-letter row in the same step, so that the
// record names the entry that tells why its job never ran, and a second
// caller finds that tie as it would a live job's.
Result<storage::TiedEnqueue> enqueue_tied(const storage::Storage& storage, NewJob job, const storage::JobTie& tie);

// The last element of a single-job result; "enqueue returned no job" when empty.
Result<Job> single_job(std::vector<Job> jobs);
Result<JobAndHolder> single_job(std::vector<JobAndHolder> jobs);

// The Dead row recorded for a job that a quota shed.
Job shed_job(NewJob job, std::string reason);

}  // namespace orvane::quota_gate
