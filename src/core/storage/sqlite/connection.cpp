// One SQLite connection with its prepared-statement cache and transaction
// bookkeeping. See connection.hpp for the contract.
#include "core/storage/sqlite/connection.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "core/migrations/db_error.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "core/storage/sqlite/frame_write_vfs.hpp"
#include "core/storage/sqlite/statement_bind.hpp"

namespace orvane::storage::sqlite {
namespace {

// Statements differ only by text shape (list lengths); the cache stays small
// in practice, and this bound keeps pathological callers from growing it.
constexpr size_t kStatementCacheCap = 512;

// Each connection's settings, in order. The page size comes first and only
// takes on a file with nothing in it yet (the first write fixes it): an
// existing file keeps the one it was made with. Every commit writes each page
// it touched to the log whole, with its checksum, and a claim or a settle
// touches a handful of pages to change a few hundred bytes in each: at 2 KiB
// a page the log takes half the bytes per commit, which the write lock holds
// for, and a default drain ran 6-15% faster. Rows of 2-4 KiB spill into an
// overflow page here that fit in a 4 KiB page (a few percent slower); rows
// larger than that spill either way. Setting it reads nothing, so the journal
// mode is still the first read of the file.
constexpr std::string_view kNewFilePageSize = "PRAGMA page_size = 2048";
constexpr std::string_view kPragmas[] = {
    kNewFilePageSize,
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

Cell read_cell(sqlite3_stmt* st, int i) {
  Cell c;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      c.kind = Cell::Kind::Integer;
      c.integer = sqlite3_column_int64(st, i);
      break;
    case SQLITE_FLOAT:
      c.kind = Cell::Kind::Real;
      c.real = sqlite3_column_double(st, i);
      break;
    case SQLITE_TEXT: {
      c.kind = Cell::Kind::Text;
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      c.bytes.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      break;
    }
    case SQLITE_BLOB: {
      c.kind = Cell::Kind::Blob;
      auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      if (p && n > 0) c.bytes.assign(p, static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return c;
}

}  // namespace

int64_t Row::int64(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Cell::Kind::Integer:
      return c.integer;
    case Cell::Kind::Real:
      return static_cast<int64_t>(c.real);
    case Cell::Kind::Text:
    case Cell::Kind::Blob: {
      int64_t v = 0;
      auto r = std::from_chars(c.bytes.data(), c.bytes.data() + c.bytes.size(), v);
      return r.ec == std::errc() ? v : 0;
    }
    case Cell::Kind::Null:
      return 0;
  }
  return 0;
}

double Row::float64(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Cell::Kind::Integer:
      return static_cast<double>(c.integer);
    case Cell::Kind::Real:
      return c.real;
    case Cell::Kind::Text:
    case Cell::Kind::Blob:
      return std::strtod(c.bytes.c_str(), nullptr);
    case Cell::Kind::Null:
      return 0;
  }
  return 0;
}

std::string Row::text(size_t i) const {
  const Cell& c = cells_.at(i);
  switch (c.kind) {
    case Cell::Kind::Integer:
      return std::to_string(c.integer);
    case Cell::Kind::Real:
      return fmt::format("{}", c.real);
    case Cell::Kind::Text:
    case Cell::Kind::Blob:
      return c.bytes;
    case Cell::Kind::Null:
      return {};
  }
  return {};
}

std::vector<uint8_t> Row::blob(size_t i) const {
  const Cell& c = cells_.at(i);
  if (c.kind == Cell::Kind::Text || c.kind == Cell::Kind::Blob) return {c.bytes.begin(), c.bytes.end()};
  if (c.kind == Cell::Kind::Null) return {};
  std::string t = text(i);
  return {t.begin(), t.end()};
}

Cursor::Cursor(Cursor&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), done_(other.done_) {
  other.conn_ = nullptr;
  other.stmt_ = nullptr;
}

Cursor::~Cursor() {
  if (!conn_) return;
  sqlite3_reset(stmt_);
  --conn_->open_cursors_;
}

Result<std::optional<Row>> Cursor::next() {
  if (done_) return std::optional<Row>();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(stmt_);
    std::vector<Cell> cells;
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(read_cell(stmt_, i));
    return std::optional<Row>(Row(std::move(cells)));
  }
  done_ = true;
  if (rc != SQLITE_DONE) {
    CoreError e = conn_->error(rc);
    sqlite3_reset(stmt_);
    return fail(std::move(e));
  }
  return std::optional<Row>();
}

Connection::Connection(sqlite3* db, std::shared_ptr<const FaultSlot> faults, std::shared_ptr<WriteGate> gate)
    : db_(db), faults_(std::move(faults)), gate_(std::move(gate)) {}

Connection::~Connection() {
  sql_common::fork_gate::Work work;
  for (auto& [text, st] : cache_) sqlite3_finalize(st);
  // close_v2 also rolls back a transaction a failed ROLLBACK left open; only
  // then is the write turn free for the next writer.
  sqlite3_close_v2(db_);
  drop_gate();
}

void Connection::take_gate() {
  if (gate_ && !gate_held_ && !checkout_gate_) gate_held_ = gate_->acquire(WriteGate::kWait);
}

void Connection::drop_gate() {
  if (!gate_held_) return;
  gate_held_ = false;
  gate_->release();
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& target, std::shared_ptr<const FaultSlot> faults,
                                                     std::shared_ptr<WriteGate> gate) {
  // The caller's stretch, when it has one, lasts until the connection has
  // its place; this one covers the open itself.
  sql_common::fork_gate::Work work;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // Each log frame in one write call; frame_write_vfs.hpp says why that is sound.
  int rc = sqlite3_open_v2(target.c_str(), &db, flags, frame_write_vfs());
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(CoreError::database(fmt::format("cannot open database file {}: {}", target, text),
                                    migrations::sqlite_error_kind(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  // Several connections switch a fresh file to WAL at once; the C-level busy
  // wait lets the first pragma wait instead of failing before busy_timeout runs.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Connection> conn(new Connection(db, std::move(faults), std::move(gate)));
  for (std::string_view pragma : kPragmas) {
    char* err = nullptr;
    rc = sqlite3_exec(db, std::string(pragma).c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string text = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      // The journal mode is the first read of the file: a file that is not a
      // database, or cannot be opened after all, shows there.
      return fail(CoreError::database(fmt::format("{} failed on {}: {}", pragma, target, text),
                                      migrations::sqlite_error_kind(rc)));
    }
  }
  return conn;
}

void Connection::checkpoint_through(std::shared_ptr<Checkpointer> checkpointer) {
  checkpointer_ = std::move(checkpointer);
  checkpointer_->watch(db_);
}

CoreError Connection::error(int rc) const {
  if ((rc & 0xff) == SQLITE_FULL && checkpointer_) checkpointer_->write_failed();
  return migrations::sqlite_error(db_, rc);
}

std::optional<CoreError> Connection::injected(std::string_view sql) const {
  if (!faults_) return std::nullopt;
  auto rc = faults_->check(sql);
  if (!rc) return std::nullopt;
  if ((*rc & 0xff) == SQLITE_FULL && checkpointer_) checkpointer_->write_failed();
  return CoreError::database(fmt::format("{} (injected)", sqlite3_errstr(*rc)), migrations::sqlite_error_kind(*rc));
}

Status Connection::exec(std::string_view sql) {
  if (auto e = injected(sql)) return fail(std::move(*e));
  auto stmt = cached(sql);
  ORVANE_TRY(stmt);
  if (!*stmt) {
    // Not a single statement: run the text as a whole.
    char* err = nullptr;
    int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
  }
  sqlite3_reset(*stmt);
  return step_to_end(*stmt, nullptr);
}

// The cached statement of `sql`, prepared on first use; nullptr when the text
// holds more than one statement (never cached).
Result<sqlite3_stmt*> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error(rc));
  if (tail && tail != sql.data() + sql.size() &&
      std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail)).find_first_not_of(" \t\n\r;") !=
          std::string_view::npos) {
    sqlite3_finalize(stmt);
    return static_cast<sqlite3_stmt*>(nullptr);
  }
  if (cache_.size() >= kStatementCacheCap && open_cursors_ == 0) {
    for (auto& [text, old] : cache_) sqlite3_finalize(old);
    cache_.clear();
  }
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

Result<sqlite3_stmt*> Connection::prepare(const Statement& st, bool borrow) {
  if (auto e = injected(st.sql)) return fail(std::move(*e));
  auto found = cached(st.sql);
  ORVANE_TRY(found);
  sqlite3_stmt* stmt = *found;
  if (!stmt) return fail(CoreError::database("a statement text must hold exactly one statement"));
  // An open cursor's statement cannot be run again until the cursor is gone.
  if (open_cursors_ > 0 && sqlite3_stmt_busy(stmt)) {
    return fail(CoreError::database("statement is in use by an open cursor"));
  }
  ORVANE_TRY(sql_common::refuse_nul_texts(st.binds));
  sqlite3_reset(stmt);
  // Every placeholder is bound below; only a shorter list leaves old values.
  if (static_cast<int>(st.binds.size()) < sqlite3_bind_parameter_count(stmt)) sqlite3_clear_bindings(stmt);
  if (int rc = bind_values(stmt, st.binds, borrow); rc != SQLITE_OK) {
    if (borrow) sqlite3_clear_bindings(stmt);
    for (const Value& v : st.binds)
      if (v.type() == sql_common::ValueType::TextList || v.type() == sql_common::ValueType::Int32List)
        return fail(CoreError::database("a list value cannot be bound on SQLite"));
    return fail(error(rc));
  }
  return stmt;
}

Status Connection::step_to_end(sqlite3_stmt* stmt, std::vector<Row>* rows) {
  const bool gated = !gate_held_ && !checkout_gate_ && sqlite3_get_autocommit(db_) && !sqlite3_stmt_readonly(stmt);
  if (gated) take_gate();
  const int n = rows ? sqlite3_column_count(stmt) : 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    std::vector<Cell> cells;
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(read_cell(stmt, i));
    rows->emplace_back(std::move(cells));
  }
  Status out;
  if (rc != SQLITE_DONE) out = fail(error(rc));
  sqlite3_reset(stmt);
  if (gated) drop_gate();
  return out;
}

// execute and query step their statement to its end before returning, while
// `st` is alive: its texts and blobs are bound in place, not copied, and the
// bindings cleared before `st` can go.
Result<int64_t> Connection::execute(const Statement& st) {
  auto stmt = prepare(st, true);
  ORVANE_TRY(stmt);
  Status done = step_to_end(*stmt, nullptr);
  sqlite3_clear_bindings(*stmt);
  ORVANE_TRY(done);
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<int64_t> Connection::execute(const StatementBatch& batch) {
  auto run = [&](Connection& c) -> Result<int64_t> {
    int64_t total = 0;
    for (const Statement& st : batch.statements) {
      auto n = c.execute(st);
      ORVANE_TRY(n);
      total += *n;
    }
    return total;
  };
  if (!batch.savepoint) return run(*this);
  ORVANE_TRY(savepoint_open());
  auto out = run(*this);
  if (out) {
    ORVANE_TRY(savepoint_release());
    return out;
  }
  if (auto s = savepoint_rollback(); !s && !broken_) return fail(std::move(s.error()));
  return out;
}

Result<std::vector<Row>> Connection::query(const Statement& st) {
  auto stmt = prepare(st, true);
  ORVANE_TRY(stmt);
  std::vector<Row> rows;
  Status done = step_to_end(*stmt, &rows);
  sqlite3_clear_bindings(*stmt);
  ORVANE_TRY(done);
  return rows;
}

Result<Cursor> Connection::cursor(const Statement& st) {
  auto stmt = prepare(st);
  ORVANE_TRY(stmt);
  if (!sqlite3_stmt_readonly(*stmt)) return fail(CoreError::database("a cursor runs read-only statements only"));
  ++open_cursors_;
  return Cursor(this, *stmt);
}

Status Connection::begin(std::string_view begin_sql) {
  if (broken_) return fail(CoreError::database("connection is broken: an earlier rollback failed"));
  if (depth_ != 0) return fail(CoreError::database("cannot begin: a transaction is already open"));
  // A deferred transaction takes SQLite's write lock only if it writes, and
  // most of them only read: they keep to SQLite's own locking.
  if (begin_sql != "BEGIN") take_gate();
  if (auto s = exec(begin_sql); !s) {
    drop_gate();
    return s;
  }
  depth_ = 1;
  return {};
}

Status Connection::commit() {
  auto s = exec("COMMIT");
  if (s) {
    depth_ = 0;
    drop_gate();
    return {};
  }
  CoreError commit_error = std::move(s.error());
  // SQLite keeps the transaction open after some COMMIT failures (busy).
  if (!sqlite3_get_autocommit(db_)) {
    if (auto r = rollback(); !r) {
      return fail(CoreError::database(fmt::format("{}; rollback after the failed commit also failed: {}",
                                                  commit_error.detail(), r.error().detail()),
                                      commit_error.db_kind()));
    }
  }
  depth_ = 0;
  drop_gate();
  return fail(std::move(commit_error));
}

// A failed ROLLBACK keeps the write turn: the transaction may still hold
// SQLite's lock until the pool closes the broken connection.
Status Connection::rollback() {
  depth_ = 0;
  if (auto e = injected("ROLLBACK")) {
    broken_ = true;
    return fail(std::move(*e));
  }
  // Some errors (SQLITE_FULL, interrupts) already rolled the transaction back.
  if (sqlite3_get_autocommit(db_)) {
    drop_gate();
    return {};
  }
  auto stmt = cached("ROLLBACK");
  int rc = stmt ? sqlite3_step(*stmt) : SQLITE_ERROR;
  if (stmt) sqlite3_reset(*stmt);
  if (rc != SQLITE_DONE || !sqlite3_get_autocommit(db_)) {
    broken_ = true;
    ORVANE_TRY(stmt);
    return fail(error(rc == SQLITE_DONE ? SQLITE_ERROR : rc));
  }
  drop_gate();
  return {};
}

Status Connection::savepoint_rollback() {
  if (broken_) {
    --depth_;
    return fail(CoreError::database("connection is broken: an earlier rollback failed"));
  }
  return ConnectionBase::savepoint_rollback();
}

bool Connection::ping() {
  if (broken_ || depth_ != 0) return false;
  auto stmt = cached("SELECT 1");
  if (!stmt || !*stmt) return false;
  const int rc = sqlite3_step(*stmt);
  sqlite3_reset(*stmt);
  return rc == SQLITE_ROW;
}

}  // namespace orvane::storage::sqlite
