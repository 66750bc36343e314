// Quota loading and namespace admission; see admission.hpp.
#include "core/quota/admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace orvane::quota {

// Judges a batch of new jobs against the quotas of their namespaces. Jobs are grouped by
// namespace, each group's quota is loaded through the cache or from storage, and the group is
// tested as a whole, first against max_pending and then against its rate bucket. An excess either
// fails the whole call or marks the group's jobs as shed, depending on on_excess. Storage errors
// and unreadable quotas end the call with an error.
Result<QuotaCache::Entry> load_namespace_quota(QuotaCache& cache, const storage::Storage& storage,
                                               const std::optional<std::string>& ns) {
  if (auto hit = cache.fresh(ns)) return *hit;
  // Only the namespace's own key: "quota:default" covers jobs without one.
  auto stored = storage.get_setting(setting_key(ns));
  ORVANE_TRY(stored);
  if (!*stored) {
    // Having no quota is cached too, as a null entry, so that a fresh hit spares the storage read
    // for namespaces without limits as well.
    cache.store(ns, nullptr);
    return QuotaCache::Entry{};
  }
  auto parsed = NamespaceQuota::parse(**stored);
  if (!parsed) {
    // Unreadable limits are refused, never read as "unlimited"; nothing cached.
    return fail(CoreError::config(
        fmt::format("quota for namespace {} is unreadable, refusing rather than running unlimited: {}",
                    shown_namespace(ns), parsed.error().message())));
  }
  auto entry = std::make_shared<const NamespaceQuota>(std::move(*parsed));
  cache.store(ns, entry);
  return QuotaCache::Entry(entry);
}

}  // namespace orvane::quota

namespace orvane::admission {

Result<Verdict> admit(const storage::Storage& storage, storage::QuotaCache& cache, const std::vector<NewJob>& jobs) {
  Verdict verdict(jobs.size());
  // std::optional orders no namespace first, then names by bytes.
  std::map<std::optional<std::string>, std::vector<size_t>> groups;
  // Positions are kept instead of jobs, so that a group's verdict can be written back in input
  // order.
  for (size_t i = 0; i < jobs.size(); ++i) groups[jobs[i].namespace_].push_back(i);

  for (const auto& [ns, positions] : groups) {
    auto loaded = quota::load_namespace_quota(cache, storage, ns);
    ORVANE_TRY(loaded);
    if (!*loaded) continue;
    const quota::NamespaceQuota& q = **loaded;
    const auto n = static_cast<int64_t>(positions.size());
    std::optional<std::string> reason;
    bool over_pending = false;
    int64_t pending = 0;
    if (q.max_pending) {
      auto count = storage.count_namespace_jobs(ns, job_status_number(JobStatus::Pending));
      ORVANE_TRY(count);
      pending = *count;
      int64_t total;
      // A sum too large for int64_t is held at the maximum, since a wrapped negative total would
      // pass the limit.
      if (__builtin_add_overflow(pending, n, &total)) total = std::numeric_limits<int64_t>::max();
      // Reaching the limit exactly is allowed: with max_pending 100 and 95 pending, 5 more jobs
      // pass, while 6 make 101 and the whole group is over, not just the sixth job.
      over_pending = total > *q.max_pending;
    }
    bool over_rate = false;
    // A group already over max_pending skips the bucket and so spends no tokens.
    if (!over_pending && q.enqueue_rate) {
      if (auto rate = quota::parse_rate(*q.enqueue_rate)) {
        // Clamped before the cast, because a plain cast would wrap: 4294967297 jobs would ask for
        // 1 token.
        auto tokens = static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()));
        auto taken = storage.acquire_rate_limit(quota::enqueue_bucket_key(ns), tokens, rate->first, rate->second);
        ORVANE_TRY(taken);
        over_rate = !*taken;
      }
    }
    if (!over_pending && !over_rate) continue;
    std::string_view shown = quota::shown_namespace(ns);
    if (q.on_excess == quota::OnExcess::Reject) {
      // Returning here drops the verdicts of groups already judged, so one rejecting namespace
      // refuses the jobs of all namespaces in the call.
      if (over_pending) return fail(CoreError::queue_full(jobs[positions.front()].queue, pending, *q.max_pending));
      return fail(
          CoreError::rate_limit_exceeded(fmt::format("namespace '{}' enqueue_rate {}", shown, *q.enqueue_rate)));
    }
    std::string text =
        over_pending ? fmt::format("{} namespace '{}' is at max_pending {} ({} pending), and its on_excess is drop",
                                   "quota:", shown, *q.max_pending, pending)
                     : fmt::format("{} namespace '{}' is over enqueue_rate {}, and its on_excess is drop",
                                   "quota:", shown, *q.enqueue_rate);
    for (size_t p : positions) verdict[p] = text;
  }
  return verdict;
}

}  // namespace orvane::admission
