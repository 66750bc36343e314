// The cron grammar of expression.hpp and the field-by-field next-time search.
#include "core/cron/expression.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace orvane::cron {
namespace {

// Parses cron text into bitsets of permitted values and searches those for the next matching local
// time. Expression::parse splits the text at blanks, fills it up to seven fields and sends each
// through parse_field and parse_item, which mark values in a Field; the marks are then copied into
// the Expression's bitsets. The first bad item ends parsing, and its message travels up unchanged.
// The search only reads the bitsets: it checks from year down to second and starts again at the
// year after every move. Calls share nothing but constant tables.
enum class FieldKind { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek, Year };

// Both bounds are inclusive. They size Field::values, limit what parse_value accepts and give `*`
// its extent; the name opens the field's error messages.
struct FieldSpec {
  FieldKind kind;
  std::string_view name;
  int lo;
  int hi;
};

// The order must stay that of the seven-field form, since parse pairs these entries with the text
// fields by index and then reads the results by fixed position.
constexpr std::array<FieldSpec, 7> kFields{{
    {FieldKind::Second, "seconds", 0, 59},
    {FieldKind::Minute, "minutes", 0, 59},
    {FieldKind::Hour, "hours", 0, 23},
    {FieldKind::DayOfMonth, "day of month", 1, 31},
    {FieldKind::Month, "month", 1, 12},
    // 7 is accepted as Sunday and folded onto 0 after parsing.
    {FieldKind::DayOfWeek, "day of week", 0, 7},
    {FieldKind::Year, "year", kFirstYear, kLastYear},
}};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The index is the day's value, so SUN is 0 and never 7: `SAT-SUN` becomes 6-0 and is refused as
// backwards, while `SAT-7` works.
constexpr std::array<std::string_view, 7> kDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// One parsed field: which values match (index value - lo), plus the `L` forms.
struct Field {
  std::vector<bool> values;
  bool any = false;                    // the whole field was `*` or `?`
  bool last_day = false;               // `L` (day of month)
  std::array<bool, 7> last_weekday{};  // `<day>L` (day of week)
};

using Error = std::unexpected<std::string>;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A number, or a month or day name where the field has names.
std::expected<int, std::string> parse_value(const FieldSpec& f, std::string_view tok) {
  if (tok.empty()) return Error(fmt::format("{}: a value is missing", f.name));
  const bool digits = std::all_of(tok.begin(), tok.end(), [](char c) { return c >= '0' && c <= '9'; });
  int v = 0;
  if (digits) {
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // The token is all digits here, so only a number too large for int can fail. The message
    // quotes the token because v does not hold the number.
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size())
      return Error(fmt::format("{}: {} is outside {}-{}", f.name, tok, f.lo, f.hi));
  } else {
    const std::string name = upper(tok);
    bool found = false;
    if (f.kind == FieldKind::Month) {
      for (size_t i = 0; i < kMonthNames.size() && !found; ++i)
        if (name == kMonthNames[i]) v = static_cast<int>(i) + 1, found = true;
    } else if (f.kind == FieldKind::DayOfWeek) {
      for (size_t i = 0; i < kDayNames.size() && !found; ++i)
        if (name == kDayNames[i]) v = static_cast<int>(i), found = true;
    }
    if (!found) {
      const std::string_view what = f.kind == FieldKind::Month       ? "a number or a month name"
                                    : f.kind == FieldKind::DayOfWeek ? "a number or a day name"
                                                                     : "a number";
      return Error(fmt::format("{}: '{}' is not {}", f.name, tok, what));
    }
  }
  if (v < f.lo || v > f.hi) return Error(fmt::format("{}: {} is outside {}-{}", f.name, v, f.lo, f.hi));
  return v;
}

// Adds one list item's values to `out`. Items only ever set marks, so overlapping or repeated
// items merge.
std::expected<void, std::string> parse_item(const FieldSpec& f, std::string_view item, Field& out) {
  if (item.empty()) return Error(fmt::format("{}: empty item in the list", f.name));
  if (item == "?") {
    return Error(fmt::format("{}: '?' stands only for the whole day-of-month or day-of-week field", f.name));
  }
  // `L` forms.
  if (item == "L" || item == "l") {
    if (f.kind != FieldKind::DayOfMonth)
      return Error(fmt::format("{}: 'L' alone is allowed only in the day of month", f.name));
    out.last_day = true;
    return {};
  }
  // Limited to the day of week so that the month name `JUL` is not taken for an `L` form. The rest
  // must be one value: `1-5L` fails in parse_value.
  if (f.kind == FieldKind::DayOfWeek && item.size() > 1 && (item.back() == 'L' || item.back() == 'l')) {
    auto day = parse_value(f, item.substr(0, item.size() - 1));
    if (!day) return Error(std::move(day.error()));
    // Folds 7 onto 0 here, since this array has only seven entries: `7L` and `0L` both mean the
    // last Sunday.
    out.last_weekday[static_cast<size_t>(*day % 7)] = true;
    return {};
  }

  std::string_view range = item;
  int step = 1;
  bool has_step = false;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    std::string_view s = item.substr(slash + 1);
    const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto r = std::from_chars(s.data(), s.data() + s.size(), step);
    if (!digits || r.ec != std::errc() || r.ptr != s.data() + s.size())
      return Error(fmt::format("{}: step '{}' is not a whole number", f.name, s));
    if (step < 1) return Error(fmt::format("{}: step must be at least 1", f.name));
    has_step = true;
  }

  // Starts as the whole field, which `*` keeps. A lone value narrows b to itself, but with a step
  // b stays at the field's end: minute `5/15` gives 5, 20, 35 and 50.
  int a = f.lo, b = f.hi;
  if (range != "*") {
    size_t dash = range.find('-');
    auto first = parse_value(f, range.substr(0, dash));
    if (!first) return Error(std::move(first.error()));
    a = *first;
    if (dash != std::string_view::npos) {
      auto second = parse_value(f, range.substr(dash + 1));
      if (!second) return Error(std::move(second.error()));
      b = *second;
      if (b < a) return Error(fmt::format("{}: range {}-{} runs backwards", f.name, a, b));
    } else if (!has_step) {
      b = a;
    }
  }
  // v never exceeds b, so the index stays inside values, and at least a is marked. For `10-59/20`
  // it marks 10, 30 and 50, then stops because 59 - 50 is less than 20.
  for (int v = a;; v += step) {
    out.values[static_cast<size_t>(v - f.lo)] = true;
    if (b - v < step) break;  // also keeps a huge step from overflowing
  }
  return {};
}

std::expected<Field, std::string> parse_field(const FieldSpec& f, std::string_view text) {
  Field out;
  out.values.assign(static_cast<size_t>(f.hi - f.lo + 1), false);
  // Only a whole `?` in a day field is rewritten; elsewhere it reaches parse_item and is refused.
  if (text == "?" && (f.kind == FieldKind::DayOfMonth || f.kind == FieldKind::DayOfWeek)) text = "*";
  if (text == "*" && (f.kind == FieldKind::DayOfMonth || f.kind == FieldKind::DayOfWeek)) out.any = true;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // A trailing comma leaves start at the end of the text, which yields an empty item, so `1,` is
    // an error.
    auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto ok = parse_item(f, item, out); !ok) return Error(std::move(ok.error()));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The offset bridges the two numberings: day 1 sits at index 0 of values but at bit 1 of days_.
template <size_t N>
void copy_bits(const Field& field, std::bitset<N>& bits, size_t offset = 0) {
  for (size_t i = 0; i < field.values.size() && i + offset < N; ++i)
    if (field.values[i]) bits.set(i + offset);
}

// The pieces are views into `s`, so the caller's text must outlive them. Leading, trailing and
// repeated blanks yield no empty pieces.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lowest set bit at or above `from`, if any.
template <size_t N>
std::optional<unsigned> next_set(const std::bitset<N>& bits, unsigned from) {
  for (size_t i = from; i < N; ++i)
    if (bits.test(i)) return static_cast<unsigned>(i);
  return std::nullopt;
}

// The month must be 1-12; first_at_or_after settles the month before it asks.
unsigned days_in_month(int year, unsigned month) {
  return static_cast<unsigned>((date::year{year} / date::month{month} / date::last).day());
}

// Numbered from Sunday as 0, as in weekdays_; 1970-01-01, a Thursday, gives 4.
unsigned weekday_of(int year, unsigned month, unsigned day) {
  return date::weekday{date::sys_days{date::year{year} / date::month{month} / date::day{day}}}.c_encoding();
}

}  // namespace

std::expected<Expression, std::string> Expression::parse(std::string_view text) {
  std::vector<std::string_view> parts = split_blanks(text);
  std::array<std::string_view, 7> fields{};
  switch (parts.size()) {
    case 5:
      fields = {"0", parts[0], parts[1], parts[2], parts[3], parts[4], "*"};
      break;
    case 6:
      fields = {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], "*"};
      break;
    case 7:
      fields = {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
      break;
    default:
      return Error(fmt::format("expected 5, 6 or 7 fields, found {}", parts.size()));
  }

  Expression e;
  std::array<Field, 7> parsed;
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto f = parse_field(kFields[i], fields[i]);
    if (!f) return Error(std::move(f.error()));
    parsed[i] = std::move(*f);
  }
  copy_bits(parsed[0], e.seconds_);
  copy_bits(parsed[1], e.minutes_);
  copy_bits(parsed[2], e.hours_);
  copy_bits(parsed[3], e.days_, 1);
  e.last_day_ = parsed[3].last_day;
  e.any_day_of_month_ = parsed[3].any;
  copy_bits(parsed[4], e.months_);
  // values has eight entries for 0-7, so the remainder joins both Sundays in bit 0.
  for (size_t v = 0; v < parsed[5].values.size(); ++v)
    if (parsed[5].values[v]) e.weekdays_.set(v % 7);
  for (size_t d = 0; d < 7; ++d)
    if (parsed[5].last_weekday[d]) e.last_weekdays_.set(d);
  e.any_day_of_week_ = parsed[5].any;
  copy_bits(parsed[6], e.years_);
  return e;
}

// The date must exist in the calendar, which first_at_or_after checks first.
bool Expression::day_matches(int year, unsigned month, unsigned day) const {
  const unsigned dim = days_in_month(year, month);
  const bool by_month_day = days_.test(day) || (last_day_ && day == dim);
  const unsigned wd = weekday_of(year, month, day);
  // The last seven days hold each weekday exactly once. In a 31-day month, day 25 passes (32 > 31)
  // and day 24 does not.
  const bool by_weekday = weekdays_.test(wd) || (last_weekdays_.test(wd) && day + 7 > dim);
  if (any_day_of_month_ && any_day_of_week_) return true;
  // An unrestricted field has all its bits set, so joining the two with "or" would make `0 12 * *
  // MON` match daily; the other field must decide alone.
  if (any_day_of_month_) return by_weekday;
  if (any_day_of_week_) return by_month_day;
  return by_month_day || by_weekday;
}

std::optional<LocalTime> Expression::first_at_or_after(LocalTime t) const {
  // An earlier year would make the index into years_ negative; the search begins at 1970-01-01
  // 00:00:00 instead.
  if (t.year < kFirstYear) t = LocalTime{};
  // Each turn either returns or moves t forward to the earliest time that the
  // failing field allows, resetting the smaller fields; the year bound ends it.
  while (true) {
    if (t.year > kLastYear) return std::nullopt;
    if (!years_.test(static_cast<size_t>(t.year - kFirstYear))) {
      auto y = next_set(years_, static_cast<unsigned>(t.year - kFirstYear));
      if (!y) return std::nullopt;
      t = LocalTime{kFirstYear + static_cast<int>(*y), 1, 1, 0, 0, 0};
      continue;
    }
    // The month must be at least 1 on entry. Testing for 13 first keeps the bit index in range
    // after a carry from December.
    if (t.month > 12 || !months_.test(t.month - 1)) {
      auto m = t.month > 12 ? std::nullopt : next_set(months_, t.month - 1);
      t = m ? LocalTime{t.year, *m + 1, 1, 0, 0, 0} : LocalTime{t.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    // Must come before day_matches, which needs a real date. For 29 February from March 2025, this
    // skips February in 2026 and 2027 and the search ends at 2028-02-29; 30 February runs on until
    // the year bound gives none.
    if (t.day > days_in_month(t.year, t.month)) {
      t = LocalTime{t.year, t.month + 1, 1, 0, 0, 0};
      continue;
    }
    if (!day_matches(t.year, t.month, t.day)) {
      t = LocalTime{t.year, t.month, t.day + 1, 0, 0, 0};
      continue;
    }
    if (t.hour > 23 || !hours_.test(t.hour)) {
      auto h = t.hour > 23 ? std::nullopt : next_set(hours_, t.hour);
      // A carry may leave day 32 or hour 24; the next turn's larger fields put it right. From 31
      // December 23:59:60 the carries run through minute 60, hour 24, day 32 and month 13 to 1
      // January.
      t = h ? LocalTime{t.year, t.month, t.day, *h, 0, 0} : LocalTime{t.year, t.month, t.day + 1, 0, 0, 0};
      continue;
    }
    if (t.minute > 59 || !minutes_.test(t.minute)) {
      auto m = t.minute > 59 ? std::nullopt : next_set(minutes_, t.minute);
      t = m ? LocalTime{t.year, t.month, t.day, t.hour, *m, 0} : LocalTime{t.year, t.month, t.day, t.hour + 1, 0, 0};
      continue;
    }
    if (t.second > 59 || !seconds_.test(t.second)) {
      auto s = t.second > 59 ? std::nullopt : next_set(seconds_, t.second);
      t = s ? LocalTime{t.year, t.month, t.day, t.hour, t.minute, *s}
            : LocalTime{t.year, t.month, t.day, t.hour, t.minute + 1, 0};
      continue;
    }
    return t;
  }
}

}  // namespace orvane::cron
