// The migration model: a named, stateless step that renders its statements for
// one SQL dialect, plus the report a backend's migrate returns.
// Migration objects hold no state; one shared instance each, usable from any
// thread. MigrationStatement and MigrationReport are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::migrations {

// Which error counts as success when a statement runs on SQLite. PostgreSQL
// gets IF [NOT] EXISTS forms instead and consults no tolerance.
enum class Tolerance : uint8_t {
  None = 0,             // every error fails the statement
  DuplicateColumn = 1,  // "duplicate column" in the message text is success
  NoSuchColumn = 2,     // "no such column" in the message text is success
};

// One complete SQL statement for one dialect; values stand inline as literals.
struct MigrationStatement {
  std::string sql;
  Tolerance tolerance = Tolerance::None;

  bool operator==(const MigrationStatement&) const = default;
};

// One schema migration. There is no down step: migrations are never undone.
class Migration {
 public:
  virtual ~Migration() = default;
  // The version text ("0001_initial"): the identity the ledger records and the
  // runners sort by.
  virtual std::string_view name() const = 0;
  // The statements that take the schema from the previous version to this one.
  virtual std::vector<MigrationStatement> up(bool is_postgres) const = 0;
};

// Borrowed pointers to the shared instances; the runners copy and sort.
using MigrationList = std::vector<const Migration*>;

struct MigrationReport {
  std::vector<std::string> applied;           // core versions applied by this call, in order
  std::vector<std::string> workflow_applied;  // left empty by the backend migrate
  uint64_t archived_jobs = 0;                 // finished jobs moved into the archive afterwards
  bool schemaless = false;                    // true only for a backend without SQL schema
};

}  // namespace orvane::migrations
