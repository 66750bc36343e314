// Optimistic read-modify-write; see watched_write.hpp.
#include "core/storage/redis_backend/watched_write.hpp"

#include <fmt/format.h>

namespace orvane::storage::redis_backend {
namespace {

// A pooled connection goes back with no WATCH left on it, or the next
// transaction of whoever takes it could be discarded for our keys.
void unwatch(Connection& conn) {
  if (!conn.broken()) (void)conn.command({"UNWATCH"});
}

}  // namespace

Result<std::optional<std::vector<Reply>>> watched_write(Connection& conn, const std::vector<std::string>& watched,
                                                        const WatchedPlan& plan, std::string_view what) {
  std::vector<std::string> watch;
  watch.reserve(watched.size() + 1);
  watch.push_back("WATCH");
  watch.insert(watch.end(), watched.begin(), watched.end());
  for (int round = 0; round < kWatchRounds; ++round) {
    if (watched.size() > 0) {
      auto w = conn.command(watch);
      ORVANE_TRY(w);
    }
    auto writes = plan(conn);
    if (!writes || !*writes) {
      unwatch(conn);
      if (!writes) return std::unexpected(std::move(writes.error()));
      return std::optional<std::vector<Reply>>{};
    }
    auto done = conn.run_transaction(**writes);
    if (!done) {
      unwatch(conn);
      return std::unexpected(std::move(done.error()));
    }
    if (*done) return std::optional<std::vector<Reply>>(std::move(**done));
  }
  return std::unexpected(
      CoreError::redis(fmt::format("{}: the data kept changing during {} attempts", what, kWatchRounds)));
}

}  // namespace orvane::storage::redis_backend
