// The claims whose replies were lost: a claim the server may have run (the
// request went out, the connection failed before the answer came: a cut, a
// restart, a time-out). Its jobs would be Running under claims their owner
// does not know it holds, with nobody to run them until their time-out, or
// for ever without one. The owner, the claim time and the epochs the claimer
// handed the server identify those claims exactly, so the owner's next
// claim looks them up and takes the jobs as claimed (Redis: claims.cpp;
// PostgreSQL: postgres/claims.cpp). SQLite runs its statements inside the
// caller's process: a claim's answer is the return of the call that made
// it, and is never lost on the way.
//
//   add --> due at once --take_due--> looked up: found, gone; not found
//   --keep--> due again a second later; the lookup failed --retry--> the
//   same; not looked up (the claim had its jobs already) --give_back--> due
//   at once; dropped once lookups the store answered have found nothing
//   for kForgetAfter (the claim never ran, or ran and claimed nothing), or
//   kGiveUpAfter after the loss (the time-out scan settles what is left)
//
// A lookup that finds nothing is repeated: the server may still run a claim
// that sat in the input of a connection it has not closed yet. Lookups that
// fail do not count: a store that is down for a while (a restart, a
// failover) answers the first lookup only once it is back.
//
// Thread-safety: every member may be called from any thread; an entry taken
// by take_due belongs to that caller alone until it is kept or given back.
// A fork holds the mutex across it (records/fork_held.hpp): a child claiming
// through an inherited queue finds it free and the entries whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/fork_held.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage {

struct LostClaim {
  std::string owner;
  int64_t now = 0;              // the claim time the server was given
  std::vector<int64_t> epochs;  // the epochs it was given, in order
  std::chrono::steady_clock::time_point lost_at{};
  std::chrono::steady_clock::time_point next_look{};
  // The first lookup the store answered without finding it.
  std::optional<std::chrono::steady_clock::time_point> first_miss;
};

class LostClaims {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kForgetAfter{30};
  static constexpr std::chrono::seconds kGiveUpAfter{600};
  static constexpr std::chrono::seconds kLookAgainAfter{1};
  // Past it the oldest entries are dropped first.
  static constexpr size_t kMostKept = 256;

  // The clock is monotonic and injectable for tests.
  explicit LostClaims(Now now = {}) : now_(std::move(now)) {}

  // Due for a lookup at once.
  void add(std::string_view owner, int64_t claim_time, std::vector<int64_t> epochs);
  // Takes out the entries of `owner` due for a lookup, oldest first; cheap
  // when empty.
  std::vector<LostClaim> take_due(std::string_view owner);
  // Puts back entries a lookup the store answered did not find, due again
  // after a second.
  void keep(std::vector<LostClaim> unsettled);
  // Puts back entries whose lookup failed, due again after a second.
  void retry(std::vector<LostClaim> failed);
  // Puts back entries taken and not looked up, due at once.
  void give_back(std::vector<LostClaim> untried);

 private:
  enum class Look { Missed, Failed, None };
  void put_back(std::vector<LostClaim> entries, Look look);
  static bool forgotten(const LostClaim& c, Clock::time_point now);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void trim() REQUIRES(mutex_);

  const Now now_;
  runtime::Mutex mutex_;
  // State below is protected by mutex_.
  std::vector<LostClaim> entries_ GUARDED_BY(mutex_);  // oldest first
  std::atomic<size_t> count_{0};                       // entries_.size(), read without the mutex
  const ForkHeld fork_held_{mutex_};
};

}  // namespace orvane::storage
