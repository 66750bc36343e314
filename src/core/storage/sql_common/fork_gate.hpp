// Forks of a process whose threads use a SQL backend.
//
// A child of fork() has only the thread that forked. What the parent's other
// threads held at that moment stays held in the child for good: the mutexes
// of our pools and statement caches, and those of the libraries below them.
// SQLite keeps one record per open database file for the whole process (its
// mutex, the POSIX locks the process holds, the write-ahead log's shared
// memory node and its lock masks), so a child forked while a thread was inside
// SQLite waits for ever on its first read of the log, or inherits the
// parent's lock counts and meets the parent's write lock in the in-process
// masks ("database is locked"). libpq asks the credentials library for a
// ticket on every TCP connect, and that library guards its list of
// mechanisms with one mutex for the whole process.
//
// So the work of this process on a SQL store runs in stretches (Work: a
// checkout of a pooled connection, an open or close of one, a step of a
// connect, a checkpoint of SQLite's checkpointer thread), and a fork waits
// until no stretch is under way and starts none meanwhile. Every inherited
// connection is then idle, outside any transaction, and no thread of ours
// holds a mutex of a pool, a cache or a library under them. The pools then
// do what their backend needs in the child (pool.hpp of each): SQLite's
// closes the connections it inherited, so that the unix VFS forgets the
// file and the child's first connection takes locks of its own;
// PostgreSQL's leaves them unclosed (their sockets are the parent's
// sessions) and opens its own.
//
// The rule for a caller of fork(): a fork waits for this process's SQL work
// in flight (milliseconds; up to SQLite's busy time-out of 5 s when another
// process holds the write lock, or a statement's time on a server) and, when
// that work does not drain within kDrainWait, forks anyway; the child then
// leaves every inherited connection alone (unclosed) and opens its own
// beside them, as a child did before this gate existed.
//
// Hooks: hold() before fork, release_in_parent() / release_in_child() after,
// registered with pthread_atfork by install(), so they run for every fork
// and after os.fork's Python hooks: those run Python code, which lets other
// threads take the interpreter lock, and a thread that calls into storage
// holding that lock must never find the gate closed then. A lock that a
// stretch may take on its way (SQLite's own mutexes, the log bridge's
// channel) is taken by a hook of add_hooks, after the drain, never before it.
//
// Thread-safety: every function is safe from any thread; the hooks run on
// the forking thread.
#pragma once

#include <chrono>

namespace orvane::storage::sql_common::fork_gate {

inline constexpr std::chrono::seconds kDrainWait{10};

// A pool's part around a fork, called with no SQL work under way.
class Tracked {
 public:
  // Before fork, in the parent: takes the pool's own mutexes.
  virtual void lock_for_fork() = 0;
  virtual void unlock_in_parent() = 0;
  // In the child, its only thread: `drained` when no SQL work was under way
  // at the fork (otherwise a thread the child does not have may have left a
  // library's state half-changed); leaves behind what belongs to threads
  // that do not exist here, and lets the mutexes go.
  virtual void reset_in_child(bool drained) = 0;

 protected:
  ~Tracked() = default;
};

// A pool takes part in forks from track() until untrack().
void track(Tracked* pool);
void untrack(Tracked* pool);

// A stretch of SQL work; a thread inside one enters nested ones at once.
void enter();
void leave();

class Work {
 public:
  Work() { enter(); }
  ~Work() { leave(); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
};

void hold();
void release_in_parent();
void release_in_child();

// Run by the fork handlers: `prepare` after the drain and the pools' locks,
// in the order added; `parent` and `child` in the reverse order, before the
// release (in the child, before the inherited connections close). Each runs
// on the forking thread; `child` with no other thread in the process, before
// the interpreter is told of the fork. Installs the hooks.
struct Hooks {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
// A backend's hooks for the mutexes of the library under it come `first`:
// a layer above (the log bridge) may be called by a thread holding them,
// never the other way round.
void add_hooks(Hooks hooks, bool first = false);

// Registers the hooks with pthread_atfork, once. Called before a pool opens
// its first connection (and by add_hooks), which is after every handler
// registered while the library loaded: pthread runs prepare handlers
// last-registered first, so the drain runs before those take their locks.
void install();

}  // namespace orvane::storage::sql_common::fork_gate
