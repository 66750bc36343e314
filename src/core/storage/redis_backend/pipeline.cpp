#include "core/storage/redis_backend/pipeline.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvane::storage::redis_backend {

void Pipeline::begin(size_t words, std::string_view verb) {
  fmt::format_to(std::back_inserter(packed_), "*{}\r\n", words);
  verbs_.emplace_back(verb);
  ++count_;
}

void Pipeline::word(std::string_view w) {
  fmt::format_to(std::back_inserter(packed_), "${}\r\n", w.size());
  packed_.append(w);
  packed_.append("\r\n");
}

Pipeline& Pipeline::add(std::initializer_list<std::string_view> words) {
  begin(words.size(), words.size() ? *words.begin() : std::string_view{});
  for (std::string_view w : words) word(w);
  return *this;
}

Pipeline& Pipeline::add(const std::vector<std::string>& words) {
  begin(words.size(), words.empty() ? std::string_view{} : std::string_view(words.front()));
  for (const std::string& w : words) word(w);
  return *this;
}

Pipeline& Pipeline::add(const std::vector<std::string_view>& words) {
  begin(words.size(), words.empty() ? std::string_view{} : words.front());
  for (std::string_view w : words) word(w);
  return *this;
}

}  // namespace orvane::storage::redis_backend
