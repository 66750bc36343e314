// Push dispatch, the writing side; see wake_publish.hpp.
#include "core/storage/redis_backend/wake_publish.hpp"

#include <strings.h>

#include "core/log/log.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

// Returned by reference so that the exchange in log_refusal acts on the stored flag itself.
std::atomic<bool>& RedisStorage::wake_refusal_logged() const { return shared_->wake_refusal_logged; }

}  // namespace orvane::storage

namespace orvane::storage::redis_backend {
namespace {

// The length test comes first: it keeps the seven-byte comparison inside the view, which need not
// end in a NUL, and rejects longer verbs that merely start with PUBLISH.
bool is_publish(std::string_view verb) { return verb.size() == 7 && ::strncasecmp(verb.data(), "PUBLISH", 7) == 0; }

void log_refusal(const RedisStorage& store, std::string_view error) {
  // exchange returns the previous value, so of several callers refused at once exactly one sees
  // false and warns.
  if (!store.wake_refusal_logged().exchange(true)) {
    ORVANE_LOG_WARN(kLogTarget,
                    "push-dispatch: enqueue wake PUBLISH refused ({}); jobs are still enqueued and dispatch on the "
                    "fallback poll. Grant the connection's ACL user PUBLISH on the notify channels to restore push "
                    "latency; further refusals log at debug",
                    error);
  } else {
    ORVANE_LOG_DEBUG(kLogTarget, "push-dispatch: enqueue wake PUBLISH refused: {}", error);
  }
}

}  // namespace

void pipe_publish_wake(const RedisStorage& store, Pipeline& pipe, const std::optional<std::string>& ns,
                       std::string_view queue, int64_t at) {
  pipe.add({"PUBLISH", notify_channel(store.prefix(), ns, queue), std::to_string(at)});
}

Status run_with_wake(const RedisStorage& store, Connection& conn, const Pipeline& pipe) {
  if (pipe.empty()) return {};
  auto replies = conn.run(pipe);
  ORVANE_TRY(replies);
  const std::vector<std::string>& verbs = pipe.verbs();
  std::optional<std::string> refused_wake;
  for (size_t i = 0; i < replies->size(); ++i) {
    const Reply& r = (*replies)[i];
    if (!r.is_error()) continue;
    // Replies pair with verbs by index; one beyond the recorded verbs cannot be shown to be a
    // PUBLISH and counts as a real failure. With replies SET ok, PUBLISH refused, ZADD refused,
    // the call returns the ZADD error and the PUBLISH refusal goes unlogged.
    if (i >= verbs.size() || !is_publish(verbs[i])) return std::unexpected(redis_backend::reply_error(r.text));
    // Only the first refusal is kept, so a pipeline with many refused wake-ups logs one line.
    if (!refused_wake) refused_wake = r.text;
  }
  if (refused_wake) log_refusal(store, *refused_wake);
  return {};
}

void publish_wake(const RedisStorage& store, const std::optional<std::string>& ns, std::string_view queue, int64_t at) {
  auto conn = store.pool().get();
  if (!conn) {
    ORVANE_LOG_WARN(kLogTarget, "push-dispatch: redis notify conn failed: {}", conn.error().message());
    return;
  }
  // Failures here bypass log_refusal and its flag, so each one logs a warning.
  auto sent = conn->command({"PUBLISH", notify_channel(store.prefix(), ns, queue), std::to_string(at)});
  if (!sent) ORVANE_LOG_WARN(kLogTarget, "push-dispatch: redis PUBLISH notify failed: {}", sent.error().message());
}

void send_wakes(const RedisStorage& store, Connection& conn, const Pipeline& wakes) {
  // Refused PUBLISHes already count as success in run_with_wake; what remains to warn about is a
  // failed connection or another refused command.
  if (auto sent = run_with_wake(store, conn, wakes); !sent) {
    ORVANE_LOG_WARN(kLogTarget, "push-dispatch: redis PUBLISH notify failed: {}", sent.error().message());
  }
}

}  // namespace orvane::storage::redis_backend
