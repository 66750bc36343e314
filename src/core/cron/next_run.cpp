// Next-run search: the expression's local-time search mapped onto instants.
#include "core/cron/next_run.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>

#include "core/cron/expression.hpp"
#include "core/records/clock.hpp"

namespace orvane::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Times the calendar arithmetic handles: years 1 to 9999. Anything outside is
// replaced by the current time.
constexpr int64_t kFirstRepresentableMs = -62135596800000;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastRepresentableMs = 253402300799999;   // 9999-12-31T23:59:59.999Z

int64_t representable(int64_t after_ms) {
  if (after_ms < kFirstRepresentableMs || after_ms > kLastRepresentableMs) return now_ms();
  return after_ms;
}

// Whole seconds at or before the instant (floor, also before 1970).
int64_t floor_seconds(int64_t ms) {
  return date::floor<seconds>(date::sys_time<milliseconds>{milliseconds{ms}}).time_since_epoch().count();
}

template <class Clock>
LocalTime fields_of(std::chrono::time_point<Clock, seconds> tp) {
  auto day = date::floor<date::days>(tp);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{tp - day};
  return LocalTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(hms.hours().count()),
                   static_cast<unsigned>(hms.minutes().count()),
                   static_cast<unsigned>(hms.seconds().count())};
}

template <class Clock>
std::chrono::time_point<Clock, seconds> point_of(const LocalTime& t) {
  date::year_month_day ymd{date::year{t.year}, date::month{t.month}, date::day{t.day}};
  return std::chrono::time_point<Clock, seconds>{date::sys_days{ymd}.time_since_epoch()} + std::chrono::hours{t.hour} +
         std::chrono::minutes{t.minute} + seconds{t.second};
}

LocalTime plus_one_second(const LocalTime& t) { return fields_of(point_of<date::local_t>(t) + seconds{1}); }

Result<Expression> parse_or_fail(std::string_view expr) {
  auto e = Expression::parse(expr);
  if (!e) return fail(CoreError::config(fmt::format("invalid cron expression '{}': {}", expr, e.error())));
  return std::move(*e);
}

CoreError no_next_run(std::string_view expr) {
  return CoreError::config(fmt::format("no next run time for '{}'", expr));
}

}  // namespace

Result<int64_t> next_run_utc(std::string_view expr, int64_t after_ms) {
  auto e = parse_or_fail(expr);
  ORVANE_TRY(e);
  const int64_t after_s = floor_seconds(representable(after_ms));
  const auto start = fields_of(date::sys_seconds{seconds{after_s}} + seconds{1});
  auto hit = e->first_at_or_after(start);
  if (!hit) return fail(no_next_run(expr));
  return point_of<std::chrono::system_clock>(*hit).time_since_epoch().count() * 1000;
}

Result<int64_t> next_run_in_zone(std::string_view expr, int64_t after_ms, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    tz = nullptr;
  }
  if (tz == nullptr) return fail(CoreError::config(fmt::format("invalid timezone '{}'", zone)));
  auto e = parse_or_fail(expr);
  ORVANE_TRY(e);

  const date::sys_seconds after{seconds{floor_seconds(representable(after_ms))}};
  try {
    LocalTime from = plus_one_second(fields_of(tz->to_local(after)));
    while (true) {
      auto hit = e->first_at_or_after(from);
      if (!hit) return fail(no_next_run(expr));
      // A local time in a gap maps to the end of the gap; a repeated one to
      // its first instant. A match whose instant is not after `after` is the
      // second pass of a repeated hour (its first pass already ran): skip it.
      const date::sys_seconds at = tz->to_sys(point_of<date::local_t>(*hit), date::choose::earliest);
      if (at > after) return at.time_since_epoch().count() * 1000;
      from = plus_one_second(*hit);
    }
  } catch (const std::exception&) {
    // Zone data that cannot be read for this time.
    return fail(CoreError::config(fmt::format("invalid timezone '{}'", zone)));
  }
}

}  // namespace orvane::cron
