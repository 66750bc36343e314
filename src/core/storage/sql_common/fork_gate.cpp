// Forks of a process whose threads use a SQL backend; see fork_gate.hpp.
#include "core/storage/sql_common/fork_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sql_common::fork_gate {
namespace {

// A stretch counts itself in `active` and then looks at `forkers`; a fork
// counts itself in `forkers` and then looks at `active` (both sequentially
// consistent): of a stretch and a fork that begin at once, one sees the
// other, so a fork never misses a stretch and a stretch that sees a fork
// steps back before it touches the store.
struct Gate {
  std::atomic<size_t> active{0};   // stretches under way, nested ones included
  std::atomic<size_t> forkers{0};  // threads draining for a fork: no new stretch starts
  // Held by the forking thread from the drain to the release; a stretch
  // takes it only to wait for a fork or to tell a draining one it ended.
  runtime::Mutex mutex;
  runtime::CondVar changed;
  // State below is protected by mutex.
  std::vector<Tracked*> tracked GUARDED_BY(mutex);
  std::vector<Hooks> hooks GUARDED_BY(mutex);
  // Set by the forking thread for the child: the drain ended in time.
  bool drained GUARDED_BY(mutex) = true;
};

// Leaked on purpose: pools and the fork hooks use it until the process ends.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

thread_local size_t t_depth = 0;  // stretches this thread has under way
thread_local size_t t_holds = 0;  // this thread's nested hold() calls

// One stretch less; a draining fork hears of it.
void leave_counted() {
  Gate& g = gate();
  g.active.fetch_sub(1);
  if (g.forkers.load() > 0) {
    runtime::MutexLock lock(g.mutex);
    g.changed.notify_all();
  }
}

void on_prepare() { hold(); }
void on_parent() { release_in_parent(); }
void on_child() { release_in_child(); }

void register_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pthread_atfork(&on_prepare, &on_parent, &on_child) != 0) std::abort();
  });
}

}  // namespace

void track(Tracked* pool) {
  Gate& g = gate();
  runtime::MutexLock lock(g.mutex);
  g.tracked.push_back(pool);
}

void untrack(Tracked* pool) {
  Gate& g = gate();
  runtime::MutexLock lock(g.mutex);
  std::erase(g.tracked, pool);
}

void enter() {
  Gate& g = gate();
  // A thread with a stretch under way goes on: the drain waits for it.
  if (t_depth > 0) {
    g.active.fetch_add(1);
    ++t_depth;
    return;
  }
  for (;;) {
    g.active.fetch_add(1);
    if (g.forkers.load() == 0) break;
    leave_counted();
    runtime::MutexLock lock(g.mutex);
    g.changed.wait(g.mutex, [&]() REQUIRES(g.mutex) { return g.forkers.load() == 0; });
  }
  ++t_depth;
}

void leave() {
  if (t_depth > 0) --t_depth;
  leave_counted();
}

namespace {

// The outermost hold and its release. The gate's mutex is held across the
// fork: taken by the prepare, let go on each side.
void hold_gate(Gate& g) ACQUIRE(g.mutex) {
  g.mutex.lock();
  g.forkers.fetch_add(1);
  // The forking thread's own stretches (a fork from inside one) cannot end
  // before it forks: they go with it.
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  g.drained = g.changed.wait_until(g.mutex, deadline, [&]() REQUIRES(g.mutex) { return g.active.load() <= t_depth; });
  for (Tracked* pool : g.tracked) pool->lock_for_fork();
  for (const Hooks& h : g.hooks) h.prepare();
}

void release_gate_in_parent(Gate& g) RELEASE(g.mutex) {
  for (auto it = g.hooks.rbegin(); it != g.hooks.rend(); ++it) it->parent();
  for (Tracked* pool : g.tracked) pool->unlock_in_parent();
  g.forkers.fetch_sub(1);
  g.mutex.unlock();
  g.changed.notify_all();
}

void release_gate_in_child(Gate& g) RELEASE(g.mutex) {
  for (auto it = g.hooks.rbegin(); it != g.hooks.rend(); ++it) it->child();
  // The threads that waited here, or had stretches under way, are the
  // parent's: the condition variable's record of them is dropped with it.
  new (&g.changed) runtime::CondVar();
  g.active.store(t_depth);
  g.forkers.store(0);
  const std::vector<Tracked*> pools = g.tracked;
  const bool drained = g.drained;
  g.mutex.unlock();
  // Closing a connection is a stretch of its own, which now starts at once.
  for (Tracked* pool : pools) pool->reset_in_child(drained);
}

}  // namespace

// Only the outermost of nested holds takes the gate's mutex, and only the
// matching release lets it go: a count the analysis cannot follow, so these
// three leave the checking to the annotated functions they call.
void hold() NO_THREAD_SAFETY_ANALYSIS {
  if (t_holds++ > 0) return;
  hold_gate(gate());
}

void release_in_parent() NO_THREAD_SAFETY_ANALYSIS {
  if (t_holds == 0 || --t_holds > 0) return;
  release_gate_in_parent(gate());
}

void release_in_child() NO_THREAD_SAFETY_ANALYSIS {
  if (t_holds == 0 || --t_holds > 0) return;
  release_gate_in_child(gate());
}

void add_hooks(Hooks hooks, bool first) {
  register_handlers();
  Gate& g = gate();
  runtime::MutexLock lock(g.mutex);
  g.hooks.insert(first ? g.hooks.begin() : g.hooks.end(), hooks);
}

void install() { register_handlers(); }

}  // namespace orvane::storage::sql_common::fork_gate
