// The steps a submission names as served from a cache, checked before
// anything is stored. A cache hit is a result another run computed: the
// submitter names it by the text that run's node recorded when its job
// completed, {"cache":key,"job":job id} (the Python tracker writes it). A hit
// is taken only when that text is what a completed node of a run in the
// queue's namespace recorded for a step of the same name, under the key the
// submitted step carries, from a job of the step's own task whose result is
// still held; anything else would let the run go on with a step "served" that
// nothing computed, or that another namespace computed.
//
// Thread-safety: reads only; any thread.
#pragma once

#include <span>

#include "core/storage/storage.hpp"
#include "workflows/definition_dag.hpp"
#include "workflows/submission.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::workflows {

// The first named hit of `steps` (in topological order) that is not such a
// result, as SubmitError::Invalid naming the step; a failing read as
// SubmitError::Core. Entries that name no step of the graph are not looked at.
SubmitResult<void> check_cache_hits(const storage::Storage& storage, const WorkflowStore& store,
                                    const WorkflowSubmission& request, std::span<const OrderedStep> steps);

}  // namespace orvane::workflows
