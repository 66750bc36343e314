// Quoting of stored texts inside error messages, so that a stray quote or
// control character cannot blur where the value ends. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// `s` between double quotes; quotes, backslashes and control characters are
// escaped by a backslash (\n, \r, \t, \0, otherwise \u{hex}).
std::string debug_quoted(std::string_view s);

}  // namespace orvane
