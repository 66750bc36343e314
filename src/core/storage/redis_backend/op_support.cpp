/*
 * Checks texts for NUL bytes before an operation uses them, and clears a connection's watches
 * after a failed transaction.
 */
#include "core/storage/redis_backend/op_support.hpp"

#include "core/log/log.hpp"
#include "core/records/stored_text.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {

// Absent texts pass; the first one holding a NUL decides the error.
Status refuse_nul(std::initializer_list<std::optional<std::string_view>> texts) {
  for (const std::optional<std::string_view>& t : texts)
    if (t && holds_nul(*t)) return fail(nul_text_error(*t));
  return {};
}

CoreError unwatch_after(Connection& conn, CoreError first) {
  // Watches belong to the connection: left in place, they could abort a later, unrelated
  // transaction on it.
  auto unwatched = conn.command({"UNWATCH"});
  // A failing UNWATCH is only logged, so that it does not hide the error that led here.
  if (!unwatched)
    ORVANE_LOG_DEBUG(kLogTarget, "redis UNWATCH after a failed transaction: {}", unwatched.error().detail());
  return first;
}

}  // namespace orvane::storage::redis_backend
