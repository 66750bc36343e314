// The fault seam's slot, shared by a pool of either SQL backend and its
// connections: the hook a test set, consulted with the text of every
// statement a connection runs. Empty in production. `Hook` is the backend's
// own hook type (what a fault is differs: an SQLite result code, a
// PostgreSQL error or a cut connection).
//
// Thread-safety: set() and check() are safe from any thread. A check holds
// its own reference to the hook it runs, so a test may set another meanwhile.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sql_common {

template <class Hook>
class FaultSlot {
 public:
  using Answer = std::invoke_result_t<const Hook&, std::string_view>;

  void set(Hook hook) {
    auto shared = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    runtime::MutexLock lock(mutex_);
    hook_ = std::move(shared);
  }

  // The hook's answer for `sql`; empty when no hook is set.
  Answer check(std::string_view sql) const {
    std::shared_ptr<const Hook> hook;
    {
      runtime::MutexLock lock(mutex_);
      hook = hook_;
    }
    if (!hook) return Answer();
    return (*hook)(sql);
  }

 private:
  mutable runtime::Mutex mutex_;
  std::shared_ptr<const Hook> hook_ GUARDED_BY(mutex_);
};

}  // namespace orvane::storage::sql_common
