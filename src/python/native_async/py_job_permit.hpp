// PyJobPermit: the async slot of one dispatched coroutine, as a Python
// object. The pool takes a permit before it calls submit_job and wraps it
// here; the Python executor keeps the object in the coroutine's frame, so the
// slot is held exactly as long as the coroutine lives.
//
//   held --release() / object freed--> empty (the permit is back; later
//   release() calls do nothing)
//
// begin() tells the executor, once the coroutine runs, whether its body may
// begin: the loop may have been held long after the submission.
//
// Thread-safety: methods run with the interpreter lock held (it serialises
// them); the semaphore itself is safe from any thread.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "python/native_async/semaphore.hpp"

namespace orvane::python {

namespace nb = nanobind;

struct PyJobPermit {
  // What the coroutine may do as it is about to run its body.
  enum class Begin {
    Start,      // run it
    Cancelled,  // its cancel was answered while it waited: report it cancelled, unstarted
    Ended,      // its attempt was timed out or settled meanwhile: run nothing, report nothing
  };

  PyJobPermit(std::shared_ptr<native_async::Semaphore> semaphore, size_t permits, std::optional<uint64_t> epoch,
              int64_t timeout_ms, std::function<void()> on_release = {}, std::function<Begin()> on_begin = {})
      : semaphore_(std::move(semaphore)),
        permits_(permits),
        on_release_(std::move(on_release)),
        on_begin_(std::move(on_begin)),
        epoch(epoch),
        timeout_ms(timeout_ms) {}
  PyJobPermit(PyJobPermit&& o) noexcept
      : semaphore_(std::move(o.semaphore_)),
        permits_(o.permits_),
        on_release_(std::move(o.on_release_)),
        on_begin_(std::move(o.on_begin_)),
        epoch(o.epoch),
        timeout_ms(o.timeout_ms) {}
  PyJobPermit(const PyJobPermit&) = delete;
  PyJobPermit& operator=(const PyJobPermit&) = delete;
  PyJobPermit& operator=(PyJobPermit&&) = delete;
  ~PyJobPermit() { release(); }

  // Gives the permits back once, then tells whoever watches the attempt;
  // idempotent.
  void release() {
    if (auto s = std::move(semaphore_)) s->release(permits_);
    if (auto done = std::exchange(on_release_, {})) done();
  }
  // Asked once the coroutine runs, before its body; may read the store, so
  // call it without the interpreter lock. Start when nobody watches.
  Begin begin() const { return on_begin_ ? on_begin_() : Begin::Start; }

 private:
  std::shared_ptr<native_async::Semaphore> semaphore_;  // empty once released
  size_t permits_;
  std::function<void()> on_release_;  // empty once called
  const std::function<Begin()> on_begin_;

 public:
  // The attempt the slot was taken for, read by the executor: the epoch its
  // reports carry, and its time-out (0: none).
  const std::optional<uint64_t> epoch;
  const int64_t timeout_ms;
};

// A new PyJobPermit holding one permit of `semaphore` (already taken) for the
// attempt dispatched under `epoch`. On a Python error the permit is given
// back before the error propagates.
nb::object new_py_job_permit(std::shared_ptr<native_async::Semaphore> semaphore, std::optional<uint64_t> epoch,
                             int64_t timeout_ms, std::function<void()> on_release = {},
                             std::function<PyJobPermit::Begin()> on_begin = {});

// Gives the permit of a PyJobPermit object back now; a no-op for anything else.
void release_py_job_permit(nb::handle permit);

// Adds PyJobPermit to the module (exec step).
void register_py_job_permit(nb::module_& m);

}  // namespace orvane::python
