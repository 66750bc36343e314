// Class registrations of the exec step, in `__all__` order. Each class is
// final and takes no new attributes. Thread-safety: exec step only.
#include "python/executor/executor.hpp"
#include "python/module_names.hpp"
#include "python/native_async/py_job_permit.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_worker/py_result_sender.hpp"
#include "python/py_worker/py_task_config.hpp"
#include "python/steps/attached_steps.hpp"
#include "python/steps/step_session.hpp"
#include "python/steps/worker_steps.hpp"
// Python workflows: the builder and the view classes
#include "python/workflows/builder.hpp"
#include "python/workflows/views.hpp"

namespace orvane::py_queue {
void register_py_queue(nanobind::module_& m);
}

namespace orvane::python {

void register_classes_first(nb::module_& m) {
  py_queue::register_py_queue(m);
  register_py_job(m);
  register_py_task_config(m);
  steps::register_step_session(m);
  steps::register_worker_steps(m);
  steps::register_attached_steps(m);
  steps::register_derive_step_key(m);
  register_executor(m);
  register_py_result_sender(m);
  register_py_job_permit(m);
  // Python workflows: the builder and the view classes
  workflows::register_workflow_builder(m);
  workflows::register_workflow_views(m);
}

}  // namespace orvane::python
