// CloudEvents envelope, id, time and base64 of a job event. See cloudevent.hpp.
#include "core/events/cloudevent.hpp"

#include <fmt/format.h>

namespace orvane::event {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), exact for the
// whole int64 range of days used here.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its shifted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, which
  // gives month index 10 and so 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to get a floor. For z = -1
  // the era is -1 and doe is 146096, which keeps doe within 0 to 146096 and its unsigned cast
  // valid.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the shifted year but belong to the next civil one: 1969 becomes
  // 1970 in the example above.
  if (m <= 2) ++y;
}

// The widest calendar the envelope's time is written for; beyond it the
// epoch stands in, as the envelope must always carry a time.
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

// Appends without sorting or looking for duplicates, so the order of the calls is the order of the
// keys in the output.
void add(json::Object& o, std::string_view key, json::Value v) {
  o.push_back(json::Member{std::string(key), std::move(v), {}});
}

}  // namespace

// A missing attempt or claim epoch is written as "-", so the number of separators stays the same
// and an absent value differs from 0.
std::string event_id(const events::JobEvent& e) {
  std::string out = e.job_id;
  out += ':';
  out += e.attempt ? fmt::format("{}", *e.attempt) : "-";
  out += ':';
  out += e.claim_epoch ? fmt::format("{}", *e.claim_epoch) : "-";
  out += ':';
  out += events::event_kind_name(e.kind);
  return out;
}

std::string rfc3339_millis(int64_t time_ms) {
  int64_t secs = time_ms / 1000;
  int64_t ms = time_ms % 1000;
  // Turns truncation into floor, here for milliseconds and below for seconds of the day. For
  // -1500, secs -1 and ms -500 become -2 and 500; then day 0 and rem -2 become -1 and 86398, which
  // is 23:59:58.500 on 1969-12-31.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return "1970-01-01T00:00:00.000Z";
  // The sign is written apart from the digits because a width of 4 would count it: year -5 gives
  // -0005. Years above 9999 get a plus sign, as in +12345.
  std::string y = year < 0      ? fmt::format("-{:04}", -year)
                  : year > 9999 ? fmt::format("+{}", year)
                                : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, month, day, rem / 3600, rem / 60 % 60, rem % 60, ms);
}

std::string base64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t n = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t left = b.size() - i; left > 0) {
    // One or two bytes remain, and the missing low bits are zero. The single byte 0x4D gives TQ==,
    // while 0x4D 0x61 gives TWE=.
    const uint32_t n = (uint32_t{b[i]} << 16) | (left == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void insert_opt_str(json::Object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) add(o, key, json::Value(*value));
}

json::Value to_cloudevent(const events::JobEvent& e, std::string_view source, bool include_payload) {
  const std::string ns = e.namespace_.value_or("default");
  // Members are added in ascending key order, the order every sink writes.
  json::Object data;
  if (e.attempt) add(data, "attempt", json::Value(*e.attempt));
  insert_opt_str(data, "error", e.error);
  add(data, "job_id", json::Value(e.job_id));
  add(data, "namespace", json::Value(ns));
  // An empty payload still adds the member, with an empty string; an absent one adds nothing.
  if (include_payload && e.payload) add(data, "payload_base64", json::Value(base64(*e.payload)));
  add(data, "queue", json::Value(e.queue));
  insert_opt_str(data, "reason", e.reason);
  add(data, "task", json::Value(e.task_name));
  if (e.timed_out) add(data, "timed_out", json::Value(*e.timed_out));
  if (e.wake_at_ms) add(data, "wake_at_ms", json::Value(*e.wake_at_ms));
  if (e.wall_time_ns) add(data, "wall_time_ns", json::Value(*e.wall_time_ns));

  json::Object top;
  add(top, "data", json::Value(std::move(data)));
  add(top, "datacontenttype", json::Value("application/json"));
  add(top, "id", json::Value(event_id(e)));
  add(top, "orvanenamespace", json::Value(ns));
  add(top, "orvanequeue", json::Value(e.queue));
  add(top, "orvanetask", json::Value(e.task_name));
  add(top, "source", json::Value(source));
  add(top, "specversion", json::Value("1.0"));
  add(top, "subject", json::Value(e.job_id));
  add(top, "time", json::Value(rfc3339_millis(e.time_ms)));
  add(top, "type", json::Value(fmt::format("{}{}", kTypePrefix, events::event_kind_name(e.kind))));
  return json::Value(std::move(top));
}

std::string to_cloudevent_text(const events::JobEvent& e, std::string_view source, bool include_payload) {
  return to_cloudevent(e, source, include_payload).dump();
}

}  // namespace orvane::event
