// PyResultSender: the Python handle through which the in-process async
// executor reports attempt outcomes into the worker's result channel, without
// ever waiting (a waiting report on the event-loop thread, which holds the
// interpreter lock, could starve the result loop that drains the channel).
//
// Each report answers True (taken: queued, or kept by a run that is ending
// and settles it itself), False (channel full: try again later with a fresh
// call) or None (the run is over and the result is lost). Arguments are
// converted in signature order; a failure names its argument and sends nothing.
// Thread-safety: call with the interpreter lock held; the channel handle
// itself is safe from any thread.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::python {

namespace nb = nanobind;

struct PyResultSender {
  std::shared_ptr<worker_run::ResultSink> sink;

  // One non-waiting offer: True delivered (or kept for the run to settle),
  // False channel full, None the run has ended and the result is lost.
  nb::object offer(scheduler::JobResult result);
};

// A new Python object reporting into `sink` (class registered first).
nb::object new_py_result_sender(std::shared_ptr<worker_run::ResultSink> sink);

// The result bytes of a report: None, bytes, bytearray or a sequence of
// integers 0..255; a str is refused with TypeError "Can't extract `str` to
// `Vec`". Errors are noted with the argument name "result".
std::optional<std::vector<uint8_t>> result_bytes(nb::handle value);

// Adds PyResultSender to the module (exec step).
void register_py_result_sender(nb::module_& m);

}  // namespace orvane::python
