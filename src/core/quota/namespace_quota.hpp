// Namespace quotas: the quota document and its reader, the settings-key and
// rate grammars. Pure functions over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/core_error.hpp"

namespace orvane::quota {

enum class OnExcess : uint8_t { Reject = 0, Drop = 1 };

struct NamespaceQuota {
  std::optional<int64_t> max_pending;
  OnExcess on_excess = OnExcess::Reject;
  std::optional<std::string> enqueue_rate;
  std::optional<int64_t> max_running;
  std::optional<int64_t> max_archived_rows;
  std::optional<int64_t> max_dead_rows;

  // CoreError::Config "invalid namespace quota: {}" or a validate() error.
  static Result<NamespaceQuota> parse(std::string_view json_text);
  Status validate() const;

  bool operator==(const NamespaceQuota&) const = default;
};

// What a settings key names: the default quota, or a named namespace's.
struct QuotaKey {
  enum class Kind : uint8_t { Default, Namespace } kind = Kind::Default;
  std::string name;  // Namespace only

  bool operator==(const QuotaKey&) const = default;
};

inline constexpr std::string_view kDefaultQuotaKey = "quota:default";

std::optional<QuotaKey> parse_setting_key(std::string_view key);
// "quota:default" without a namespace, else "quota:ns:<len>:<name>".
std::string setting_key(const std::optional<std::string>& ns);
// (capacity, refill per second).
std::optional<std::pair<double, double>> parse_rate(std::string_view text);
// The namespace's enqueue token bucket key.
std::string enqueue_bucket_key(const std::optional<std::string>& ns);
// How texts show a namespace: "default" when there is none.
inline std::string_view shown_namespace(const std::optional<std::string>& ns) {
  return ns ? std::string_view(*ns) : std::string_view("default");
}

}  // namespace orvane::quota
