// PyJobPermit and its binding table. No Python constructor: only the native
// async pool creates one.
#include "python/native_async/py_job_permit.hpp"

#include "python/module_names.hpp"

namespace orvane::python {

nb::object new_py_job_permit(std::shared_ptr<native_async::Semaphore> semaphore) {
  PyJobPermit permit(std::move(semaphore), 1);
  // On failure `permit` is still ours and its destructor gives the slot back.
  return nb::cast(std::move(permit), nb::rv_policy::move);
}

void release_py_job_permit(nb::handle permit) {
  PyJobPermit* p = nullptr;
  if (nb::try_cast<PyJobPermit*>(permit, p) && p) p->release();
}

void register_py_job_permit(nb::module_& m) {
  add_name(m, "PyJobPermit");
  nb::class_<PyJobPermit>(
      m, "PyJobPermit", nb::is_final(),
      "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
      "The pool acquires a permit before handing a job to the Python executor, so the number of "
      "async jobs in flight stays bounded. The permit has to outlive the `submit_job` call, because "
      "dispatch returns as soon as the coroutine is scheduled, long before it runs. Ownership "
      "therefore passes to the coroutine frame itself, which CPython reclaims on every exit path, "
      "including an escaping `CancelledError`, a loop stopped mid-flight and a future dropped "
      "before the coroutine ever ran; releasing from the result-report path instead would leak a "
      "slot on each of those.")
      .def("release", &PyJobPermit::release,
           "Give the slot back now rather than waiting for the frame to be collected.\n\n"
           "Idempotent; dropping the handle does the same thing.");
}

}  // namespace orvane::python
