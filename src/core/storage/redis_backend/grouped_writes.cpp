/*
 * Collects Redis writes in memory and turns them into one command per (verb, key) pair once a
 * pipeline is handed in. The members sit in a map for lookup, while a separate list keeps the
 * order in which the pairs were first named, since the map sorts its keys. Appending leaves the
 * collected writes in place, so a second call queues them again.
 */
#include "core/storage/redis_backend/grouped_writes.hpp"

namespace orvane::storage::redis_backend {

std::vector<std::string>& GroupedWrites::group(std::string_view verb, const std::string& key) {
  std::pair<std::string, std::string> at{std::string(verb), key};
  // The pair is copied into the map here, so it is still whole when a fresh one moves into the
  // order list.
  auto [it, fresh] = groups_.try_emplace(at);
  if (fresh) order_.push_back(std::move(at));
  return it->second;
}

void GroupedWrites::set(std::string key, std::string value) {
  sets_.push_back(std::move(key));
  sets_.push_back(std::move(value));
}

void GroupedWrites::member(std::string_view verb, const std::string& key, std::string member) {
  group(verb, key).push_back(std::move(member));
}

void GroupedWrites::scored(const std::string& key, std::string score, std::string member) {
  auto& words = group("ZADD", key);
  words.push_back(std::move(score));
  words.push_back(std::move(member));
}

void GroupedWrites::append_to(Pipeline& pipe) const {
  if (!sets_.empty()) {
    std::vector<std::string_view> words{sets_.size() == 2 ? "SET" : "MSET"};
    words.insert(words.end(), sets_.begin(), sets_.end());
    pipe.add(words);
  }
  for (const auto& at : order_) {
    std::vector<std::string_view> words{at.first, at.second};
    const auto& members = groups_.at(at);
    words.insert(words.end(), members.begin(), members.end());
    pipe.add(words);
  }
}

}  // namespace orvane::storage::redis_backend
