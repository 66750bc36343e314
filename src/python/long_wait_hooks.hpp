// The binding's side of the core's long waits (core/runtime/long_wait.hpp): a
// thread that holds the interpreter lock when its wait turns long releases
// it until the wait ends, so that a statement waiting on a server-side lock
// stops its own thread and not the process. Thread-safety: install once, in
// the module's exec step, with the interpreter lock held.
#pragma once

namespace orvane::python {

void install_long_wait_hooks();

}  // namespace orvane::python
