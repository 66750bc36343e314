// The bridge from the native log facade into Python's `logging`, switched on by
// `_init_rust_logging`. See log_bridge.cpp for the locking rule.
// Thread-safety: install() with the interpreter lock held; the installed sink
// accepts records from any thread.
#pragma once

namespace orvane::python {

// Installs the bridge once per process; later calls change nothing. Raises the
// fault exception "Failed to initialize python logging" when `logging` cannot
// be imported.
void install_log_bridge();

}  // namespace orvane::python
