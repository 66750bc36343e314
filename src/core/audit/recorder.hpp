// The dashboard audit recorder of one queue object. The dashboard reports each
// answered request; record() classifies it in memory and hands its records to
// a bounded channel without waiting, and one writer thread ("orvane-audit")
// drains the channel, appends the records in batches through the storage
// facade and, once an hour, prunes the namespace's records past the retention.
// A request is never slowed down or failed by the audit: a full channel drops
// the record with a warning carrying its JSON document.
//
//   not recording --start--> recording --close--> not recording
//
// start() while recording changes nothing (the first namespace and retention
// stay); close() lets the writer store what is queued, waits at most 10 s for
// it, and may be followed by a new start() with a new writer. The destructor
// closes.
//
// Thread-safety: every member is safe from any thread. One mutex serialises
// start, record and close; nothing waits while holding it (close takes the
// session out and waits after releasing it, so records reported meanwhile
// find the recorder not recording).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/mutex.hpp"
#include "core/storage/storage.hpp"

namespace orvane::audit {

inline constexpr size_t kChannelCapacity = 4096;
inline constexpr size_t kMaxBatch = 256;
inline constexpr std::chrono::seconds kPrunePeriod{3600};
inline constexpr std::chrono::seconds kCloseWait{10};
inline constexpr std::string_view kDefaultNamespace = "default";

class AuditRecorder {
 public:
  AuditRecorder();
  ~AuditRecorder();
  AuditRecorder(const AuditRecorder&) = delete;
  AuditRecorder& operator=(const AuditRecorder&) = delete;

  // Starts the writer on `storage` (a handle of its own) under `ns`
  // ("default" when none). CoreError::Other with the system's text when the
  // thread cannot start; the recorder then stays not recording.
  Status start(storage::Storage storage, const std::optional<std::string>& ns, std::chrono::seconds retention);
  // Never fails and never waits on storage; nothing is recorded while not
  // recording. Without a user name the request is anonymous.
  void record(std::string_view method, std::string_view path, uint16_t status, const std::optional<std::string>& user);
  // Returns once the writer has stored what was queued, or after 10 s.
  void close();

  bool recording() const;
  // Records waiting in the channel (not those of the batch being appended).
  size_t queued() const;

 private:
  struct Session;
  mutable runtime::Mutex mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
};

}  // namespace orvane::audit
