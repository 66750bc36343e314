// A job result or payload spelled as text in a test: the bytes of `text`.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace orvane::testing
