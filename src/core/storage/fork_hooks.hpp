// Hooks of the layers above storage around a fork of this process.
//
// A fork waits for the process's storage work in flight (the SQLite backend's
// fork gate) before it takes the locks of its own; a layer whose lock that
// work may take on its way (the log bridge's channel: a thread inside SQLite
// may log) adds its hooks here, so that they run after the drain, never before
// it. The callers never name a backend.
//
// Thread-safety: safe from any thread; the hooks run on the forking thread,
// `child` with no other thread in the process.
#pragma once

namespace orvane::storage {

struct ForkHooks {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

void add_fork_hooks(ForkHooks hooks);

}  // namespace orvane::storage
