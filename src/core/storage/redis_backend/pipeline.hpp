// Commands gathered for one round trip. Each command is packed into the wire
// form as it is added, so sending is one write of the packed text.
//
// Thread-safety: a value; one thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage::redis_backend {

class Pipeline {
 public:
  Pipeline& add(std::initializer_list<std::string_view> words);
  Pipeline& add(const std::vector<std::string>& words);
  Pipeline& add(const std::vector<std::string_view>& words);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::string& packed() const { return packed_; }
  // The first word of each command, for telling a refused PUBLISH apart.
  const std::vector<std::string>& verbs() const { return verbs_; }
  // Every command as its word count and then its words, one flat list, for
  // a script that runs the commands itself after a check (guarded_write.hpp).
  std::vector<std::string> counted_words() const;

 private:
  void begin(size_t words, std::string_view verb);
  void word(std::string_view w);

  std::string packed_;
  std::vector<std::string> verbs_;
  size_t count_ = 0;
};

}  // namespace orvane::storage::redis_backend
