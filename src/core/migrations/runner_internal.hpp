// The dialect-independent runner loop, shared by run_sqlite and run_postgres.
// Not for use outside this directory.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/storage/core_error.hpp"

namespace orvane::migrations::internal {

struct Dialect {
  std::function<Status()> create_ledger;
  std::function<Result<std::vector<std::string>>()> load_versions;
  std::function<Status(const Migration&)> apply;
};

Result<std::vector<std::string>> run(const Dialect& dialect, std::span<const Migration* const> list);

int64_t now_ms();

}  // namespace orvane::migrations::internal
