// build_async_executor and stop_async_executor: see async_executor.hpp.
#include "python/py_worker/async_executor.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "python/py_worker/py_result_sender.hpp"
#include "python/py_worker/task_outcome.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

nb::object build_async_executor(std::shared_ptr<worker_run::ResultSink> results, nb::handle registry,
                                uint64_t async_limit, nb::handle worker_steps) {
  // The caller's share of the sink moves into the sender, so the sink lives at least as long as
  // Python holds that object.
  nb::object sender = new_py_result_sender(std::move(results));
  nb::object cls = nb::module_::import_("orvane.async_support.executor").attr("AsyncTaskExecutor");
  // Read once, here: the executor is given whichever queue object is published at this moment.
  nb::object queue = nb::module_::import_("orvane.context").attr("_queue_ref");
  nb::object executor = cls(sender, registry, queue, nb::int_(async_limit), worker_steps);
  // If start raises, the local reference is dropped and the caller gets no executor to stop.
  executor.attr("start")();
  return executor;
}

void stop_async_executor(nb::handle executor, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  try {
    nb::dict kwargs;
    // A deadline already passed leaves a negative number, so -1.5 seconds becomes 0.0, while 2.25
    // seconds is passed on unchanged.
    kwargs["timeout"] = nb::float_(std::max(left, 0.0));
    executor.attr("stop")(**kwargs);
  } catch (nb::python_error& e) {
    ORVANE_LOG_WARN("_orvane::py_queue::worker", "[orvane] async executor stop failed: {}",
                    exception_text(e.type(), e.value()));
  }
}

}  // namespace orvane::python::py_worker
