#include "core/storage/redis_backend/pipeline.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace orvane::storage::redis_backend {

namespace {
// The packed size of `words` (their texts and each one's "$<len>\r\n...\r\n"
// framing, a length of up to ten digits), so that a command of large
// arguments (a completion's documents) is packed without regrowing.
template <class Words>
size_t packed_size(const Words& words) {
  size_t total = 16;
  for (const auto& w : words) total += std::string_view(w).size() + 15;
  return total;
}
}  // namespace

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
  packed_.reserve(packed_.size() + packed_size(words));
  begin(words.size(), words.size() ? *words.begin() : std::string_view{});
  for (std::string_view w : words) word(w);
  return *this;
}

Pipeline& Pipeline::add(const std::vector<std::string>& words) {
  packed_.reserve(packed_.size() + packed_size(words));
  begin(words.size(), words.empty() ? std::string_view{} : std::string_view(words.front()));
  for (const std::string& w : words) word(w);
  return *this;
}

Pipeline& Pipeline::add(const std::vector<std::string_view>& words) {
  packed_.reserve(packed_.size() + packed_size(words));
  begin(words.size(), words.empty() ? std::string_view{} : words.front());
  for (std::string_view w : words) word(w);
  return *this;
}

std::vector<std::string> Pipeline::counted_words() const {
  // Reads back the form begin() and word() wrote: "*<n>\r\n" and then n
  // times "$<len>\r\n<word>\r\n".
  std::vector<std::string> out;
  size_t at = 0;
  auto number_after = [&] {
    size_t end = packed_.find("\r\n", at);
    size_t n = 0;
    for (size_t i = at + 1; i < end; ++i) n = n * 10 + static_cast<size_t>(packed_[i] - '0');
    at = end + 2;
    return n;
  };
  while (at < packed_.size()) {
    const size_t words = number_after();
    out.push_back(std::to_string(words));
    for (size_t w = 0; w < words; ++w) {
      const size_t len = number_after();
      out.push_back(packed_.substr(at, len));
      at += len + 2;
    }
  }
  return out;
}

}  // namespace orvane::storage::redis_backend
