// The dialect-independent parts of the runners, shared by the SQLite and the
// PostgreSQL runner: the runner loop, the transaction of one migration and the
// report after a migrate. Not for use outside this directory.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/migrations/runner.hpp"
#include "core/storage/core_error.hpp"

namespace orvane::migrations::internal {

struct Dialect {
  std::function<Status()> create_ledger;
  std::function<Result<std::vector<std::string>>()> load_versions;
  std::function<Status(const Migration&)> apply;
};

Result<std::vector<std::string>> run(const Dialect& dialect, std::span<const Migration* const> list);

// One connection as the migration transaction sees it.
struct Connection {
  std::function<Status(std::string_view sql, Tolerance tolerance)> execute;
  // Whether a transaction is still open (the engine may have ended it).
  std::function<bool()> in_transaction;
};

// BEGIN, the ledger row, every statement of `migration`, COMMIT; on a failure
// the transaction is rolled back (unless the engine already ended it) and the
// first failure returned.
Status apply_in_transaction(const Connection& conn, std::string_view ledger_insert_sql,
                            const Migration& migration, bool is_postgres);

// The backends' migrate after the runner: the report of `applied`, then the
// archive step when given. A failure of either is returned.
Result<MigrationReport> report_after(Result<std::vector<std::string>> applied, const ArchiveHook& archive);

int64_t now_ms();

}  // namespace orvane::migrations::internal
