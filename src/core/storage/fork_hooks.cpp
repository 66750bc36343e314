/*
 * Passes the three fork callbacks, in the same order, to the fork gate.
 */
#include "core/storage/fork_hooks.hpp"

#include "core/storage/sql_common/fork_gate.hpp"

namespace orvane::storage {

void add_fork_hooks(ForkHooks hooks) { sql_common::fork_gate::add_hooks({hooks.prepare, hooks.parent, hooks.child}); }

}  // namespace orvane::storage
