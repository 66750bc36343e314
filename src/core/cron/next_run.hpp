// The next occurrence of a cron schedule (grammar: expression.hpp), in UTC or
// in a zone of the system time-zone database. Times are Unix milliseconds;
// an occurrence is always strictly after `after` and falls on a whole second.
//
// Daylight-saving changes in a zone: a local time that does not exist (the
// gap of a spring-forward day) runs at the first instant after the gap; a
// local time that exists twice (a fall-back day) runs once, at its first
// instant.
//
// Errors are CoreError::Config with these messages:
//   "invalid timezone '<zone>'"             (checked before the expression)
//   "invalid cron expression '<expr>': <the parser's message>"
//   "no next run time for '<expr>'"         (nothing after `after` up to 2099)
//
// Pure functions; safe from any thread (the zone database loads once).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::cron {

Result<int64_t> next_run_utc(std::string_view expr, int64_t after_ms);
Result<int64_t> next_run_in_zone(std::string_view expr, int64_t after_ms, std::string_view zone);

}  // namespace orvane::cron
