// The keyset cursor of a job listing: "<created_at>:<job id>" of the last
// job of a full page, read back by the listing that continues after it.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_listing.hpp"

namespace orvane::storage {

// A keyset cursor "<non-negative number>:<rest>"; CoreError::Other
// "invalid cursor: <text>" otherwise.
Result<std::pair<int64_t, std::string>> parse_cursor(std::string_view cursor);

// The page of `jobs`, with the cursor of its last job when the page is full
// (`limit` jobs or more).
JobPage page_of(std::vector<Job> jobs, int64_t limit);

}  // namespace orvane::storage
