// A Lua script run by its SHA-1 digest. The digest is computed once, when the
// script's static is first used, and the text is sent only when the server
// answers NOSCRIPT (a restart or SCRIPT FLUSH dropped it).
//
// Thread-safety: immutable after construction.
#pragma once

#include <string>
#include <string_view>

namespace orvane::storage::redis_backend {

class Script {
 public:
  explicit Script(std::string_view source);

  const std::string& source() const { return source_; }
  const std::string& digest() const { return digest_; }  // 40 lower-case hex digits

 private:
  std::string source_;
  std::string digest_;
};

}  // namespace orvane::storage::redis_backend
