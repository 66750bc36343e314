// The auto-retry scan of the dead letters on Redis: the oldest entries of one
// namespace (without one, those stored without one) that failed at or before
// the cutoff, were not shed, sit in one of the given queues and have been
// retried fewer than `max_retries` times. The namespace's index is walked
// oldest first in pages; an entry whose document is gone or unreadable is
// no candidate and is passed over without an error.
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::DeadLetterDoc;
using redis_backend::Pipeline;

Result<std::vector<DeadJobEntry>> RedisStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                     const std::optional<std::string>& ns,
                                                                     const std::vector<std::string>& queues,
                                                                     int64_t limit) const {
  std::vector<DeadJobEntry> out;
  if (limit <= 0 || queues.empty()) return out;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // The stored count is a signed 32-bit number: a larger bound admits every count.
  const int64_t bound = std::min<int64_t>(max_retries, std::numeric_limits<int32_t>::max());
  const std::unordered_set<std::string> wanted(queues.begin(), queues.end());
  const std::string index = redis_backend::dlq_by_ns_key(prefix(), ns);
  constexpr int64_t kPage = 500;
  for (int64_t offset = 0;; offset += kPage) {
    auto r = conn->command({"ZRANGEBYSCORE", index, "-inf", std::to_string(cutoff), "LIMIT", std::to_string(offset),
                            std::to_string(kPage)});
    ORVANE_TRY(r);
    auto ids = redis_backend::texts_reply(*r);
    ORVANE_TRY(ids);
    if (ids->empty()) return out;
    Pipeline gets;
    for (const std::string& id : *ids) gets.add({"GET", redis_backend::dlq_key(prefix(), id)});
    auto docs = conn->run(gets);
    ORVANE_TRY(docs);
    for (const redis_backend::Reply& d : *docs) {
      auto text = d.as_text();
      if (!text) continue;
      auto doc = DeadLetterDoc::parse(*text);
      if (!doc || doc->shed || doc->dlq_retry_count >= bound || !wanted.contains(doc->queue)) continue;
      if (doc->namespace_ != ns) continue;
      out.push_back(doc->entry());
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<int64_t>(ids->size()) < kPage) return out;
  }
}

}  // namespace orvane::storage
