/*
 * Pairs a map of kept documents with a queue of (id, seq) in insertion order; taking or replacing
 * an entry leaves its old pair behind, which trim() recognises by its seq.
 */
#include "core/storage/redis_backend/claimed_docs.hpp"

#include <utility>

#include "core/runtime/mutex.hpp"

namespace orvane::storage::redis_backend {

void ClaimedDocs::add(std::string id, ClaimedDoc doc) {
  if (doc.text.size() > kMostDocBytes) return;
  runtime::MutexLock lock(mutex_);
  const uint64_t seq = next_seq_++;
  order_.emplace_back(id, seq);
  auto [it, fresh] = kept_.try_emplace(std::move(id));
  // Replacing a 3000-byte text with one of 5000 must raise bytes_ by 2000 only.
  if (!fresh) bytes_ -= it->second.doc.text.size();
  bytes_ += doc.text.size();
  it->second = Kept{std::move(doc), seq};
  trim();
}

std::optional<ClaimedDoc> ClaimedDocs::take(std::string_view id) {
  runtime::MutexLock lock(mutex_);
  auto it = kept_.find(std::string(id));
  if (it == kept_.end()) return std::nullopt;
  ClaimedDoc doc = std::move(it->second.doc);
  bytes_ -= doc.text.size();
  kept_.erase(it);
  return doc;
}

void ClaimedDocs::trim() {
  // After two adds of one id, only the second pair matches, so popping the first does not evict
  // the newer document.
  const auto live = [this](const std::pair<std::string, uint64_t>& at) REQUIRES(mutex_) {
    auto it = kept_.find(at.first);
    return it != kept_.end() && it->second.seq == at.second;
  };
  while (!order_.empty() && (kept_.size() > kMostKept || bytes_ > kMostBytes || !live(order_.front()))) {
    if (live(order_.front())) {
      auto it = kept_.find(order_.front().first);
      bytes_ -= it->second.doc.text.size();
      kept_.erase(it);
    }
    order_.pop_front();
  }
  // Stale pairs behind a live front escape the loop above; with 10 kept, they are swept once
  // order_ exceeds 4116 pairs.
  if (order_.size() > 2 * kept_.size() + kMostKept)
    std::erase_if(order_, [&](const auto& at) REQUIRES(mutex_) { return !live(at); });
}

}  // namespace orvane::storage::redis_backend
