// A parsed cron expression and the search for its next matching local time.
//
// Grammar (fields separated by blanks):
//   7 fields: second minute hour day-of-month month day-of-week year
//   6 fields: second minute hour day-of-month month day-of-week (any year)
//   5 fields: minute hour day-of-month month day-of-week (second 0, any year)
// Each field is a comma list of items: `*`, a value, a range `a-b`, or any of
// these with a step (`*/n`, `a-b/n`, `a/n` meaning a to the field's end).
// Ranges: second 0-59, minute 0-59, hour 0-23, day of month 1-31, month 1-12
// or JAN-DEC, day of week 0-7 or SUN-SAT (0 and 7 are Sunday), year
// 1970-2099. Names are case-insensitive. `?` stands for `*` as the whole
// day-of-month or day-of-week field. `L` in the day of month is the month's
// last day; `<day>L` in the day of week (`5L`, `FRIL`) is the month's last
// such weekday. When both day fields are restricted (neither is `*` or `?`),
// a day matches when either does, as in classic cron.
//
// Plain value; parsing and searching are pure and safe from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cron {

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2099;

// A local (zone-less) date and time to the second.
struct LocalTime {
  int year = kFirstYear;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

class Expression {
 public:
  // The parser's own message on failure (without the expression).
  static std::expected<Expression, std::string> parse(std::string_view text);

  // The first local time at or after `from` that the expression matches;
  // none when no such time exists up to the end of kLastYear.
  std::optional<LocalTime> first_at_or_after(LocalTime from) const;

 private:
  Expression() = default;
  bool day_matches(int year, unsigned month, unsigned day) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;          // bit d for day d (1-31)
  bool last_day_ = false;         // `L` in the day of month
  std::bitset<12> months_;        // bit m-1
  std::bitset<7> weekdays_;       // bit 0 Sunday
  std::bitset<7> last_weekdays_;  // `<day>L`
  std::bitset<kLastYear - kFirstYear + 1> years_;
  bool any_day_of_month_ = false;  // the field was `*` or `?`
  bool any_day_of_week_ = false;
};

}  // namespace orvane::cron
