/*
 * Sends packed commands to a Redis server over one hiredis context and turns the replies into
 * owned values or errors. Both command overloads go through run; run, run_transaction and eval
 * first consult the pool for an injected fault, then queue bytes with write_packed and collect
 * answers with read_reply. Queueing does no socket I/O: the bytes leave inside the first
 * read_reply. For that reason the number of replies read has to match the number of commands
 * queued, or a later caller would receive an earlier caller's answer. A failure in either helper
 * sets broken_, which the destructor passes to the pool along with the client.
 */
#include "core/storage/redis_backend/connection.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/sigpipe_guard.hpp"

namespace orvane::storage::redis_backend {
namespace {

// Deep copy, recursing into arrays, so the result stays valid after read_reply frees the hiredis
// object.
Reply copy_reply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      // The explicit length keeps values with embedded zero bytes whole.
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copy_reply(r->element[i]));
      break;
    // Nil lands here, and so does a reply type without a case above; run_transaction relies on
    // this to recognise an EXEC that was called off.
    default:
      out.kind = Reply::Kind::Nil;
  }
  return out;
}

// A connection-level failure: the address first, so that a caller holding
// several stores knows which server failed. A read or write that ran into the
// socket's time limit reports as such (the client says "Resource temporarily
// unavailable").
CoreError connection_failure(const Client& client) {
  const redisContext* c = client.context.get();
  std::string text = c->errstr;
  if (c->err == REDIS_ERR_IO && text.empty()) text = "I/O error";
  if (c->err == REDIS_ERR_IO && (text == "Resource temporarily unavailable" || text == "Connection timed out")) {
    text = fmt::format("command timed out after {} ms", client.command_timeout.count());
  }
  return CoreError::redis(fmt::format("{}: {}", client.address, text), DbErrorKind::Unavailable);
}

}  // namespace

void Client::Free::operator()(redisContext* c) const { redisFree(c); }

// A null context counts as closed, which covers a moved-from client.
bool Client::closed() const { return !context || context->err != 0; }

Connection::Connection(std::shared_ptr<Pool> pool, Client client, int pid)
    : pool_(std::move(pool)), client_(std::move(client)), pid_(pid) {}

// Moving empties other's context, so its destructor returns at once and the client is given back
// only once.
Connection::Connection(Connection&& other) noexcept
    : pool_(std::move(other.pool_)),
      client_(std::move(other.client_)),
      pid_(other.pid_),
      broken_(other.broken_),
      sent_unanswered_(other.sent_unanswered_) {}

Connection::~Connection() {
  if (!client_.context) return;
  if (pool_ && pid_ == static_cast<int>(::getpid())) pool_->give_back(std::move(client_), broken_);
  // Otherwise the client closes here: taken past the pool, or in the parent
  // of this forked process, whose socket it shares.
}

// Without a pool there is nothing to consult and the call succeeds.
Status Connection::consult_fault(std::string_view what) {
  if (!pool_) return {};
  if (auto fault = pool_->fault_for(what)) return std::unexpected(std::move(*fault));
  return {};
}

Status Connection::write_packed(const std::string& packed) {
  redisContext* c = client_.context.get();
  // hiredis keeps err set after a failure, so a context that failed earlier is refused here before
  // more bytes are queued on it.
  if (c->err) {
    broken_ = true;
    return std::unexpected(connection_failure(client_));
  }
  if (redisAppendFormattedCommand(c, packed.data(), packed.size()) != REDIS_OK) {
    broken_ = true;
    return std::unexpected(connection_failure(client_));
  }
  return {};
}

Result<Reply> Connection::read_reply() {
  redisContext* c = client_.context.get();
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    broken_ = true;
    // The client flushes its output buffer before it reads: what is left in
    // it never reached the server.
    sent_unanswered_ = c->obuf == nullptr || sdslen(c->obuf) == 0;
    CoreError e = connection_failure(client_);
    if (sent_unanswered_) e.mark_unanswered();
    return std::unexpected(std::move(e));
  }
  Reply out = copy_reply(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return out;
}

Result<Reply> Connection::command(std::initializer_list<std::string_view> words) {
  Pipeline p;
  p.add(words);
  auto replies = run(p);
  ORVANE_TRY(replies);
  // One command was packed, so a successful run holds exactly one reply and front() is valid.
  Reply r = std::move(replies->front());
  // An error reply leaves broken_ unset: the server answered, and the connection is still usable.
  if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  return r;
}

Result<Reply> Connection::command(const std::vector<std::string>& words) {
  Pipeline p;
  p.add(words);
  auto replies = run(p);
  ORVANE_TRY(replies);
  Reply r = std::move(replies->front());
  if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  return r;
}

Result<std::vector<Reply>> Connection::run(const Pipeline& pipeline) {
  // The verbs are all checked before anything is queued, so a fault leaves the connection
  // untouched and in step.
  for (const std::string& verb : pipeline.verbs()) {
    auto fault = consult_fault(verb);
    ORVANE_TRY(fault);
  }
  // Has to outlive the read loop, since the socket write happens in the first read_reply.
  const SigpipeGuard no_sigpipe;
  auto written = write_packed(pipeline.packed());
  ORVANE_TRY(written);
  std::vector<Reply> replies;
  replies.reserve(pipeline.size());
  // Every reply is read even after an error reply, so the connection stays
  // in step with the server.
  for (size_t i = 0; i < pipeline.size(); ++i) {
    auto r = read_reply();
    // A failure at the third of five replies discards the two already read; the caller gets only
    // the error.
    ORVANE_TRY(r);
    replies.push_back(std::move(*r));
  }
  return replies;
}

Result<std::optional<std::vector<Reply>>> Connection::run_transaction(const Pipeline& pipeline) {
  for (const std::string& verb : pipeline.verbs()) {
    auto fault = consult_fault(verb);
    ORVANE_TRY(fault);
  }
  Pipeline multi;
  multi.add({"MULTI"});
  Pipeline exec;
  exec.add({"EXEC"});
  const SigpipeGuard no_sigpipe;
  auto written = write_packed(multi.packed() + pipeline.packed() + exec.packed());
  ORVANE_TRY(written);
  std::optional<CoreError> refused;
  // MULTI's OK, one QUEUED (or error) per command, then EXEC's reply.
  for (size_t i = 0; i < pipeline.size() + 1; ++i) {
    auto r = read_reply();
    ORVANE_TRY(r);
    // Only the first refusal is kept. Reading goes on so that EXEC's reply is consumed too.
    if (r->is_error() && !refused) refused = redis_backend::reply_error(r->text);
  }
  auto result = read_reply();
  ORVANE_TRY(result);
  // Tested before EXEC's own reply, because after a refusal the server answers EXEC with a general
  // abort error that doesn't name the cause.
  if (refused) return std::unexpected(std::move(*refused));
  if (result->is_nil()) return std::optional<std::vector<Reply>>{};
  if (result->is_error()) return std::unexpected(redis_backend::reply_error(result->text));
  // A command that failed while EXEC ran stays in the list as an element of kind Error. An empty
  // pipeline gives an empty list, which differs from the empty optional above.
  return std::optional<std::vector<Reply>>(std::move(result->elements));
}

Result<Reply> Connection::eval(const Script& script, std::span<const std::string> keys,
                               std::span<const std::string> args) {
  auto fault = consult_fault("EVALSHA " + script.digest());
  ORVANE_TRY(fault);
  // Kept outside the lambda because the word list holds only views, and this text has to live
  // until the words are packed.
  const std::string nkeys = std::to_string(keys.size());
  auto words_with = [&](std::string_view verb, std::string_view body) {
    std::vector<std::string_view> words;
    // Verb, body and key count make the 3; two keys and one argument give six words, with the
    // count "2" telling the server where the keys end.
    words.reserve(3 + keys.size() + args.size());
    words.push_back(verb);
    words.push_back(body);
    words.push_back(nkeys);
    for (const std::string& k : keys) words.push_back(k);
    for (const std::string& a : args) words.push_back(a);
    return words;
  };
  Pipeline by_digest;
  by_digest.add(words_with("EVALSHA", script.digest()));
  const SigpipeGuard no_sigpipe;
  auto written = write_packed(by_digest.packed());
  ORVANE_TRY(written);
  auto r = read_reply();
  ORVANE_TRY(r);
  // NOSCRIPT means the server ran nothing, so sending the full source can't run the script twice.
  // Other errors fall through to the check below, as does an error from the second attempt.
  if (r->is_error() && r->text.starts_with("NOSCRIPT")) {
    Pipeline whole;
    whole.add(words_with("EVAL", script.source()));
    auto again = write_packed(whole.packed());
    ORVANE_TRY(again);
    r = read_reply();
    ORVANE_TRY(r);
  }
  if (r->is_error()) return std::unexpected(redis_backend::reply_error(r->text));
  return std::move(*r);
}

}  // namespace orvane::storage::redis_backend
