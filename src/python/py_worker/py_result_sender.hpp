// PyResultSender: the Python handle through which the in-process async
// executor reports attempt outcomes into the worker's result channel, without
// ever waiting (a waiting report on the event-loop thread, which holds the
// interpreter lock, could starve the result loop that drains the channel).
//
// Each report answers True (queued), False (channel full: try again later)
// or None (channel closed: the worker run is over and the result is dropped).
// Thread-safety: call with the interpreter lock held; the channel handle
// itself is safe from any thread.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::python {

namespace nb = nanobind;

struct PyResultSender {
  runtime::Sender<scheduler::JobResult> sender;

  // True, False or None as described above.
  nb::object offer(scheduler::JobResult result);
};

// A new Python object holding a clone of `sender` (class registered first).
nb::object new_py_result_sender(runtime::Sender<scheduler::JobResult> sender);

// The result bytes of a report: None, bytes, bytearray or a sequence of
// integers 0..255; a str is refused with TypeError "Can't extract `str` to `Vec`".
std::optional<std::vector<uint8_t>> result_bytes(nb::handle value);

// Adds PyResultSender to the module (exec step).
void register_py_result_sender(nb::module_& m);

}  // namespace orvane::python
