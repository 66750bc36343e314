// The worker registry's records: what a starting worker registers, and the
// row read back for listings. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {

// Registration input. The backend adds status "active" and one clock reading
// as both last_heartbeat and started_at.
struct WorkerRegistration {
  std::string worker_id;
  std::string queues;  // joined with ","
  int32_t threads = 0;
  std::optional<int32_t> pid;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::optional<std::string> hostname;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;
};

// One registry row, the sixteen columns in table order; NULL reads as absent.
struct WorkerRecord {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;

  bool operator==(const WorkerRecord&) const = default;
};

// The row a registration stores: active, heartbeat and start both now.
inline WorkerRecord registered_worker(const WorkerRegistration& reg, int64_t now) {
  return {reg.worker_id,
          now,
          reg.queues,
          "active",
          reg.tags,
          reg.resources,
          reg.resource_health,
          reg.threads,
          now,
          reg.hostname,
          reg.pid,
          reg.pool_type,
          reg.sdk,
          reg.sdk_version,
          reg.registry_fingerprint,
          reg.ns};
}

// A worker is live while its last heartbeat is at most this old.
inline constexpr int64_t kWorkerLivenessMs = 30'000;

// The distributed lock whose holder alone sweeps dead workers and the
// subscriptions they owned, and its hold.
inline constexpr std::string_view kReaperLock = "orvane:reaper";
inline constexpr int64_t kReaperLockTtlMs = 15'000;

}  // namespace orvane::storage
