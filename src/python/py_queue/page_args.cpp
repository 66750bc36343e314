// The listings' argument checks and cursors; see page_args.hpp.
#include "python/py_queue/page_args.hpp"

#include <utility>

#include "core/storage/storage.hpp"
#include "python/py_queue/errors.hpp"

namespace orvane::py_queue {

// Refuses negative paging numbers and carries a listing's position between calls as text:
// next_cursor writes it and cursor_from reads it back.
void check_page(int64_t limit, int64_t offset) {
  if (limit < 0 || offset < 0) value_error("limit and offset must be non-negative");
}

void check_limit(int64_t limit) {
  if (limit < 0) value_error("limit must be non-negative");
}

std::optional<storage::KeysetCursor> cursor_from(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  auto parsed = storage::parse_cursor(*after);
  if (!parsed) value_error(parsed.error().message());
  return storage::KeysetCursor{parsed->first, std::move(parsed->second)};
}

std::optional<std::string> next_cursor(size_t rows, int64_t limit, int64_t last_key, const std::string& last_id) {
  // A short page ends the listing: 20 rows under a limit of 50 give no cursor. A full page ending
  // at key 1700 and id "ab" gives "1700:ab".
  if (rows == 0 || static_cast<int64_t>(rows) < limit) return std::nullopt;
  return std::to_string(last_key) + ":" + last_id;
}

}  // namespace orvane::py_queue
