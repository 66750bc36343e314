// The Redis streams sink over hiredis. See redis_streams_sink.hpp.
//
// Failures are classified by the rules of a Redis client's retry policy: a
// connection that broke, timed out or could not be made may work later
// (Retry, "redis unavailable: <kind>"); an error reply about the command or
// the data never will (Reject, "redis refused the batch: <kind>"). Only the
// kind's short description goes into the message, never the server's text.
#include "core/events/redis_streams_sink.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <cerrno>
#include <charconv>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"

namespace orvane::events {
namespace {

// Writes batches of job events to a Redis stream through a pipeline and turns whatever goes wrong
// into a retry or a reject. A delivery takes the connection out of the sink, opens and prepares a
// new one if there was none, queues one command per event and then reads one reply per command.
// Broken connections and error replies are classified by separate functions, but both end as the
// same small failure value, which is worded in one place. The connection goes back into the sink
// only once every reply was good.
struct Failure {
  bool retry;
  std::string kind;
};

DeliveryOutcome outcome_of(const Failure& f) {
  if (f.retry) return DeliveryOutcome::retry("redis unavailable: " + f.kind);
  return DeliveryOutcome::reject("redis refused the batch: " + f.kind);
}

// A failure of the connection itself (c->err), with the errno seen when the
// failing call returned.
Failure context_failure(const redisContext* c, int saved_errno) {
  switch (c->err) {
    // The errno decides here: a refused connection (ECONNREFUSED) is retried, while a Unix socket
    // the process may not open (EACCES) is rejected, since trying again would meet the same
    // permissions.
    case REDIS_ERR_IO:
      if (saved_errno == EACCES || saved_errno == EPERM || saved_errno == ENOTSUP || saved_errno == EOPNOTSUPP)
        return {false, "I/O error"};
      return {true, "I/O error"};
    case REDIS_ERR_EOF:
      return {true, "I/O error"};
    case REDIS_ERR_PROTOCOL:
      return {true, "parse error"};
    case REDIS_ERR_OOM:
      return {false, "client error"};
    default:
      // Name resolution and socket set-up failures come as "other".
      return {true, "I/O error"};
  }
}

// An error reply, by its leading code.
Failure reply_failure(std::string_view text) {
  // With no space in the text, find gives npos and the whole text is the code. "MOVED 3999
  // host:6379" gives "MOVED", which the table marks for retry.
  const std::string_view code = text.substr(0, text.find(' '));
  struct Row {
    std::string_view code, kind;
    bool retry;
  };
  static constexpr Row kRows[] = {
      {"LOADING", "busy loading", true},
      {"TRYAGAIN", "try again", true},
      {"CLUSTERDOWN", "cluster down", true},
      {"MASTERDOWN", "master down", true},
      {"READONLY", "read-only", true},
      {"MOVED", "key moved", true},
      {"ASK", "key moved (ask)", true},
      {"NOAUTH", "authentication failed", true},
      {"WRONGPASS", "authentication failed", true},
      {"ERR", "response error", false},
      {"EXECABORT", "script execution aborted", false},
      {"NOSCRIPT", "no script", false},
      {"CROSSSLOT", "cross-slot", false},
      {"NOTBUSY", "not busy", false},
  };
  for (const auto& r : kRows)
    if (r.code == code) return {r.retry, std::string(r.kind)};
  // An unlisted code is rejected and serves as its own kind, so "WRONGTYPE Operation against a
  // key" reports just "WRONGTYPE".
  return {false, std::string(code.empty() ? "response error" : code)};
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

timeval to_timeval(std::chrono::seconds s) { return timeval{static_cast<time_t>(s.count()), 0}; }

// Runs one command and reads its reply; an error reply is a failure.
std::optional<Failure> command(redisContext* c, std::initializer_list<std::string_view> args) {
  // The two arrays only borrow the bytes in args. Lengths are passed beside the pointers because a
  // string_view need not end in a null byte and a value may contain one.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Cleared first, so that a value left by an earlier call can't steer the errno test in
  // context_failure.
  errno = 0;
  Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  // hiredis returns no reply object when the connection failed; the reason is then in the context,
  // not in a reply.
  if (!r) return context_failure(c, errno);
  if (r->type == REDIS_REPLY_ERROR) return reply_failure(std::string_view(r->str, r->len));
  return std::nullopt;
}

}  // namespace

void RedisStreamsSink::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

RedisStreamsSink::RedisStreamsSink(RedisConnectionInfo info, std::string stream, std::string source, uint64_t max_len,
                                   bool include_payload)
    : info_(std::move(info)),
      stream_(std::move(stream)),
      source_(std::move(source)),
      max_len_(max_len),
      include_payload_(include_payload) {}

RedisStreamsSink::~RedisStreamsSink() = default;

DeliveryOutcome RedisStreamsSink::deliver(const Batch& batch) {
  // Taken out: any failure below leaves the sink without a connection.
  auto conn = std::move(connection_);
  if (!conn) {
    errno = 0;
    redisContext* c = info_.unix_socket ? redisConnectUnixWithTimeout(info_.host.c_str(), to_timeval(kTimeout))
                                        : redisConnectWithTimeout(info_.host.c_str(), info_.port, to_timeval(kTimeout));
    // Saved at once, before later calls can overwrite it.
    const int saved = errno;
    if (c == nullptr) return outcome_of({false, "client error"});
    // Owned before err is checked, because hiredis also hands back a context for a failed connect
    // and that one must be freed too.
    conn.reset(c);
    if (c->err) return outcome_of(context_failure(c, saved));
    if (redisSetTimeout(c, to_timeval(kTimeout)) != REDIS_OK) return outcome_of(context_failure(c, errno));
    if (info_.password) {
      std::optional<Failure> f = info_.username ? command(c, {"AUTH", *info_.username, *info_.password})
                                                : command(c, {"AUTH", *info_.password});
      if (f) {
        // With c->err at zero the server answered and refused the login. That is always a retry,
        // even for a code such as ERR that reply_failure would reject; a broken connection keeps
        // its own classification.
        if (c->err == 0) f = Failure{true, "authentication failed"};
        return outcome_of(*f);
      }
    }
    // A new Redis connection starts in database 0, so only another number needs a SELECT.
    if (info_.db != 0) {
      const std::string db = std::to_string(info_.db);
      if (auto f = command(c, {"SELECT", db})) return outcome_of(*f);
    }
  }
  redisContext* c = conn.get();
  const std::string max_len = std::to_string(max_len_);
  for (const auto& e : batch) {
    json::Value doc = event::to_cloudevent(*e, source_, include_payload_);
    const std::string id = event::event_id(*e);
    const std::string type(doc.get_string("type").value_or(""));
    const std::string time(doc.get_string("time").value_or(""));
    const std::string body = doc.dump();
    const std::string_view ns = e->namespace_ ? std::string_view(*e->namespace_) : std::string_view("default");
    // The views point into the strings declared above in this iteration. hiredis formats them into
    // its own output buffer during the append, so they may go when the iteration ends.
    const std::string_view args[] = {"XADD",  stream_,  "MAXLEN", "~",          max_len, "*",  "id",        id,
                                     "type",  type,     "source", source_,      "time",  time, "namespace", ns,
                                     "queue", e->queue, "task",   e->task_name, "event", body};
    const char* argv[std::size(args)];
    size_t lens[std::size(args)];
    for (size_t i = 0; i < std::size(args); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    // This only queues the command; nothing is sent until the first redisGetReply below flushes
    // the buffer.
    if (redisAppendCommandArgv(c, static_cast<int>(std::size(args)), argv, lens) != REDIS_OK)
      return outcome_of({false, "client error"});
  }
  // The pipeline is no transaction: if the second of three commands is refused, the first and
  // third entries may still be in the stream. Reading goes on after an error reply, and the first
  // one decides the outcome.
  std::optional<Failure> first;
  for (size_t i = 0; i < batch.size(); ++i) {
    void* raw = nullptr;
    errno = 0;
    // If the connection breaks midway, an error reply already seen takes precedence over the
    // connection failure.
    if (redisGetReply(c, &raw) != REDIS_OK) return outcome_of(first.value_or(context_failure(c, errno)));
    Reply r(static_cast<redisReply*>(raw));
    if (r->type == REDIS_REPLY_ERROR && !first) first = reply_failure(std::string_view(r->str, r->len));
  }
  if (first) return outcome_of(*first);
  // Every queued command has had its reply by now, so the next batch can't read a leftover one.
  connection_ = std::move(conn);
  return DeliveryOutcome::delivered();
}

std::expected<std::unique_ptr<RedisStreamsSink>, EventsConfigError> redis_streams_client(const RedisSinkConfig& config,
                                                                                         std::string_view source) {
  auto url = read_env_nonblank("url_env", config.url_env);
  if (!url) return std::unexpected(EventsConfigError::sink_setup(config.name, url.error()));
  auto info = parse_redis_url(*url);
  if (!info)
    return std::unexpected(
        EventsConfigError::sink_setup(config.name, fmt::format("url is not a usable redis:// URL ({})", info.error())));
  return std::make_unique<RedisStreamsSink>(std::move(*info), config.stream, std::string(source), config.max_len,
                                            config.include_payload);
}

}  // namespace orvane::events
