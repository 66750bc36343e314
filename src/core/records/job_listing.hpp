// The filters and keyset cursors of the job listings over live and archived
// jobs. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::storage {

struct JobListFilter {
  std::optional<int32_t> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // substring, matched as it is (% and _ too)
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;   // inclusive, ms
  std::optional<int64_t> created_before;  // inclusive, ms
  std::optional<std::string> namespace_;
};

// Position after the last row of a page: (created_at, id) for job listings,
// (completed_at, id) for the archive listing.
struct KeysetCursor {
  int64_t key = 0;
  std::string id;
};

}  // namespace orvane::storage

#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage {

// One keyset page; `next_cursor` ("<created_at>:<id>" of the last job) only
// when the page is full.
struct JobPage {
  std::vector<Job> jobs;
  std::optional<std::string> next_cursor;
};

}  // namespace orvane::storage
