// Forks of a process whose threads use SQLite.
//
// A child of fork() has only the thread that forked. SQLite's unix VFS keeps
// one record per open database file for the whole process (the inode record:
// its mutex, the POSIX locks the process holds, the shared-memory node of the
// write-ahead log with its mutex and its connections' lock masks), and every
// connection to that file, in the child too, goes through it. A child forked
// while another thread was inside SQLite inherits those mutexes locked for
// good (its first read of the log waits for ever), and even with them free
// it inherits the parent's lock counts: its own connections would take no
// POSIX lock of their own, believing the process has them, and would meet the
// parent's write lock in the in-process masks ("database is locked").
//
// So the work of this process on SQLite runs in stretches (Work: a checkout
// of a pooled connection, an open or close of one, a checkpoint of the
// checkpointer's thread), and a fork waits until no stretch is under way and
// starts none meanwhile. Every inherited connection is then idle, outside any
// transaction, and no thread of ours holds a mutex of SQLite's or of our
// pools. The child then closes every connection it inherited (closing an idle
// connection drops only the child's POSIX locks, which it has none of, and
// checkpoints nothing while the parent keeps the file open), and the unix
// VFS forgets the file: the first connection the child opens starts a record
// of its own, taking its own locks. A pool the child inherited stays usable:
// it opens fresh connections as it is asked for them.
//
// The rule for a caller of fork(): a fork waits for this process's SQLite
// work in flight (milliseconds; up to SQLite's busy time-out of 5 s when
// another process holds the write lock) and, when that work does not drain
// within kDrainWait, forks anyway; the child then leaves every inherited
// connection alone (unclosed) and opens its own beside them, as a child did
// before this gate existed.
//
// Hooks: hold() before fork, release_in_parent() / release_in_child() after,
// registered with pthread_atfork by install(), so they run for every fork
// and after os.fork's Python hooks: those run Python code, which lets other
// threads take the interpreter lock, and a thread that calls into storage
// holding that lock must never find the gate closed then. A lock that a
// stretch may take on its way (the log bridge's channel) is taken by a hook
// of add_hooks, after the drain, never before it.
//
// Thread-safety: every function is safe from any thread; the hooks run on
// the forking thread.
#pragma once

#include <chrono>

namespace orvane::storage::sqlite::fork_gate {

inline constexpr std::chrono::seconds kDrainWait{10};

// A pool's part around a fork, called with no SQLite work under way.
class Tracked {
 public:
  // Before fork, in the parent: takes the pool's own mutexes.
  virtual void lock_for_fork() = 0;
  virtual void unlock_in_parent() = 0;
  // In the child, its only thread: closes the inherited connections when
  // `drained` (no SQLite work was under way at the fork; otherwise a thread
  // the child does not have may have left SQLite's own state half-changed,
  // and they are left alone), leaves behind what belongs to threads that do
  // not exist here, and lets the mutexes go.
  virtual void reset_in_child(bool drained) = 0;

 protected:
  ~Tracked() = default;
};

// A pool takes part in forks from track() until untrack().
void track(Tracked* pool);
void untrack(Tracked* pool);

// A stretch of SQLite work; a thread inside one enters nested ones at once.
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

// Run by the fork handlers: `prepare` after the drain, `parent` and `child`
// before the release (in the child, before the inherited connections close).
// Each runs on the forking thread; `child` with no other thread in the
// process, before the interpreter is told of the fork. Installs the hooks.
struct Hooks {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void add_hooks(Hooks hooks);

// Registers the hooks with pthread_atfork, once, and lets a fork take
// SQLite's own mutexes from then on. Called before a pool opens its first
// connection (and by add_hooks), which is after every handler registered
// while the library loaded: pthread runs prepare handlers last-registered
// first, so the drain runs before those take their locks.
void install();

}  // namespace orvane::storage::sqlite::fork_gate
