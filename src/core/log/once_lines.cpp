// OnceLines: see once_lines.hpp.
#include "core/log/once_lines.hpp"

#include "core/runtime/mutex.hpp"

namespace orvane::log {

bool OnceLines::first(std::string_view key) {
  runtime::MutexLock lock(mutex_);
  return seen_.emplace(key).second;
}

}  // namespace orvane::log
