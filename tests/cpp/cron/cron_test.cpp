// The cron table: next runs of expressions of every grammar form, in UTC and
// across the daylight-saving changes of two zones, and the error texts.
#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "core/cron/next_run.hpp"
#include "core/records/clock.hpp"

namespace orvane::cron {
namespace {

// "2024-03-31T01:00:00Z" (optionally with ".mmm") to Unix milliseconds.
int64_t at(const std::string& utc) {
  // Everything starts at zero because sscanf leaves a variable untouched when its part of the text
  // is missing. That is how a time without a fraction gets 0 milliseconds.
  int y = 0, ms = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Without a fraction the scan stops at the "Z", where it wants a dot, and returns 6; with one it
  // returns 7. The fraction is read as a whole number, so it needs all three digits: ".999" is 999
  // ms, but ".5" would be 5 ms and not 500.
  const int n = std::sscanf(utc.c_str(), "%d-%u-%uT%u:%u:%u.%dZ", &y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(n, 6) << utc;
  // sys_days turns the calendar date into days since 1970-01-01, negative for earlier dates such
  // as the 1960 one in the last test. No time zone of the machine takes part.
  const auto day = date::sys_days{date::year{y} / date::month{mo} / date::day{d}};
  const auto tp =
      day + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::milliseconds{ms};
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// %T on a time counted in milliseconds prints three decimals, so every wanted text in the table
// ends in ".000Z" even though the inputs mostly have no fraction. Comparing texts also makes a
// failed row readable as a date.
std::string show(int64_t ms) {
  return date::format("%FT%TZ", date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{ms}});
}

// One row of the table. `after` and `want` are UTC even when `zone` is set; only the expression is
// read in the zone's local time. An empty `zone` selects the UTC function.
struct NextCase {
  std::string name;
  std::string expr;
  std::optional<std::string> zone;
  std::string after;
  std::string want;
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextRun : public ::testing::TestWithParam<NextCase> {};

// A run that falls exactly on `after` does not count. The "5L" row starts at 2024-03-29T00:00:00Z,
// itself the last Friday of March, and so wants April 26. A scheduler can therefore pass the last
// run back in and move on.
TEST_P(NextRun, IsTheFirstOccurrenceStrictlyAfter) {
  const NextCase& c = GetParam();
  // The zone named "UTC" also goes through next_run_in_zone, so that row checks the zone road
  // against plain UTC results.
  auto got = c.zone ? next_run_in_zone(c.expr, at(c.after), *c.zone) : next_run_utc(c.expr, at(c.after));
  // This must be an ASSERT: the next line dereferences the result, which holds no value after an
  // error.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(show(*got), c.want) << c.expr;
}

// Left without a value on purpose: it means no zone at all, which is different from a zone whose
// name is "UTC".
const std::optional<std::string> kUtc;
// Paris is UTC+1 in winter and UTC+2 in summer. On 2024-03-31 local time jumps from 02:00 to 03:00
// at 01:00Z, so a 02:30 job runs at 01:00Z, the end of the gap. On 2024-10-27 the hour from 02:00
// comes twice: 02:30 runs at 00:30Z, its first pass, and next at 01:30Z a day later. A
// quarter-hour job asked after 00:50Z waits until 02:00Z, which is 03:00 local, and skips the
// second pass.
const std::optional<std::string> kParis = "Europe/Paris";
// New York is UTC-5 in winter and UTC-4 in summer, and changes on other dates than Paris. On
// 2024-03-10 the gap ends at 07:00Z, where the 02:30 job runs. On 2024-11-03 the hour from 01:00
// repeats, so 01:30 runs at 05:30Z and then at 06:30Z the next day.
const std::optional<std::string> kNewYork = "America/New_York";

// Seven fields run second, minute, hour, day of month, month, day of week, year; six start at the
// second too, five at the minute. A step counts from the start of its range: "8-18/5" is 8, 13,
// 18, and "50/5" is 50 and 55, so after 09:56 the next run is 10:50. With both day fields set
// either one is enough: "13 * FRI" first fires on Friday January 5. Row names become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, NextRun,
    ::testing::Values(
        // Grammar forms.
        NextCase{"second_step", "*/15 * * * * * *", kUtc, "2024-01-01T00:00:07Z", "2024-01-01T00:00:15.000Z"},
        NextCase{"a_match_at_after_is_not_after", "0 0 9 * * * *", kUtc, "2024-01-01T09:00:00Z",
                 "2024-01-02T09:00:00.000Z"},
        NextCase{"a_fraction_before_the_match", "0 0 9 * * * *", kUtc, "2024-01-01T08:59:59.999Z",
                 "2024-01-01T09:00:00.000Z"},
        NextCase{"five_fields_minute_first_weekday_range", "30 9 * * MON-FRI", kUtc, "2024-01-05T10:00:00Z",
                 "2024-01-08T09:30:00.000Z"},
        NextCase{"six_fields_second_first", "15 30 9 * * *", kUtc, "2024-01-01T00:00:00Z", "2024-01-01T09:30:15.000Z"},
        NextCase{"range_with_step", "0 0 8-18/5 * * * *", kUtc, "2024-01-01T09:00:00Z", "2024-01-01T13:00:00.000Z"},
        NextCase{"value_with_step_runs_to_the_end", "0 50/5 * * * * *", kUtc, "2024-01-01T09:56:00Z",
                 "2024-01-01T10:50:00.000Z"},
        NextCase{"list", "0 0,30 * * * * *", kUtc, "2024-01-01T09:10:00Z", "2024-01-01T09:30:00.000Z"},
        NextCase{"month_names_any_case", "0 0 0 1 JAN,jul * *", kUtc, "2024-02-01T00:00:00Z",
                 "2024-07-01T00:00:00.000Z"},
        NextCase{"sunday_as_seven", "0 0 0 * * 7 *", kUtc, "2024-01-01T00:00:00Z", "2024-01-07T00:00:00.000Z"},
        NextCase{"sunday_as_zero", "0 0 0 * * 0 *", kUtc, "2024-01-01T00:00:00Z", "2024-01-07T00:00:00.000Z"},
        NextCase{"question_mark_in_day_of_month", "0 0 0 ? * MON *", kUtc, "2024-01-02T00:00:00Z",
                 "2024-01-08T00:00:00.000Z"},
        NextCase{"both_day_fields_match_either", "0 0 0 13 * FRI *", kUtc, "2024-01-01T00:00:00Z",
                 "2024-01-05T00:00:00.000Z"},
        NextCase{"year_field", "0 0 0 1 1 * 2030", kUtc, "2024-06-01T00:00:00Z", "2030-01-01T00:00:00.000Z"},
        NextCase{"year_range", "0 0 0 1 1 * 2026-2028", kUtc, "2026-06-01T00:00:00Z", "2027-01-01T00:00:00.000Z"},
        // Month ends, year ends and leap years.
        NextCase{"day_31_skips_short_months", "0 0 0 31 * * *", kUtc, "2024-04-01T00:00:00Z",
                 "2024-05-31T00:00:00.000Z"},
        NextCase{"every_second_across_the_year_end", "* * * * * * *", kUtc, "2024-12-31T23:59:59.999Z",
                 "2025-01-01T00:00:00.000Z"},
        NextCase{"new_year", "0 0 0 1 1 * *", kUtc, "2024-12-31T23:59:59Z", "2025-01-01T00:00:00.000Z"},
        NextCase{"february_29_in_a_leap_year", "0 0 12 29 2 * *", kUtc, "2023-03-01T00:00:00Z",
                 "2024-02-29T12:00:00.000Z"},
        NextCase{"february_29_waits_for_the_next_leap_year", "0 0 12 29 2 * *", kUtc, "2024-03-01T00:00:00Z",
                 "2028-02-29T12:00:00.000Z"},
        NextCase{"last_day_in_a_leap_february", "0 0 0 L * * *", kUtc, "2024-02-10T00:00:00Z",
                 "2024-02-29T00:00:00.000Z"},
        NextCase{"last_day_in_a_common_february", "0 0 0 L * * *", kUtc, "2023-02-10T00:00:00Z",
                 "2023-02-28T00:00:00.000Z"},
        NextCase{"last_day_of_a_30_day_month", "0 0 0 L * * *", kUtc, "2024-04-01T00:00:00Z",
                 "2024-04-30T00:00:00.000Z"},
        NextCase{"last_friday_by_name", "0 0 0 ? * FRIL *", kUtc, "2024-03-01T00:00:00Z", "2024-03-29T00:00:00.000Z"},
        NextCase{"last_friday_by_number", "0 0 0 ? * 5L *", kUtc, "2024-03-29T00:00:00Z", "2024-04-26T00:00:00.000Z"},
        // Zones.
        NextCase{"paris_nine_in_winter", "0 0 9 * * * *", kParis, "2024-01-15T12:00:00Z", "2024-01-16T08:00:00.000Z"},
        NextCase{"paris_nine_in_summer", "0 0 9 * * * *", kParis, "2024-07-01T12:00:00Z", "2024-07-02T07:00:00.000Z"},
        NextCase{"paris_nine_across_spring_forward", "0 0 9 * * * *", kParis, "2024-03-30T12:00:00Z",
                 "2024-03-31T07:00:00.000Z"},
        NextCase{"paris_time_in_the_gap_runs_at_its_end", "0 30 2 * * * *", kParis, "2024-03-30T12:00:00Z",
                 "2024-03-31T01:00:00.000Z"},
        NextCase{"paris_after_the_gap_run_next_day", "0 30 2 * * * *", kParis, "2024-03-31T01:00:00Z",
                 "2024-04-01T00:30:00.000Z"},
        NextCase{"paris_every_minute_enters_the_gap_once", "0 * * * * * *", kParis, "2024-03-31T00:59:00Z",
                 "2024-03-31T01:00:00.000Z"},
        NextCase{"paris_every_minute_after_the_gap", "0 * * * * * *", kParis, "2024-03-31T01:00:00Z",
                 "2024-03-31T01:01:00.000Z"},
        NextCase{"paris_repeated_time_runs_at_its_first_instant", "0 30 2 * * * *", kParis, "2024-10-26T12:00:00Z",
                 "2024-10-27T00:30:00.000Z"},
        NextCase{"paris_repeated_time_runs_once", "0 30 2 * * * *", kParis, "2024-10-27T00:30:00Z",
                 "2024-10-28T01:30:00.000Z"},
        NextCase{"paris_quarter_hours_skip_the_repeated_hour", "0 */15 * * * * *", kParis, "2024-10-27T00:50:00Z",
                 "2024-10-27T02:00:00.000Z"},
        NextCase{"paris_from_inside_the_repeated_hour", "0 */15 * * * * *", kParis, "2024-10-27T01:10:00Z",
                 "2024-10-27T02:00:00.000Z"},
        NextCase{"new_york_nine_across_spring_forward", "0 0 9 * * * *", kNewYork, "2024-03-09T15:00:00Z",
                 "2024-03-10T13:00:00.000Z"},
        NextCase{"new_york_time_in_the_gap_runs_at_its_end", "0 30 2 * * * *", kNewYork, "2024-03-09T12:00:00Z",
                 "2024-03-10T07:00:00.000Z"},
        NextCase{"new_york_repeated_time_runs_at_its_first_instant", "0 30 1 * * * *", kNewYork, "2024-11-02T12:00:00Z",
                 "2024-11-03T05:30:00.000Z"},
        NextCase{"new_york_repeated_time_runs_once", "0 30 1 * * * *", kNewYork, "2024-11-03T05:30:00Z",
                 "2024-11-04T06:30:00.000Z"},
        NextCase{"utc_zone_by_name", "0 0 9 * * * *", std::optional<std::string>("UTC"), "2024-07-01T12:00:00Z",
                 "2024-07-02T09:00:00.000Z"}),
    [](const ::testing::TestParamInfo<NextCase>& info) { return info.param.name; });

// `want` is the whole message, with its "config error: " prefix and the expression quoted as
// given, so a change of wording in the parser breaks these rows.
struct ErrorCase {
  std::string name;
  std::string expr;
  std::optional<std::string> zone;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// A suite of its own, because a TestWithParam fixture has one parameter type and these rows carry
// an error text in place of two times.
class CronError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CronError, IsAConfigErrorWithItsText) {
  const ErrorCase& c = GetParam();
  // A fixed start keeps the rows independent of today's date: the year 2020 lies in the past of
  // 2024-01-01 whenever the test runs.
  const int64_t after = at("2024-01-01T00:00:00Z");
  auto got = c.zone ? next_run_in_zone(c.expr, after, *c.zone) : next_run_utc(c.expr, after);
  // The streamed part is evaluated only when the assertion fails, which means that there is a
  // value, so the dereference never meets an error result.
  ASSERT_FALSE(got.has_value()) << show(*got);
  EXPECT_EQ(got.error().code(), ErrorCode::Config);
  EXPECT_EQ(got.error().message(), c.want);
}

// The first row has a bad zone and a bad expression and wants the zone's error, which fixes the
// order of the checks. Most rows fail while the expression is parsed. The last two parse well but
// have no date left, February 30 and a year already over, and get the "no next run time" text
// instead. The eleven-digit second does not fit in 32 bits, yet the message must repeat it in
// full.
INSTANTIATE_TEST_SUITE_P(
    Table, CronError,
    ::testing::Values(
        ErrorCase{"unknown_zone_is_checked_before_the_expression", "not cron", "Mars/Olympus",
                  "config error: invalid timezone 'Mars/Olympus'"},
        ErrorCase{"empty_zone", "* * * * * * *", "", "config error: invalid timezone ''"},
        ErrorCase{"path_as_zone", "* * * * * * *", "../../etc/passwd",
                  "config error: invalid timezone '../../etc/passwd'"},
        ErrorCase{"bad_expression_in_a_good_zone", "* * *", kParis,
                  "config error: invalid cron expression '* * *': expected 5, 6 or 7 fields, found 3"},
        ErrorCase{"empty_expression", "", kUtc,
                  "config error: invalid cron expression '': expected 5, 6 or 7 fields, found 0"},
        ErrorCase{"eight_fields", "0 0 0 1 1 * 2030 x", kUtc,
                  "config error: invalid cron expression '0 0 0 1 1 * 2030 x': expected 5, 6 or 7 fields, found 8"},
        ErrorCase{"second_out_of_range", "61 * * * * * *", kUtc,
                  "config error: invalid cron expression '61 * * * * * *': seconds: 61 is outside 0-59"},
        ErrorCase{"day_of_month_zero", "0 0 0 0 * * *", kUtc,
                  "config error: invalid cron expression '0 0 0 0 * * *': day of month: 0 is outside 1-31"},
        ErrorCase{"year_before_1970", "0 0 0 1 1 * 1969", kUtc,
                  "config error: invalid cron expression '0 0 0 1 1 * 1969': year: 1969 is outside 1970-2099"},
        ErrorCase{"huge_number", "99999999999 * * * * * *", kUtc,
                  "config error: invalid cron expression '99999999999 * * * * * *': seconds: 99999999999 is "
                  "outside 0-59"},
        ErrorCase{"unknown_month_name", "0 0 0 * FOO * *", kUtc,
                  "config error: invalid cron expression '0 0 0 * FOO * *': month: 'FOO' is not a number or a "
                  "month name"},
        ErrorCase{"day_name_in_the_month_field", "0 0 0 * MON * *", kUtc,
                  "config error: invalid cron expression '0 0 0 * MON * *': month: 'MON' is not a number or a "
                  "month name"},
        ErrorCase{"name_in_a_numeric_field", "0 0 noon * * * *", kUtc,
                  "config error: invalid cron expression '0 0 noon * * * *': hours: 'noon' is not a number"},
        ErrorCase{"backward_range", "0 0 10-2 * * * *", kUtc,
                  "config error: invalid cron expression '0 0 10-2 * * * *': hours: range 10-2 runs backwards"},
        ErrorCase{"zero_step", "*/0 * * * * * *", kUtc,
                  "config error: invalid cron expression '*/0 * * * * * *': seconds: step must be at least 1"},
        ErrorCase{"step_not_a_number", "*/x * * * * * *", kUtc,
                  "config error: invalid cron expression '*/x * * * * * *': seconds: step 'x' is not a whole "
                  "number"},
        ErrorCase{"empty_list_item", "0 0 0 1,,2 * * *", kUtc,
                  "config error: invalid cron expression '0 0 0 1,,2 * * *': day of month: empty item in the "
                  "list"},
        ErrorCase{"half_range", "0 0 1- * * * *", kUtc,
                  "config error: invalid cron expression '0 0 1- * * * *': hours: a value is missing"},
        ErrorCase{"question_mark_in_a_list", "0 0 0 1,? * * *", kUtc,
                  "config error: invalid cron expression '0 0 0 1,? * * *': day of month: '?' stands only for "
                  "the whole day-of-month or day-of-week field"},
        ErrorCase{"question_mark_in_the_hours", "0 0 ? * * * *", kUtc,
                  "config error: invalid cron expression '0 0 ? * * * *': hours: '?' stands only for the whole "
                  "day-of-month or day-of-week field"},
        ErrorCase{"last_day_outside_the_day_of_month", "0 0 0 * L * *", kUtc,
                  "config error: invalid cron expression '0 0 0 * L * *': month: 'L' alone is allowed only in "
                  "the day of month"},
        ErrorCase{"never_in_february", "0 0 0 30 2 * *", kUtc, "config error: no next run time for '0 0 0 30 2 * *'"},
        ErrorCase{"only_past_years", "0 0 0 1 1 * 2020", kNewYork,
                  "config error: no next run time for '0 0 0 1 1 * 2020'"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(NextRunAfter, OutsideTheCalendarRangeCountsFromNow) {
  // Read before the calls, so that any "now" they take is at or after it and the strict lower
  // bounds below hold.
  const int64_t before = now_ms();
  // Neither extreme of int64 milliseconds can be expressed as a calendar date. Both must give a
  // usable next run, not an error.
  for (int64_t after : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto utc = next_run_utc("* * * * * * *", after);
    ASSERT_TRUE(utc.has_value()) << utc.error().message();
    EXPECT_GT(*utc, before);
    // The expression matches each second, so the next run is at most 1000 ms after the moment the
    // call used. With a now of 12:00:00.400 it is 12:00:01.000, 600 ms on. The clock is read again
    // here because time has passed since `before`.
    EXPECT_LE(*utc, now_ms() + 1000);
    auto zoned = next_run_in_zone("* * * * * * *", after, "Europe/Paris");
    ASSERT_TRUE(zoned.has_value()) << zoned.error().message();
    EXPECT_GT(*zoned, before);
  }
}

// 1960 is a negative time but still a real date, so unlike the extremes above it does not fall
// back to now. The search begins at 1970, the lowest year the year field accepts.
TEST(NextRunAfter, BeforeNineteenSeventyStartsAtTheFirstYear) {
  auto got = next_run_utc("0 0 0 1 1 * *", at("1960-06-01T00:00:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // This instant is 0 in Unix milliseconds, so 0 is a valid next run and cannot serve as a mark
  // for "none".
  EXPECT_EQ(show(*got), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace orvane::cron
