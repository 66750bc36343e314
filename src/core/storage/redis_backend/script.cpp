#include "core/storage/redis_backend/script.hpp"

#include <openssl/sha.h>

namespace orvane::storage::redis_backend {

Script::Script(std::string_view source) : source_(source) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  digest_.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : md) {
    digest_ += kHex[b >> 4];
    digest_ += kHex[b & 0xf];
  }
}

}  // namespace orvane::storage::redis_backend
