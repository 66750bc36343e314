// The scheduler's due wake-ups on Redis: a run time that a result put back
// and that is already due goes out on the queue's notify channel, so every
// scheduler of that queue polls at once, in this process or another.
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/wake_publish.hpp"

namespace orvane::storage {

void RedisStorage::notify_or_defer(const std::optional<std::string>& ns, const std::string& queue,
                                   int64_t run_at) const {
  redis_backend::publish_wake(*this, ns, queue, run_at);
}

}  // namespace orvane::storage
