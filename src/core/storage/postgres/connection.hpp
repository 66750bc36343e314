// One libpq connection of the PostgreSQL backend: rendered statements sent as
// typed parameters (never spliced into the text), each text prepared once per
// connection and reused, rows read in text form through typed readers, and
// the transaction bookkeeping (open transaction, broken marker) that the
// operation frame and the pool rely on.
//
// Behind a connection pooler (PgBouncer), found at connect by the server's
// process id differing from the key libpq was given, nothing set on the
// session follows the connection from one transaction to the next in
// transaction pooling: statements go unnamed (a named one prepared on one
// server session is missing, or already there, on the next), and each
// transaction, or statement outside one, opens with transaction-local
// settings (the search path confine() asked for, and the connection's tag
// as application_name, by which the question at the reply bound finds the
// server session running its statement). A direct connection sets its
// search path once and prepares each text once.
//
//   idle --begin()--> in transaction --commit()/rollback()--> idle
//   in transaction --savepoint_open()--> nested --savepoint_release()/
//                  savepoint_rollback()--> in transaction (connection_base.hpp)
//   any  --connection lost, or a ROLLBACK that fails--> broken: the pool
//        closes the connection when it comes back instead of reusing it.
//
// Thread-safety: a Connection is used by one thread at a time (the pool hands
// it out exclusively). The fault slot it consults is shared and thread-safe.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/postgres/fault_hook.hpp"
#include "core/storage/postgres/pool_options.hpp"
#include "core/storage/sql_common/connection_base.hpp"
#include "core/storage/sql_common/fault_slot.hpp"
#include "core/storage/sql_common/nullable_readers.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::postgres {

using sql_common::Statement;
using sql_common::Value;

// Shared by a pool and its connections; empty in production.
using FaultSlot = sql_common::FaultSlot<FaultHook>;

// One row of a result, in text form. The readers convert as the server wrote
// the value: integers from their digits, booleans from t/f (or a number),
// bytea from its hex form. A NULL reads as 0 / "" / empty, or as nullopt
// through the opt_ readers. Rows share their result; copies are cheap.
class Row : public sql_common::NullableReaders<Row> {
 public:
  Row(std::shared_ptr<const PGresult> result, int index) : result_(std::move(result)), index_(index) {}

  size_t size() const { return static_cast<size_t>(PQnfields(result_.get())); }
  bool is_null(size_t col) const { return PQgetisnull(result_.get(), index_, static_cast<int>(col)) != 0; }
  std::string_view view(size_t col) const {
    const int c = static_cast<int>(col);
    return {PQgetvalue(result_.get(), index_, c), static_cast<size_t>(PQgetlength(result_.get(), index_, c))};
  }

  int64_t int64(size_t col) const;
  int32_t int32(size_t col) const { return static_cast<int32_t>(int64(col)); }
  bool boolean(size_t col) const;
  double float64(size_t col) const;
  std::string text(size_t col) const { return std::string(view(col)); }
  std::vector<uint8_t> blob(size_t col) const;

 private:
  std::shared_ptr<const PGresult> result_;
  int index_;
};

// Every row of one statement's result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const PGresult> result) : result_(std::move(result)) {}
  size_t size() const { return result_ ? static_cast<size_t>(PQntuples(result_.get())) : 0; }
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(result_, static_cast<int>(i)); }

  class iterator {
   public:
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const Rows* rows_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // The result itself, for its column types; null when there is none.
  const PGresult* raw() const { return result_.get(); }

 private:
  std::shared_ptr<const PGresult> result_;
};

class Connection : public sql_common::ConnectionBase<Connection, Row> {
 public:
  enum class Use {
    // Kept and reused: whether a pooler stands between it and the server
    // is learnt at connect, a round trip.
    Kept,
    // For one question and closed (session_probe.hpp): nothing learnt, and
    // every statement unnamed, which holds whatever stands in between.
    OneOff,
  };

  // Connects with `conninfo` (a URL or key=value string, used as given; a
  // connect_timeout of 10 s applies unless it names its own, and `deadline`,
  // when given, ends the attempt whatever the conninfo says).
  static Result<std::unique_ptr<Connection>> open(
      const std::string& conninfo, std::shared_ptr<const FaultSlot> faults,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, Use use = Use::Kept);
  ~Connection();

  PGconn* raw() const { return conn_; }

  // Whether a connection pooler stands between it and the server.
  bool behind_pooler() const { return behind_pooler_; }
  // Its tag behind a pooler ("orvane-" and 16 random hex digits), which its
  // transactions carry as their application_name; empty on a direct one.
  const std::string& tag() const { return tag_; }
  // Resolves unqualified names in `schema` from here on: SET search_path on
  // a direct connection, each transaction's own setting behind a pooler.
  Status confine(std::string_view schema);

  // Fixed text without values (transaction control, SET, DDL), through the
  // simple query protocol.
  Status exec(std::string_view sql);
  // One statement; returns the number of rows it changed.
  Result<int64_t> execute(const Statement& st);
  Result<Rows> query(const Statement& st);
  // Several statements sent at once and answered together (libpq's pipeline
  // mode, a round trip per group of them); returns the changed-row count of
  // each. The first failure is returned and the statements after it do not
  // run. For use inside a transaction, where that failure rolls back the
  // statements before it.
  Result<std::vector<int64_t>> execute_all(std::span<const Statement> statements);
  // A transaction opened by `begin` (as begin() takes it) and its first
  // reads, in one round trip; the rows of each read in order. On failure
  // nothing stays open and the first error is returned.
  Result<std::vector<Rows>> begin_with_reads(std::string_view begin, std::span<const Statement> reads);
  // The open transaction's last writes and its COMMIT, sent together (the
  // writes past one pipeline group go ahead of it); the transaction is over
  // either way: on failure it is rolled back and the first error returned.
  Status execute_all_and_commit(std::span<const Statement> writes);
  // The same, answering the rows of the last statement.
  Result<Rows> execute_all_and_commit_reading_last(std::span<const Statement> writes);

  // Writes in a transaction of their own, BEGIN and COMMIT sent with them:
  // up to a pipeline group in one round trip; a longer list has BEGIN sent
  // ahead of its first group and COMMIT behind its last.
  // On failure nothing of them stays and the first error is returned; a
  // commit that went out unanswered is marked so. Not for use inside a
  // transaction.
  Status execute_all_in_own_transaction(std::span<const Statement> writes);

  // One statement in a transaction of its own, in one round trip: the
  // `settings` (a statement that sets what the transaction needs, its rows
  // ignored) and the statement are sent together in pipeline mode, one
  // implicit transaction that the sync point commits. On any failure
  // nothing of it stays (the transaction is rolled back) and the first
  // error is returned. Not for use inside a transaction.
  Result<Rows> query_in_own_transaction(Statement settings, Statement st);

  bool in_transaction() const { return depth_ > 0; }
  bool broken() const;
  // Whether the server sent something while the connection sat idle: it
  // does so unasked to end the session (a terminated backend, a shutdown),
  // else only to report a changed setting. No round trip.
  bool input_pending() const;
  void mark_broken() { broken_ = true; }
  // The wait for each reply (kReplyTimeout unless set); none waits for as
  // long as the statement runs. When it passes, the server is asked about
  // the session (session_probe.hpp): a statement it still works on is
  // waited for, a bound at a time, though not past the deadline the
  // calling thread carries (wait_deadline.hpp); only a reply lost, a server
  // that cannot be asked, or that deadline fails the call.
  void set_reply_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::optional<std::chrono::milliseconds> reply_timeout() const { return reply_timeout_; }
  // Whether the server is asked at the bound (on unless set): off for a
  // round trip that never waits on the database (the pool's check of a
  // connection, the question itself), whose silence is the answer.
  void set_ask_at_bound(bool ask) { ask_at_bound_ = ask; }
  // `text` is "BEGIN", possibly followed by SET LOCAL statements.
  Status begin(std::string_view text = "BEGIN");
  Status commit();
  Status rollback();

  // The pool generation it belongs to; a connection of an earlier generation
  // (inherited across fork) is abandoned, never closed.
  uint64_t generation = 0;

  // Leaves the libpq handle unclosed on destruction: after fork() the
  // socket is shared with the parent, whose session a Terminate would end.
  void abandon() { abandoned_ = true; }

 private:
  Connection(PGconn* conn, std::string conninfo, std::shared_ptr<const FaultSlot> faults)
      : conn_(conn), conninfo_(std::move(conninfo)), faults_(std::move(faults)) {}
  // The seam's refusal of `sql`, if any; CutAfterSend sets cut_pending_.
  std::optional<CoreError> injected(std::string_view sql);
  // After a statement was sent under CutAfterSend: flushes it to the server,
  // shuts the socket and marks the connection broken; the error the caller
  // returns in place of an answer, which is never read.
  CoreError cut_after_send();
  // The prepared name for `sql`, preparing it on first use; empty when the
  // cache is full (the statement then runs unnamed).
  Result<std::string> prepared(const Statement& st);
  Result<std::shared_ptr<const PGresult>> run(const Statement& st, ExecStatusType expected);
  // run() behind a pooler outside a transaction: the settings go with it.
  Result<std::shared_ptr<const PGresult>> run_after_prelude(const Statement& st, ExecStatusType expected);
  Status pipeline(std::span<const Statement> statements, std::vector<int64_t>& counts);
  // One pipeline: `head` (a fixed text, when not empty), the statements,
  // `tail` (likewise); the result of each statement is kept in `results`.
  // Leaves the transaction as the server has it.
  Status pipeline_framed(std::string_view head, std::span<const Statement> statements, std::string_view tail,
                         std::vector<std::shared_ptr<const PGresult>>& results);
  // Ends a transaction the server still has open after a failure.
  void end_failed_transaction();
  // Until a result can be read without waiting: sends what libpq still
  // holds and reads what comes. Fails once the reply time-out passes with
  // the reply unread; the connection is then broken.
  Status await_result();
  // The next result (null at the end of one statement's results), read
  // within the reply time-out.
  Result<PGresult*> next_result();
  // Every result of the statement just sent: the last one, or the first
  // that failed; null when the connection failed without one.
  Result<std::shared_ptr<const PGresult>> collect();
  // Why a reply given up at the bound is taken for lost.
  enum class Silence {
    // The session was idle or gone, or the server was not to be asked.
    Lost,
    // The server could not be asked about the session either.
    Unasked,
    // The session could not be named, and a cancel did not end it.
    Unnamed,
  };
  CoreError reply_timed_out(Silence why = Silence::Lost);
  // Whether the server or pooler at the connection's far end took a cancel
  // request for the statement it runs, within the probe's budget.
  bool cancel_statement();
  // Learns whether a pooler stands in between, before any statement.
  Status learn_route(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Whether what is sent next opens a transaction (or is one of its own)
  // that must carry the pooled settings first.
  bool prelude_due() const;
  // A statement the server still works on, given up at the deadline the
  // thread carries (wait_deadline.hpp): the connection is never used again,
  // and what the statement writes may take effect, as a reply lost's may.
  CoreError given_up_at_stop();
  CoreError result_error(const PGresult* res);
  CoreError connection_error();

  PGconn* conn_;
  // For the question at the bound, which needs a connection of its own.
  std::string conninfo_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::shared_ptr<const FaultSlot> faults_;
  std::unordered_map<std::string, std::string> prepared_;
  bool behind_pooler_ = false;
  bool named_statements_ = true;
  std::string tag_;
  // The statement of transaction-local settings behind a pooler, once
  // confined; empty otherwise.
  std::string prelude_;
  bool broken_ = false;
  bool abandoned_ = false;
  // A statement about to go out under CutAfterSend.
  bool cut_pending_ = false;
  std::optional<std::chrono::milliseconds> reply_timeout_ = kReplyTimeout;
  bool ask_at_bound_ = true;
};

}  // namespace orvane::storage::postgres
