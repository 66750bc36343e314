// The access of the queue's workflow methods to the workflow engine: the
// queue's workflow store, built on first use and kept.
// Thread-safety: store() is called with the interpreter lock held (it raises
// Python errors); it releases the lock while it builds the store.
#pragma once

#include <nanobind/nanobind.h>

#include "core/records/core_error.hpp"
#include "python/py_queue/py_queue.hpp"
#include "workflows/records.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue::workflow_ops {

// The queue's workflow store, scoped to its namespace. The first call builds
// it (migrating the workflow schema when the queue auto-migrates) and keeps
// it; a failure raises RuntimeError with the core error's text and leaves the
// slot empty, so the next call tries again.
workflows::WorkflowStore store(const PyQueue& queue);

// The workflow methods of PyQueue that submit and read: submission here, the
// run queries (queries.cpp) and the definition and trace lookups
// (lookups.cpp).
void def_workflow_api_methods(nanobind::handle cls);
void def_workflow_query_methods(nanobind::handle cls);
void def_workflow_lookup_methods(nanobind::handle cls);

}  // namespace orvane::py_queue::workflow_ops
