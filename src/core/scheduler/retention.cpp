// Retention windows, the default notice and the published document; see
// retention.hpp.
#include "core/scheduler/retention.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/scheduler/saturating.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler::retention {

namespace {

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kSecond = 1'000;

// A negative window becomes no window, so nothing is deleted for it. Zero is kept as a real
// window, whose cutoff is the present moment.
std::optional<int64_t> kept(std::optional<int64_t> w) {
  if (w && *w < 0) return std::nullopt;
  return w;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day falls at a year's end,
  // so month lengths before it never shift.
  z += 719468;
  // Floors to a 400-year cycle of 146097 days; plain division would round a negative z towards
  // zero. For z = -1 this gives -1, which keeps `doe` within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of a cycle, 146096, becomes
  // 146096 - 100 + 4 - 1 = 145999, hence year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 `doy` is 306, so mp = 1532 / 153 = 10, which
  // gives day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 + 1
  // = 1970.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Adapts the nested parse to the reader form that EffectiveRetention::deserialize passes for
// "windows"; `out` is assigned only when the parse succeeds.
json::Ok read_windows(const json::Value& v, RetentionConfig& out) {
  auto windows = RetentionConfig::deserialize(v);
  if (!windows) return std::unexpected(std::move(windows.error()));
  out = *windows;
  return {};
}

}  // namespace

json::Expected<RetentionConfig> RetentionConfig::deserialize(const json::Value& v) {
  static constexpr std::string_view kNames[] = {"archived_jobs_ttl_ms", "dead_letter_ttl_ms", "task_logs_ttl_ms",
                                                "task_metrics_ttl_ms", "job_errors_ttl_ms"};
  RetentionConfig out;
  json::Fields f(v, "struct RetentionConfig", kNames);
  // The numbers are positions in kNames, so the two must change together. A window left out
  // defaults to nullopt, meaning that history is kept.
  f.dflt(0, out.archived_jobs_ttl_ms, std::nullopt)
      .dflt(1, out.dead_letter_ttl_ms, std::nullopt)
      .dflt(2, out.task_logs_ttl_ms, std::nullopt)
      .dflt(3, out.task_metrics_ttl_ms, std::nullopt)
      .dflt(4, out.job_errors_ttl_ms, std::nullopt);
  if (auto st = f.finish(); !st) return std::unexpected(st.error());
  return out;
}

json::Expected<EffectiveRetention> EffectiveRetention::deserialize(const json::Value& v) {
  static constexpr std::string_view kNames[] = {"enabled", "defaulted", "namespace", "reported_at", "windows"};
  EffectiveRetention out;
  json::Fields f(v, "struct EffectiveRetention", kNames);
  // Unlike the windows inside it, these five fields are read as required, so a document without
  // one of them is an error.
  f.req(0, out.enabled)
      .req(1, out.defaulted)
      .req(2, out.namespace_)
      .req(3, out.reported_at)
      .req(4, out.windows, read_windows);
  if (auto st = f.finish(); !st) return std::unexpected(st.error());
  return out;
}

json::Expected<EffectiveRetention> EffectiveRetention::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return deserialize(doc->root());
}

// The first source present decides all five windows; sources are never mixed. A configuration with
// every window empty therefore turns retention off, and does not fall through to the result TTL or
// the built-in windows.
RetentionConfig default_windows(const std::optional<RetentionConfig>& configured,
                                std::optional<int64_t> result_ttl_ms) {
  if (configured) {
    // Filled by position, and all five share one type: a swapped pair would still compile and
    // apply one table's window to another.
    return {kept(configured->archived_jobs_ttl_ms), kept(configured->dead_letter_ttl_ms),
            kept(configured->task_logs_ttl_ms), kept(configured->task_metrics_ttl_ms),
            kept(configured->job_errors_ttl_ms)};
  }
  if (result_ttl_ms) {
    // A negative result TTL switches all five windows off instead of selecting the built-in ones.
    if (*result_ttl_ms < 0) return {};
    const int64_t w = *result_ttl_ms;
    return {w, w, w, w, w};
  }
  return {7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay};
}

// Picks the largest unit that divides the window exactly, so the text loses nothing: 129,600,000
// ms is a day and a half and reads "36h", while 1,500 reads "1500ms".
std::string window_text(int64_t ms) {
  if (ms % kDay == 0) return fmt::format("{}d", ms / kDay);
  if (ms % kHour == 0) return fmt::format("{}h", ms / kHour);
  if (ms % kMinute == 0) return fmt::format("{}m", ms / kMinute);
  if (ms % kSecond == 0) return fmt::format("{}s", ms / kSecond);
  return fmt::format("{}ms", ms);
}

std::string cutoff_text(int64_t ms) {
  // Floor division, so times before 1970 land on the right day and second.
  int64_t days = ms / kDay;
  int64_t rest = ms % kDay;
  // C++ division rounds towards zero, so -1 ms gives day 0 and rest -1; the correction makes it
  // day -1 and rest 86,399,999, printed as 1969-12-31T23:59:59.999+00:00.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // Years that don't fit four digits are shown as raw milliseconds; the cutoff of an enormous
  // window ends up here.
  if (year < 0 || year > 9999) return fmt::format("{}ms", ms);
  const int64_t h = rest / kHour, mi = rest % kHour / kMinute, s = rest % kMinute / kSecond, frac = rest % kSecond;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, h, mi, s);
  if (frac != 0) out += fmt::format(".{:03}", frac);
  out += "+00:00";
  return out;
}

std::string notice_text(std::string_view ns_shown, const RetentionConfig& w, int64_t now) {
  std::string out = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows "
      "below. Set explicit windows, or pass an empty retention config to disable.",
      ns_shown);
  const std::pair<std::string_view, std::optional<int64_t>> lines[] = {{"archived_jobs", w.archived_jobs_ttl_ms},
                                                                       {"dead_letter", w.dead_letter_ttl_ms},
                                                                       {"task_metrics", w.task_metrics_ttl_ms},
                                                                       {"job_errors", w.job_errors_ttl_ms},
                                                                       {"task_logs", w.task_logs_ttl_ms}};
  for (const auto& [table, window] : lines) {
    // A table without a window is not cleaned, so it gets no line in the notice.
    if (!window) continue;
    out += fmt::format("\n  {}: delete after {} (cutoff {})", table, window_text(*window),
                       cutoff_text(sat_sub(now, *window)));
  }
  return out;
}

void default_notice(std::string_view ns_shown, const RetentionConfig& windows, int64_t now) {
  ORVANE_LOG_WARN("orvane_core::scheduler::maintenance", "{}", notice_text(ns_shown, windows, now));
}

// The writer must be inside an open object. Only the "windows" object is closed here; the returned
// writer lets the caller add more fields, and the caller closes the outer object.
json::Writer& write_windows(json::Writer& w, const RetentionConfig& windows) {
  return w.key("windows")
      .begin_object()
      .field("archived_jobs_ttl_ms", windows.archived_jobs_ttl_ms)
      .field("dead_letter_ttl_ms", windows.dead_letter_ttl_ms)
      .field("task_logs_ttl_ms", windows.task_logs_ttl_ms)
      .field("task_metrics_ttl_ms", windows.task_metrics_ttl_ms)
      .field("job_errors_ttl_ms", windows.job_errors_ttl_ms)
      .end_object();
}

std::string serialize(const EffectiveRetention& doc) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("enabled", doc.enabled)
      .field("defaulted", doc.defaulted)
      .field("namespace", doc.namespace_)
      .field("reported_at", doc.reported_at);
  write_windows(w, doc.windows).end_object();
  return out;
}

storage::RetentionCutoffs cutoffs_at(const RetentionConfig& windows, int64_t now) {
  auto at = [now](std::optional<int64_t> w) -> std::optional<int64_t> {
    // Negative windows are turned away here too, since the caller's windows need not have passed
    // through default_windows. With now = 10,000,000 and a window of 3,600,000 the cutoff is
    // 6,400,000.
    if (!w || *w < 0) return std::nullopt;
    return sat_sub(now, *w);
  };
  return {at(windows.archived_jobs_ttl_ms), at(windows.dead_letter_ttl_ms), at(windows.task_logs_ttl_ms),
          at(windows.task_metrics_ttl_ms), at(windows.job_errors_ttl_ms)};
}

// Resolves the windows as default_windows does and asks the store only for counts at the resulting
// cutoffs. One `now` serves the cutoffs, the query and the reported reference time, so the figures
// agree with each other.
Result<std::string> dry_run_report(const storage::Storage& storage, const std::optional<RetentionConfig>& configured,
                                   std::optional<int64_t> result_ttl_ms, const std::optional<std::string>& ns,
                                   int64_t now) {
  const RetentionConfig windows = default_windows(configured, result_ttl_ms);
  auto counts = storage.dry_run_retention(cutoffs_at(windows, now), now, ns);
  ORVANE_TRY(counts);
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("enabled", windows.any())
      .field("defaulted", is_defaulted(configured, result_ttl_ms))
      .field("namespace", ns ? std::string_view(*ns) : std::string_view("default"))
      .field("reference_time", now);
  write_windows(w, windows)
      .key("counts")
      .begin_object()
      .field("archived_jobs", counts->archived_jobs)
      .field("dead_letter", counts->dead_letter)
      .field("task_logs", counts->task_logs)
      .field("task_metrics", counts->task_metrics)
      .field("job_errors", counts->job_errors)
      .end_object()
      .field("total", counts->total())
      .end_object();
  return out;
}

// No namespace and one named "default" share a key; namespace_of_key reads both back as no
// namespace.
std::string effective_key(const std::optional<std::string>& ns) {
  return fmt::format("{}{}", kEffectiveKeyPrefix, ns ? std::string_view(*ns) : std::string_view("default"));
}

// Two levels of optional: the outer is empty when the key lacks the prefix, the inner when the key
// belongs to the default namespace. Callers must test the outer one first.
std::optional<std::optional<std::string>> namespace_of_key(std::string_view key) {
  if (!key.starts_with(kEffectiveKeyPrefix)) return std::nullopt;
  const std::string_view name = key.substr(kEffectiveKeyPrefix.size());
  if (name == "default") return std::optional<std::string>{};
  return std::optional<std::string>(std::string(name));
}

// An unparseable document is logged and then treated as absent, so a bad stored value doesn't fail
// the caller.
std::optional<EffectiveRetention> read_published(std::string_view ns_shown, std::string_view text) {
  auto doc = EffectiveRetention::parse(text);
  if (!doc) {
    ORVANE_LOG_WARN("orvane_core::scheduler::retention", "published retention document for {} is unparseable: {}",
                    ns_shown, doc.error().text());
    return std::nullopt;
  }
  return *doc;
}

// Only a failed store read is an error; a missing or unparseable document yields an empty success.
// The stored text is parsed and written anew, so callers get this code's field order and not the
// raw setting.
Result<std::optional<std::string>> effective_for(const storage::Storage& storage,
                                                 const std::optional<std::string>& ns) {
  auto stored = storage.get_setting(effective_key(ns));
  ORVANE_TRY(stored);
  if (!*stored) return std::optional<std::string>{};
  auto doc = read_published(ns ? std::string_view(*ns) : std::string_view("default"), **stored);
  if (!doc) return std::optional<std::string>{};
  return std::optional<std::string>(serialize(*doc));
}

Status publish_effective(const storage::Storage& storage, const std::optional<std::string>& ns,
                         const EffectiveRetention& doc) {
  // Uses the same key and format that effective_for reads back; both sides must change together.
  return storage.set_setting(effective_key(ns), serialize(doc));
}

}  // namespace orvane::scheduler::retention
