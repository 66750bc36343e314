// PyJobPermit and its binding table. No Python constructor: only the native
// async pool creates one.
#include "python/native_async/py_job_permit.hpp"

#include "python/module_names.hpp"

namespace orvane::python {

// Wraps an async slot the pool has already acquired in a Python object and defines what Python can
// do with it. The pool creates the object for one attempt, and the executor asks `begin` before
// the body, reads `epoch` and `timeout_ms` from it, and gives the slot back by `release` or by
// dropping the object. Both ways end in the same idempotent C++ release(), so their order does not
// matter. The functions here touch Python objects and need the interpreter lock; only the start
// check inside `begin` runs without it.
nb::object new_py_job_permit(std::shared_ptr<native_async::Semaphore> semaphore, std::optional<uint64_t> epoch,
                             int64_t timeout_ms, std::function<void()> on_release,
                             std::function<PyJobPermit::Begin()> on_begin) {
  // The count of 1 must match the single permit the caller acquired: a larger one would raise the
  // semaphore above its limit on release. Once the cast has moved the permit out, this local's
  // semaphore pointer is null, so its destructor does not give the slot back a second time.
  PyJobPermit permit(std::move(semaphore), 1, epoch, timeout_ms, std::move(on_release), std::move(on_begin));
  // On failure `permit` is still ours and its destructor gives the slot back.
  return nb::cast(std::move(permit), nb::rv_policy::move);
}

void release_py_job_permit(nb::handle permit) {
  PyJobPermit* p = nullptr;
  // try_cast reports a foreign type by returning false, without raising, and None can convert to a
  // null pointer, hence the second test. The object stays alive but empty, so freeing it later
  // returns nothing more.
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
           "Idempotent; dropping the handle does the same thing.")
      .def(
          "begin",
          [](const PyJobPermit& p) {
            // Declared outside the inner block so that the answer outlives the unlocked part.
            PyJobPermit::Begin b = PyJobPermit::Begin::Start;
            {
              // The callback may read the store, and holding the lock meanwhile would stall every
              // other Python thread. The closing brace takes the lock back, also when the callback
              // throws, before the answer becomes a Python string.
              nb::gil_scoped_release unlocked;
              b = p.begin();
            }
            // With no default case, a compiler that checks enum switches can point out a newly
            // added Begin value here; unhandled, it would fall through to "start" and run the
            // body.
            switch (b) {
              case PyJobPermit::Begin::Cancelled:
                return "cancelled";
              case PyJobPermit::Begin::Ended:
                return "ended";
              case PyJobPermit::Begin::Start:
                break;
            }
            return "start";
          },
          "Whether the attempt's body may begin now: \"start\", \"cancelled\" or \"ended\".\n\n"
          "Asked once the coroutine runs, before the body: the event loop may have run it long after "
          "its submission. \"cancelled\": its cancel was answered meanwhile; report it cancelled "
          "without running the body. \"ended\": its attempt was timed out or settled meanwhile and "
          "reported already; run and report nothing.")
      .def_prop_ro(
          "epoch",
          [](const PyJobPermit& p) -> nb::object { return p.epoch ? nb::object(nb::int_(*p.epoch)) : nb::none(); },
          "The claim epoch of the attempt this slot was taken for, or None.\n\n"
          "Pass it as `epoch` to every `PyResultSender` report of the attempt: a report under an epoch "
          "that is no longer the job's current dispatch (the attempt timed out and was retried) is "
          "dropped instead of settling the retry.")
      .def_prop_ro(
          "timeout_ms", [](const PyJobPermit& p) { return p.timeout_ms; },
          "The attempt's time-out in milliseconds (0: none).\n\n"
          "Once it has passed the worker reports the attempt as timed out; the executor cancels the "
          "coroutine then.");
}

}  // namespace orvane::python
