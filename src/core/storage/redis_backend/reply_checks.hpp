// The checks of a reply that every operation makes before it reads one: an
// error reply, or a reply of another kind than the command answers, is
// CoreError::Redis. They read replies only, so the workflow store's Redis
// source uses them on what its session hands back.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/reply.hpp"

namespace orvane::storage::redis_backend {

// An error reply of the server as a CoreError::Redis with its text. A server
// still loading its data set, busy with a script or without its primary is
// contention (DbErrorKind::Busy), one out of memory is full
// (DbErrorKind::Unavailable): the same command may succeed later. Every
// other reply refuses the command itself.
CoreError reply_error(std::string text);

// The first error reply of a pipeline as CoreError::Redis.
Status first_error(const std::vector<Reply>& replies);
// An integer reply (or a text holding one); anything else is CoreError::Redis.
Result<int64_t> integer_reply(const Reply& reply);
// A bulk text, none for nil; an error reply or another kind is CoreError::Redis.
Result<std::optional<std::string>> text_reply(const Reply& reply);
// The member texts of an array reply (SMEMBERS, ZRANGE, SCAN's second part).
Result<std::vector<std::string>> texts_reply(const Reply& reply);

}  // namespace orvane::storage::redis_backend
