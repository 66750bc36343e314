// The quota document reader and the key and rate grammars.
#include "core/quota/namespace_quota.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json/json.hpp"
#include "core/records/debug_text.hpp"

namespace orvane::quota {
namespace {

// Reads quota documents from JSON and checks their limits, and converts namespaces to and from the
// keys they are stored under. A document may be an object or a positional array; the array is
// first turned into an object so that both go through the same field reader and validation. Keys
// carry the byte length of the namespace, which keeps names containing ":" unambiguous. The rate
// grammar serves both validation here and the token bucket at admission.
constexpr std::string_view kFieldNames[] = {"max_pending", "on_excess",         "enqueue_rate",
                                            "max_running", "max_archived_rows", "max_dead_rows"};

std::optional<OnExcess> on_excess_from_name(std::string_view s) {
  if (s == "reject") return OnExcess::Reject;
  if (s == "drop") return OnExcess::Drop;
  return std::nullopt;
}

json::Ok read_on_excess(const json::Value& v, OnExcess& out) {
  auto bad = [](std::string what) { return std::unexpected(json::Error{std::move(what)}); };
  if (v.is_string()) {
    if (auto e = on_excess_from_name(v.as_string())) {
      out = *e;
      return {};
    }
    return bad(fmt::format("unknown variant `{}`, expected `reject` or `drop`", v.as_string()));
  }
  // The one-key object form: {"drop": null}.
  if (v.is_object() && v.as_object().size() == 1) {
    const json::Member& m = v.as_object().front();
    // The value must be null: {"drop": null} is accepted, {"drop": 1} falls through to the type
    // error.
    if (auto e = on_excess_from_name(m.key); e && m.value.is_null()) {
      out = *e;
      return {};
    }
  }
  return bad("invalid type: expected `reject` or `drop`");
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail, since a non-blank character was found above. For " 5 " both
  // positions are 1, which gives a length of 1.
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

Result<NamespaceQuota> NamespaceQuota::parse(std::string_view json_text) {
  auto invalid = [](const json::Error& e) {
    return fail(CoreError::config(fmt::format("invalid namespace quota: {}", e.text())));
  };
  auto doc = json::parse(json_text);
  if (!doc) return invalid(doc.error());
  NamespaceQuota q;
  json::Value root = std::move(*doc).take();
  if (root.is_array()) {
    // The array form may stop early: missing trailing values take their
    // defaults, so it is read as the object of the values given.
    if (root.as_array().size() > std::size(kFieldNames)) {
      return invalid(json::Error{
          fmt::format("invalid length {}, expected struct NamespaceQuota with 6 elements", root.as_array().size())});
    }
    json::Value object = json::Value::object();
    // Position selects the name, so [100, "drop"] becomes {"max_pending": 100, "on_excess":
    // "drop"}.
    for (size_t i = 0; i < root.as_array().size(); ++i) object.set(kFieldNames[i], root.as_array()[i]);
    root = std::move(object);
  }
  // The numbers below are indexes into kFieldNames, whose order is also that of the array form.
  // Reordering the names means renumbering these calls, and changes what stored arrays mean.
  json::Fields f(root, "struct NamespaceQuota", kFieldNames);
  f.opt(0, q.max_pending);
  f.dflt(1, q.on_excess, OnExcess::Reject, read_on_excess);
  f.opt(2, q.enqueue_rate);
  f.opt(3, q.max_running);
  f.opt(4, q.max_archived_rows);
  f.opt(5, q.max_dead_rows);
  if (auto st = f.finish(); !st) return invalid(st.error());
  ORVANE_TRY(q.validate());
  return q;
}

Status NamespaceQuota::validate() const {
  const std::pair<std::string_view, const std::optional<int64_t>*> limits[] = {
      {"max_pending", &max_pending},
      {"max_running", &max_running},
      {"max_archived_rows", &max_archived_rows},
      {"max_dead_rows", &max_dead_rows}};
  for (const auto& [name, value] : limits) {
    // value points to the optional, so *value asks whether the limit is set and **value is its
    // number. Zero is a valid limit; an unset one is skipped.
    if (*value && **value < 0)
      return fail(CoreError::config(fmt::format("namespace quota {} must not be negative", name)));
  }
  if (enqueue_rate && !parse_rate(*enqueue_rate)) {
    return fail(CoreError::config(
        fmt::format("namespace quota enqueue_rate {} is not a rate like \"100/s\"", debug_quoted(*enqueue_rate))));
  }
  return {};
}

std::optional<QuotaKey> parse_setting_key(std::string_view key) {
  if (key == kDefaultQuotaKey) return QuotaKey{QuotaKey::Kind::Default, {}};
  constexpr std::string_view kPrefix = "quota:ns:";
  if (key.size() < kPrefix.size() || !key.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kPrefix.size());
  // The first colon ends the length and later ones belong to the name: "quota:ns:3:a:b" has length
  // 3 and name "a:b".
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view len = rest.substr(0, colon);
  // A leading "+" and leading zeros are accepted, so "+3" and "03" both read as 3, although
  // setting_key writes neither.
  if (len.starts_with('+')) len.remove_prefix(1);
  if (len.empty()) return std::nullopt;
  for (char c : len)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(len.data(), len.data() + len.size(), n);
  // The digits were checked above, so what fails here is a length too large for uint64_t.
  if (r.ec != std::errc() || r.ptr != len.data() + len.size()) return std::nullopt;
  std::string_view name = rest.substr(colon + 1);
  // The length counts bytes, not characters, and must match exactly. "quota:ns:0:" is valid and
  // names the empty namespace, which is distinct from having none.
  if (name.size() != n) return std::nullopt;
  return QuotaKey{QuotaKey::Kind::Namespace, std::string(name)};
}

std::string setting_key(const std::optional<std::string>& ns) {
  if (!ns) return std::string(kDefaultQuotaKey);
  return fmt::format("quota:ns:{}:{}", ns->size(), *ns);
}

std::optional<std::pair<double, double>> parse_rate(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string count_text(trim(text.substr(0, slash)));
  std::string_view unit = trim(text.substr(slash + 1));
  if (count_text.empty()) return std::nullopt;
  // A plain decimal number: strtod alone would also take hex and "inf".
  for (char c : count_text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  double count = std::strtod(count_text.c_str(), &end);
  // The character check still lets through text such as "1-2" or "5e"; strtod stops early on
  // these, so the end pointer must reach the end of the text.
  if (end != count_text.c_str() + count_text.size()) return std::nullopt;
  // "1e999" passes the checks above but overflows to infinity, and is refused here. A count below
  // 1 is refused for every unit, so "0.5/s" is not a rate while "30/m" is, at the same speed.
  if (!std::isfinite(count) || count < 1) return std::nullopt;
  double per_second;
  if (unit == "s" || unit == "sec" || unit == "second")
    per_second = count;
  else if (unit == "m" || unit == "min" || unit == "minute")
    per_second = count / 60;
  else if (unit == "h" || unit == "hr" || unit == "hour")
    per_second = count / 3600;
  else
    return std::nullopt;
  // The count is the bucket's capacity whatever the unit; only the refill is scaled. "120/m" gives
  // a capacity of 120 and a refill of 2 per second.
  return std::pair{count, per_second};
}

std::string enqueue_bucket_key(const std::optional<std::string>& ns) {
  // No namespace can collide with this key, because named ones carry a length: a namespace called
  // "-" gets "quota::1:-::enqueue".
  if (!ns) return "quota::-::enqueue";
  return fmt::format("quota::{}:{}::enqueue", ns->size(), *ns);
}

}  // namespace orvane::quota
