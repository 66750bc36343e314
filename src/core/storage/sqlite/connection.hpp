// One SQLite connection: statements prepared once per text and reused (the
// transaction-control texts too), typed value binding, row reading, and the
// per-connection transaction bookkeeping (nesting depth, broken marker) that
// the operation frame relies on. Writes take the pool's write gate first: a
// transaction from its BEGIN to its COMMIT or ROLLBACK, a write outside a
// transaction for its one statement.
//
// Thread-safety: a Connection is used by one thread at a time (the pool hands
// it out exclusively). The fault hook and the write gate it consults are
// shared and thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/connection_base.hpp"
#include "core/storage/sql_common/fault_slot.hpp"
#include "core/storage/sql_common/nullable_readers.hpp"
#include "core/storage/sql_common/statement.hpp"
#include "core/storage/sqlite/checkpointer.hpp"
#include "core/storage/sqlite/sqlite_options.hpp"
#include "core/storage/sqlite/write_gate.hpp"

namespace orvane::storage::sqlite {

using sql_common::Statement;
using sql_common::StatementBatch;
using sql_common::Value;

// Shared by a pool and its connections; empty in production.
using FaultSlot = sql_common::FaultSlot<FaultHook>;

// One column value as SQLite stored it.
struct Cell {
  enum class Kind : uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text and Blob
};

// One result row. The typed readers convert as SQLite would (an integer read
// as text gives its decimal form); a NULL reads as 0 / "" / empty, or as
// nullopt through the opt_ readers.
class Row : public sql_common::NullableReaders<Row> {
 public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  size_t size() const { return cells_.size(); }
  const Cell& cell(size_t i) const { return cells_.at(i); }
  bool is_null(size_t i) const { return cells_.at(i).kind == Cell::Kind::Null; }

  int64_t int64(size_t i) const;
  int32_t int32(size_t i) const { return static_cast<int32_t>(int64(i)); }
  bool boolean(size_t i) const { return int64(i) != 0; }
  double float64(size_t i) const;
  std::string text(size_t i) const;
  std::vector<uint8_t> blob(size_t i) const;

 private:
  std::vector<Cell> cells_;
};

class Connection;

// The rows of one statement, read one at a time, so that a caller that stops
// early never pays for the rows it does not look at. Other statements may run
// on the same connection between two next() calls; the cursor's statement is
// reset when the cursor goes away.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  ~Cursor();
  // The next row, nullopt at the end.
  Result<std::optional<Row>> next();

 private:
  friend class Connection;
  Cursor(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool done_ = false;
};

class Connection : public sql_common::ConnectionBase<Connection, Row> {
 public:
  // Opens `target` (a path or a "file:" URI) read-write, creating the file,
  // and runs the four connection pragmas in order. Writes take `gate` when
  // one is given.
  static Result<std::unique_ptr<Connection>> open(const std::string& target, std::shared_ptr<const FaultSlot> faults,
                                                  std::shared_ptr<WriteGate> gate = nullptr);
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Fixed text without values (pragmas, transaction control, DDL).
  Status exec(std::string_view sql);
  // One statement; returns the number of rows it changed.
  Result<int64_t> execute(const Statement& st);
  // Every statement of the batch in order, inside one savepoint when asked;
  // returns the summed changed-row count.
  Result<int64_t> execute(const StatementBatch& batch);
  Result<std::vector<Row>> query(const Statement& st);
  // A read-only statement stepped row by row (see Cursor).
  Result<Cursor> cursor(const Statement& st);

  // Transaction bookkeeping (see transaction.hpp for the frame itself;
  // depth() and the savepoints are sql_common/connection_base.hpp's).
  bool broken() const { return broken_; }
  Status begin(std::string_view begin_sql);
  Status commit();
  Status rollback();
  // Refused on a broken connection, whose transaction state is unknown.
  Status savepoint_rollback();

  // Checkout probe ("SELECT 1"); bypasses the fault hook.
  bool ping();
  // Set by the pool while this connection is checked out as its writer, the
  // write gate held for the whole checkout: nothing here takes it again.
  void set_checkout_gate(bool held) { checkout_gate_ = held; }
  bool checkout_gate() const { return checkout_gate_; }
  // Hands this connection's log checkpoints to `checkpointer`, kept alive
  // until the connection closes.
  void checkpoint_through(std::shared_ptr<Checkpointer> checkpointer);

 private:
  friend class Cursor;
  Connection(sqlite3* db, std::shared_ptr<const FaultSlot> faults, std::shared_ptr<WriteGate> gate);
  Result<sqlite3_stmt*> cached(std::string_view sql);
  // `borrow`: bind texts and blobs in place (see bind_values).
  Result<sqlite3_stmt*> prepare(const Statement& st, bool borrow = false);
  // Steps a prepared statement to its end, under the write gate when it
  // writes outside a transaction.
  Status step_to_end(sqlite3_stmt* stmt, std::vector<Row>* rows);
  CoreError error(int rc) const;
  std::optional<CoreError> injected(std::string_view sql) const;
  void take_gate();
  void drop_gate();

  sqlite3* db_;
  std::shared_ptr<const FaultSlot> faults_;
  std::shared_ptr<WriteGate> gate_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives db_: its hook points at it
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  int open_cursors_ = 0;  // the cache is never flushed while a cursor steps
  bool broken_ = false;
  bool gate_held_ = false;      // taken by this connection for one transaction or statement
  bool checkout_gate_ = false;  // held by the pool for the whole checkout
};

}  // namespace orvane::storage::sqlite
