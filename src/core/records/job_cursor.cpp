/*
 * Turns the end of a full job page into a cursor and reads it back, splitting at the first colon
 * so that the rest may hold more.
 */
#include "core/records/job_cursor.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orvane::storage {

Result<std::pair<int64_t, std::string>> parse_cursor(std::string_view cursor) {
  auto invalid = [&] { return fail(CoreError::other(fmt::format("invalid cursor: {}", cursor))); };
  size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view num = cursor.substr(0, colon);
  std::string_view rest = cursor.substr(colon + 1);
  bool negative = false;
  if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
    negative = num.front() == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return invalid();
  for (char c : num)
    if (c < '0' || c > '9') return invalid();
  int64_t value = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), value);
  // Overflow ends here: 9223372036854775808 is refused.
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return invalid();
  // "+5:a" reads as 5 and "-0:a" as 0, but "-5:a" is refused.
  if ((negative && value != 0) || rest.empty()) return invalid();
  return std::pair<int64_t, std::string>{value, std::string(rest)};
}

JobPage page_of(std::vector<Job> jobs, int64_t limit) {
  JobPage page;
  // An exactly full last page still gets a cursor; a limit of 0 or less gives none.
  if (limit > 0 && static_cast<int64_t>(jobs.size()) >= limit && !jobs.empty()) {
    page.next_cursor = fmt::format("{}:{}", jobs.back().created_at, jobs.back().id);
  }
  page.jobs = std::move(jobs);
  return page;
}

}  // namespace orvane::storage
