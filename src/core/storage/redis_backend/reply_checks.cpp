#include "core/storage/redis_backend/reply_checks.hpp"

namespace orvane::storage::redis_backend {

CoreError reply_error(std::string text) {
  auto word_is = [&](std::string_view word) {
    return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
  };
  DbErrorKind kind = DbErrorKind::Other;
  if (word_is("LOADING") || word_is("BUSY") || word_is("MASTERDOWN") || word_is("TRYAGAIN") || word_is("CLUSTERDOWN")) {
    kind = DbErrorKind::Busy;
  } else if (word_is("OOM")) {
    kind = DbErrorKind::Unavailable;
  }
  return CoreError::redis(std::move(text), kind);
}

Status first_error(const std::vector<Reply>& replies) {
  for (const Reply& r : replies)
    if (r.is_error()) return fail(redis_backend::reply_error(r.text));
  return {};
}

Result<int64_t> integer_reply(const Reply& reply) {
  if (reply.is_error()) return fail(redis_backend::reply_error(reply.text));
  if (auto v = reply.as_integer()) return *v;
  return fail(CoreError::redis("unexpected reply: expected an integer"));
}

Result<std::optional<std::string>> text_reply(const Reply& reply) {
  if (reply.is_error()) return fail(redis_backend::reply_error(reply.text));
  if (reply.is_nil()) return std::optional<std::string>();
  if (auto t = reply.as_text()) return std::optional<std::string>(std::string(*t));
  return fail(CoreError::redis("unexpected reply: expected a text"));
}

Result<std::vector<std::string>> texts_reply(const Reply& reply) {
  if (reply.is_error()) return fail(redis_backend::reply_error(reply.text));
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

}  // namespace orvane::storage::redis_backend
