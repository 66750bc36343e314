// The candidates of a job listing in the listing's order (newest created
// first, a tie by the larger id first), read from the indices a batch at a
// time, so that a listing reads about as many ids as it returns instead of
// every id of its status or of the store.
//
// The live jobs come in creation order from jobs:all, the archived ones from
// archived:by_created:<status>, every order of a listing read in the same
// script call, a batch at a time, so that a job moving into the archive
// meanwhile is met once, live or archived. That call first mends the
// archive's order where a writer of the previous release archived or
// deleted jobs without it. A filter that has an index of its own
// (status, queue, task and namespace on live jobs; queue and namespace in the
// archive) is tested on each batch by membership, ids only; when the
// smallest such index is small beside the walk it would take to find the
// page, its members are read and ordered instead. The documents are the
// caller's to load and to filter again: an index is a hint, the document is
// the truth.
//
// Thread-safety: one order belongs to one listing call on one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job_listing.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

struct ListingCandidate {
  std::string id;
  int64_t created_at = 0;
  bool archived = false;  // its document is archived:<id>, else job:<id>
};

class ListingOrder {
 public:
  // The candidates for `filter` strictly after `cursor`, if given. `want` is
  // how many jobs the caller means to read (skipped ones too); it only
  // chooses between walking an order and reading a small index whole.
  static Result<ListingOrder> open(Connection& conn, const RedisStorage& store, const JobListFilter& filter,
                                   const std::optional<KeysetCursor>& cursor, size_t want);

  ListingOrder(ListingOrder&&) noexcept;
  ListingOrder& operator=(ListingOrder&&) noexcept;
  ~ListingOrder();

  // Up to `n` further candidates in order, fewer only at the end. A job
  // found both live and archived (archived between a list read whole and a
  // later read) comes once, as its archived copy.
  Result<std::vector<ListingCandidate>> next(Connection& conn, size_t n);

  struct Source;

 private:
  ListingOrder();

  // Reads every walked source on from `position_`, in one call, and moves
  // `position_` and `read_to_` to where they all stand.
  Status read_batch(Connection& conn, size_t count);

  std::string prefix_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::optional<KeysetCursor> position_;  // where the next batch starts; an empty id: before that time's jobs
  std::optional<KeysetCursor> read_to_;   // every walked source is read up to here
  std::optional<int64_t> oldest_;         // inclusive
  bool walked_out_ = false;               // every walked source is read to its end
  bool repairs_ = false;                  // the archive is walked: mend its order first
  std::optional<std::string> last_id_;
};

}  // namespace orvane::storage::redis_backend
