// Wake notifications; see wake_notify.hpp. Safe from any thread.
#include "core/storage/postgres/wake_notify.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <utility>

namespace orvane::storage::postgres {

namespace sc = sql_common;

namespace {
constexpr std::string_view kPrefix = "orvane_wake_";
constexpr size_t kMaxChannel = 63;  // longer identifiers are cut by the server
constexpr char kSep = '\x1f';
}  // namespace

std::string wake_channel(std::string_view schema) {
  if (kPrefix.size() + schema.size() <= kMaxChannel) return std::string(kPrefix) + std::string(schema);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : schema) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", kPrefix, hash);
}

std::optional<sc::Statement> notify_enqueued(std::string_view channel, std::span<const Job> jobs) {
  std::map<std::pair<std::optional<std::string>, std::string>, int64_t> earliest;
  for (const Job& j : jobs) {
    auto [it, fresh] = earliest.try_emplace({j.namespace_, j.queue}, j.scheduled_at);
    if (!fresh && j.scheduled_at < it->second) it->second = j.scheduled_at;
  }
  if (earliest.empty()) return std::nullopt;
  std::vector<std::string> payloads;
  payloads.reserve(earliest.size());
  for (const auto& [key, at] : earliest) {
    std::string p = fmt::format("{}{}{}", at, kSep, key.second);
    if (key.first) p += fmt::format("{}{}", kSep, *key.first);
    payloads.push_back(std::move(p));
  }
  return sc::Statement{"SELECT pg_notify($1, p) FROM unnest($2::text[]) AS p",
                       {sc::Value::text(channel), sc::Value::text_list(std::move(payloads))}};
}

sc::Statement notify_released_dependents(std::string_view channel, std::span<const std::string> completed) {
  // Each dependent is looked up by its id, one at a time (the subquery is
  // kept whole by OFFSET 0, and the status is tested outside it). Joined as
  // a whole the server may read the jobs by status instead, every Pending
  // job and every dead entry of the status index on each completion, even
  // when nothing depends on what completed, as is the common case.
  return sc::Statement{
      "SELECT pg_notify($1, w.at || chr(31) || w.queue || COALESCE(chr(31) || w.namespace, '')) FROM "
      "(SELECT j.namespace, j.queue, MIN(j.scheduled_at) AS at FROM job_dependencies d CROSS JOIN LATERAL "
      "(SELECT jobs.status, jobs.namespace, jobs.queue, jobs.scheduled_at FROM jobs WHERE jobs.id = d.job_id "
      "OFFSET 0) j WHERE d.depends_on_job_id = ANY($2::text[]) AND j.status = 0 GROUP BY j.namespace, j.queue) w",
      {sc::Value::text(channel), sc::Value::text_list({completed.begin(), completed.end()})}};
}

std::optional<WakePayload> parse_wake_payload(std::string_view payload) {
  const size_t first = payload.find(kSep);
  if (first == std::string_view::npos) return std::nullopt;
  WakePayload out;
  const auto [end, ec] = std::from_chars(payload.data(), payload.data() + first, out.run_at);
  if (ec != std::errc() || end != payload.data() + first) return std::nullopt;
  const std::string_view rest = payload.substr(first + 1);
  const size_t second = rest.find(kSep);
  out.queue = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) out.ns = std::string(rest.substr(second + 1));
  return out;
}

}  // namespace orvane::storage::postgres
