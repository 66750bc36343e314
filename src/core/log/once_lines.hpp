// Lines written the first time only, for refusals that are the same every
// time they are asked.
//
// A backend that does not carry an operation yet refuses it on every
// maintenance tick in the same words; written each time, an idle worker logs
// a handful of lines every few seconds that say nothing new. The owner keys
// each line by its text: the first admit of a key is written, every later
// one of the same key is not.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::log {

class OnceLines {
 public:
  // True the first time `key` is admitted to this set, false after.
  bool first(std::string_view key);

 private:
  runtime::Mutex mutex_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mutex_);
};

}  // namespace orvane::log
