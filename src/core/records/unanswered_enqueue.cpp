// The text of an unanswered enqueue; see unanswered_enqueue.hpp.
#include "core/records/unanswered_enqueue.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvane::storage {

CoreError unanswered_enqueue(CoreError cause, std::span<const std::string> ids) {
  // One id "a" reads "job a"; "a" and "b" read "the 2 job(s) a, b". An empty span takes the second
  // form with a count of 0, so front() is never called on it.
  const std::string what =
      ids.size() == 1 ? "job " + ids.front() : fmt::format("the {} job(s) {}", ids.size(), fmt::join(ids, ", "));
  cause.append_detail(fmt::format(
      ": no answer to the enqueue of {}, which may have been stored; look it up by its id before enqueueing it "
      "again (an enqueue with a unique_key is safe to repeat)",
      what));
  return cause.mark_unanswered();
}

CoreError unsent_enqueue(CoreError cause) {
  cause.append_detail(
      ": no answer before the enqueue's write was sent; no job was stored, and the enqueue is safe to repeat");
  // Replaces an unanswered mark the failed read may have left, which would otherwise make
  // told_whether_stored report the jobs as possibly stored.
  return cause.mark_unwritten();
}

CoreError uncommitted_enqueue(CoreError cause) {
  cause.append_detail(": the enqueue's write was not committed; no job was stored, and the enqueue is safe to repeat");
  return cause.mark_unwritten();
}

}  // namespace orvane::storage
