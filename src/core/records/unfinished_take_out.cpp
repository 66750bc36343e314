// The text of a bulk take-out that failed part way; see unfinished_take_out.hpp.
#include "core/records/unfinished_take_out.hpp"

#include <fmt/format.h>

namespace orvane::storage {

CoreError unfinished_take_out(CoreError cause, std::string_view operation, uint64_t done, uint64_t in_flight) {
  const std::string lost =
      cause.unanswered()
          ? fmt::format(" (and up to {} more, whose write was sent and never answered, may be cancelled too)",
                        in_flight)
          : std::string();
  cause.append_detail(fmt::format(
      ": {} cancelled {} pending job(s) before it failed{}; the rest stay pending, and calling it again cancels them",
      operation, done, lost));
  return cause;
}

}  // namespace orvane::storage
