// Executors still attached when the interpreter exits. An atexit hook shuts
// each one down as `shutdown()` would: the scheduler hears no more jobs are
// taken, the running ones finish and are answered, the link closes and its
// threads are joined before the interpreter tears down (a native thread that
// outlives it cannot log or take the interpreter lock safely).
//
//   track (construction) --> live --exit hook--> drained (handle gone),
//       or abandoned on an interrupt during the wait (the destructor's path:
//       link closed, threads left, the scheduler reruns the jobs)
//   live/drained --~Executor--> forgotten
//
// An executor still referenced at exit (from a daemon thread's frame, a kept
// traceback) survives the interpreter by its design, not by a reference
// leak, so nanobind's leak report is held back until the last one is freed.
//
// Thread-safety: call with the interpreter lock held; it guards the live set.
#pragma once

#include "python/executor/executor.hpp"

namespace orvane::python::exit_drain {

// After a successful construction; registers the hook on first use.
void track(Executor& ex);
// From ~Executor; harmless for an executor never tracked.
void forget(Executor& ex);

}  // namespace orvane::python::exit_drain
