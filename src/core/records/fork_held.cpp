// Mutexes that a fork holds across it; see fork_held.hpp.
#include "core/records/fork_held.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/runtime/thread_annotations.hpp"

namespace orvane {

namespace {

struct ForkHeldList {
  runtime::Mutex mutex;
  // State below is protected by mutex.
  std::vector<ForkHeld*> members GUARDED_BY(mutex);
};

// Leaked on purpose: a ForkHeld may go during the process's exit.
ForkHeldList& fork_held_list() {
  static ForkHeldList* h = new ForkHeldList;
  return *h;
}

}  // namespace

// The lock of the list and every member's spans the fork: taken by the
// prepare handler, let go on either side. Which members are held is a list
// the analysis cannot follow.
struct ForkHeldHandlers {
  ForkHeldHandlers() {
    (void)fork_held_list();
    if (pthread_atfork(&prepare, &in_parent, &in_child) != 0) std::abort();
  }
  static void prepare() NO_THREAD_SAFETY_ANALYSIS {
    ForkHeldList& h = fork_held_list();
    h.mutex.lock();
    for (ForkHeld* m : h.members) m->mutex_.lock();
  }
  static void in_parent() NO_THREAD_SAFETY_ANALYSIS {
    ForkHeldList& h = fork_held_list();
    for (ForkHeld* m : h.members) m->mutex_.unlock();
    h.mutex.unlock();
  }
  static void in_child() NO_THREAD_SAFETY_ANALYSIS {
    ForkHeldList& h = fork_held_list();
    for (ForkHeld* m : h.members) {
      if (m->in_child_) m->in_child_();
      m->mutex_.unlock();
    }
    h.mutex.unlock();
  }
};

namespace {

// Registered while the library loads, before any thread can fork, and so
// before the storage backends' fork gate (see fork_held.hpp).
const ForkHeldHandlers g_fork_held_handlers;

}  // namespace

ForkHeld::ForkHeld(runtime::Mutex& mutex, std::function<void()> in_child)
    : mutex_(mutex), in_child_(std::move(in_child)) {
  ForkHeldList& h = fork_held_list();
  runtime::MutexLock lock(h.mutex);
  h.members.push_back(this);
}

ForkHeld::~ForkHeld() {
  ForkHeldList& h = fork_held_list();
  runtime::MutexLock lock(h.mutex);
  std::erase(h.members, this);
}

}  // namespace orvane
