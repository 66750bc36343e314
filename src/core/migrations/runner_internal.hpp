// The dialect-independent parts of the runners, shared by the SQLite and the
// PostgreSQL runner: the runner loop, the transaction of one migration and the
// report after a migrate, over one engine connection that each runner
// describes once. Not for use outside this directory.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/migrations/runner.hpp"
#include "core/records/core_error.hpp"

namespace orvane::migrations::internal {

// One engine connection as the runner sees it.
struct Engine {
  bool is_postgres = false;
  // One statement under its tolerance.
  std::function<Status(std::string_view sql, Tolerance tolerance)> execute;
  // Whether a transaction is still open (the engine may have ended it).
  std::function<bool()> in_transaction;
  // The first column of every row of `select_sql`.
  std::function<Result<std::vector<std::string>>(std::string_view select_sql)> load_versions;
  // Creates the ledger table.
  std::function<Status(std::string_view sql)> create;
};

// Creates `ledger` when missing and applies every migration of `list` it does
// not hold (see run_sqlite in runner.hpp).
Result<std::vector<std::string>> run(const Engine& engine, std::string_view ledger,
                                     std::span<const Migration* const> list);

// BEGIN, the ledger row, every statement of `migration`, COMMIT; on a failure
// the transaction is rolled back (unless the engine already ended it) and the
// first failure returned.
Status apply_in_transaction(const Engine& engine, std::string_view ledger, const Migration& migration);

// The backends' migrate after the runner: the report of `applied`, then the
// archive step when given. A failure of either is returned.
Result<MigrationReport> report_after(Result<std::vector<std::string>> applied, const ArchiveHook& archive);

}  // namespace orvane::migrations::internal
