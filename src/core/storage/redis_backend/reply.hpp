// One reply of the server, owned. It is the facade's RedisValue, so that a
// reply a Redis session hands to a layer above the backend is read with the
// same checks (reply_checks.hpp) as the backend's own.
#pragma once

#include "core/storage/redis_session.hpp"

namespace orvane::storage::redis_backend {

using Reply = RedisValue;

}  // namespace orvane::storage::redis_backend
