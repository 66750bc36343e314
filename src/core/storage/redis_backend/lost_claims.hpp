// The claims whose replies were lost: a claim script the server may have run
// (the request went out, the connection failed before the answer came). Its
// jobs would be Running under claims their owner does not know it holds,
// with nobody to run them until their time-out, or for ever without one.
// The owner, the claim time and the epochs the claimer handed the script
// identify those claims exactly, so the owner looks them up and takes the
// jobs as claimed (claims.cpp).
//
//   add --> due at once --take_due--> looked up: found, gone; not found or
//   the lookup failed --keep--> due again a second later, dropped once
//   kForgetAfter has passed since the loss (the script never ran, or ran
//   and claimed nothing; the time-out scan settles anything missed)
//
// A lookup that finds nothing is repeated: the server may run a script that
// sat in the input of a connection it has not closed yet after the lookup.
//
// Thread-safety: every member may be called from any thread; an entry taken
// by take_due belongs to that caller alone until it is kept again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage::redis_backend {

struct LostClaim {
  std::string owner;
  int64_t now = 0;              // the claim time the script was given
  std::vector<int64_t> epochs;  // the epochs it was given, in order
  std::chrono::steady_clock::time_point lost_at{};
  std::chrono::steady_clock::time_point next_look{};
};

class LostClaims {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kForgetAfter{30};
  static constexpr std::chrono::seconds kLookAgainAfter{1};
  // Past it the oldest entries are dropped first.
  static constexpr size_t kMostKept = 256;

  // Due for a lookup at once.
  void add(std::string_view owner, int64_t now, std::vector<int64_t> epochs);
  // Takes out the entries of `owner` due for a lookup; cheap when empty.
  std::vector<LostClaim> take_due(std::string_view owner);
  // Puts back entries a lookup did not settle, due again after a second.
  void keep(std::vector<LostClaim> unsettled);

 private:
  void trim();

  std::mutex mutex_;
  std::vector<LostClaim> entries_;  // guarded by mutex_, oldest first
  std::atomic<size_t> count_{0};    // entries_.size(), read without the mutex
};

}  // namespace orvane::storage::redis_backend
