#include "python/long_wait_hooks.hpp"

#include "core/runtime/long_wait.hpp"
#include "python/interpreter_exit.hpp"

namespace orvane::python {
namespace {

void* release_if_held() {
  if (!holds_lock()) return nullptr;
  return new LockReleased();
}

// Takes the lock back as every release of the binding does: a thread whose
// wait outlived the interpreter parks there.
void take_back(void* token) { delete static_cast<LockReleased*>(token); }

}  // namespace

void install_long_wait_hooks() { runtime::set_long_wait_hooks({&release_if_held, &take_back}); }

}  // namespace orvane::python
