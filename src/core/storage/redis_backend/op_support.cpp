#include "core/storage/redis_backend/op_support.hpp"

#include "core/log/log.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/stored_text.hpp"

namespace orvane::storage::redis_backend {

Status refuse_nul(std::initializer_list<std::optional<std::string_view>> texts) {
  for (const std::optional<std::string_view>& t : texts)
    if (t && holds_nul(*t)) return fail(nul_text_error(*t));
  return {};
}

Status first_error(const std::vector<Reply>& replies) {
  for (const Reply& r : replies)
    if (r.is_error()) return fail(CoreError::redis(r.text));
  return {};
}

Result<int64_t> integer_reply(const Reply& reply) {
  if (reply.is_error()) return fail(CoreError::redis(reply.text));
  if (auto v = reply.as_integer()) return *v;
  return fail(CoreError::redis("unexpected reply: expected an integer"));
}

Result<std::optional<std::string>> text_reply(const Reply& reply) {
  if (reply.is_error()) return fail(CoreError::redis(reply.text));
  if (reply.is_nil()) return std::optional<std::string>();
  if (auto t = reply.as_text()) return std::optional<std::string>(std::string(*t));
  return fail(CoreError::redis("unexpected reply: expected a text"));
}

Result<std::vector<std::string>> texts_reply(const Reply& reply) {
  if (reply.is_error()) return fail(CoreError::redis(reply.text));
  if (reply.is_nil()) return std::vector<std::string>{};
  if (reply.kind != Reply::Kind::Array) return fail(CoreError::redis("unexpected reply: expected an array"));
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) {
    auto t = e.as_text();
    if (!t) return fail(CoreError::redis("unexpected reply: expected an array of texts"));
    out.emplace_back(*t);
  }
  return out;
}

CoreError unwatch_after(Connection& conn, CoreError first) {
  auto unwatched = conn.command({"UNWATCH"});
  if (!unwatched)
    ORVANE_LOG_DEBUG(kLogTarget, "redis UNWATCH after a failed transaction: {}", unwatched.error().detail());
  return first;
}

}  // namespace orvane::storage::redis_backend
