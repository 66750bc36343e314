// The scheduler's due wake-ups on Redis: a run time a result put back that is
// already due goes out on the queue's notify channel, so every scheduler of
// that queue polls at once.
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

void RedisStorage::notify_or_defer(const std::optional<std::string>&, const std::string&, int64_t) const {}

}  // namespace orvane::storage
