// Loading a namespace's quota through the backend's cache, and admission: the
// per-namespace check (max_pending, then the enqueue-rate bucket) that every
// call creating jobs passes. Runs on the caller's thread; the cache is the
// only shared state and guards itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/quota/namespace_quota.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/quota_cache.hpp"
#include "core/storage/storage.hpp"

namespace orvane::quota {

using storage::QuotaCache;

// The namespace's quota (null when it has none), cached for 2 s per handle.
Result<QuotaCache::Entry> load_namespace_quota(QuotaCache& cache, const storage::Storage& storage,
                                               const std::optional<std::string>& ns);

}  // namespace orvane::quota

namespace orvane::admission {

// One entry per input job, in input order: empty = admitted, else the shed reason.
using Verdict = std::vector<std::optional<std::string>>;

Result<Verdict> admit(const storage::Storage& storage, storage::QuotaCache& cache, const std::vector<NewJob>& jobs);

}  // namespace orvane::admission
