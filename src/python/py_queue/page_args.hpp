// The argument checks and cursors shared by the PyQueue listings: the offset
// page check, the keyset limit check, and the "after" cursor text parsed into
// a keyset position. Raise ValueError with the listings' texts.
// Thread-safety: interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job_listing.hpp"

namespace orvane::py_queue {

// "limit and offset must be non-negative"
void check_page(int64_t limit, int64_t offset);
// "limit must be non-negative"
void check_limit(int64_t limit);
// None for no cursor; "invalid cursor: <text>" for one that does not parse.
std::optional<storage::KeysetCursor> cursor_from(const std::optional<std::string>& after);
// The next cursor of a keyset page: "<key>:<id>" of its last row when the page
// holds at least `limit` rows and is not empty.
std::optional<std::string> next_cursor(size_t rows, int64_t limit, int64_t last_key, const std::string& last_id);

}  // namespace orvane::py_queue
