// One reply of the server, owned: a copy of what hiredis parsed, so that it
// outlives the reader and needs no free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage::redis_backend {

struct Reply {
  enum class Kind { Nil, Integer, String, Status, Error, Array };

  Kind kind = Kind::Nil;
  int64_t integer = 0;
  std::string text;  // String, Status and Error
  std::vector<Reply> elements;

  bool is_nil() const { return kind == Kind::Nil; }
  bool is_error() const { return kind == Kind::Error; }
  // A bulk or status text; none for nil and the other kinds.
  std::optional<std::string_view> as_text() const {
    if (kind == Kind::String || kind == Kind::Status) return std::string_view(text);
    return std::nullopt;
  }
  // An integer reply, or a text that holds a whole decimal number.
  std::optional<int64_t> as_integer() const;
};

}  // namespace orvane::storage::redis_backend
