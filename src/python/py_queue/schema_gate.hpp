// The schema a queue opened with auto_migrate=False finds: the migrations
// this build knows that the store's ledgers have not recorded, and the gate
// that keeps such a queue from running anything on that store until
// migrate() brought it up to date. A queue of this build on an older schema
// would fail part way through its work (a fan-out whose count column is
// missing leaves its run running for good), so it refuses every store call
// at once instead, naming what is pending.
// Thread-safety: the gate is read from any thread and opened once by
// migrate(); pending_migrations runs on the caller's thread, without the
// interpreter lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/storage.hpp"

namespace orvane::py_queue {

// The versions of the core and then the workflow migrations of this build
// that the store has not recorded, each list in version order. Versions the
// store holds beyond this build's (a newer release migrated it) are not
// looked at: both releases may share the store while an upgrade rolls. A
// ledger that does not exist is nothing pending: an empty store opens to be
// migrated later, and one whose workflow tables were never made still runs
// jobs (a workflow call then fails on the missing tables). Redis has no
// ledgers: always empty.
Result<std::vector<std::string>> pending_migrations(const storage::Storage& storage);

// Closed while the store is behind this build; opened by a successful
// migrate(), and never closed again.
class SchemaGate {
 public:
  SchemaGate() = default;
  // Closed, refusing with the text that names `pending` (not empty).
  explicit SchemaGate(const std::vector<std::string>& pending);

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void open() { closed_.store(false, std::memory_order_release); }
  // The refusal; read only while closed.
  const CoreError& refusal() const { return refusal_; }

 private:
  std::atomic<bool> closed_{false};
  CoreError refusal_ = CoreError::other("");
};

}  // namespace orvane::py_queue
