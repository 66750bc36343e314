// The one error type of the core: a variant code plus the fields its text needs.
// Operations return Result<T>; no exception crosses the core. Plain value, safe
// to move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

// Variant numbers are part of the contract: keep the order.
enum class ErrorCode : int32_t {
  Database = 0,
  ConnectionPool = 1,
  Redis = 2,
  Json = 3,
  JobNotFound = 4,
  TaskNotRegistered = 5,
  Serialization = 6,
  Worker = 7,
  Scheduler = 8,
  RateLimitExceeded = 9,
  QueueFull = 10,
  JobTimedOut = 11,
  Config = 12,
  DependencyNotFound = 13,
  LockNotAcquired = 14,
  SettingConflict = 15,
  ContractTooOld = 16,
  ClaimLost = 17,
  StepDivergence = 18,
  StepSequenceChanged = 19,
  StepLimitExceeded = 20,
  Permanent = 21,
  Other = 22,
  // The store could not be reached at all (a connection that could not be
  // opened). Its text is the whole message.
  StoreUnavailable = 23,
};

// Kinds of store failure that callers branch on, set where the engine's or
// client's code is read (migrations/db_error.cpp, the Redis connection);
// everything else is Other. Carried by CoreError::Database, ConnectionPool
// and Redis.
enum class DbErrorKind : int32_t {
  Other = 0,
  UniqueViolation,
  ForeignKeyViolation,
  RestrictViolation,
  NotNullViolation,
  CheckViolation,
  // Contention: a lock another connection holds (SQLITE_BUSY, a lock or
  // serialisation conflict on PostgreSQL, a Redis server busy loading).
  Busy,
  // The store refuses this client for good: a file that is not a database,
  // a database or role that does not exist, failed authentication, a
  // connection string that does not parse. No retry can succeed, so a pool
  // gives up at once; waiting does not mend it either.
  Refused,
  // The store did not answer: a refused, cut or timed-out connection, an I/O
  // error, a full disk or a full memory, a server shutting down.
  Unavailable,
  // A database file that cannot be opened (a missing directory, no
  // permission): a pool gives up at once, but the store is away rather than
  // wrong, as a server that is down.
  CannotOpen,
  // The row a write needs is locked by another transaction, which the write
  // did not wait for (FenceCheck::Held): nothing was written, and the same
  // write may succeed once the lock is gone. Kept and made again like a
  // write the store did not answer, but the store did answer: it is not an
  // outage (row_held()).
  RowHeld,
};

// How the durable-step layer treats an error.
enum class StepFailureClass { Permanent, Superseded, Diverged, Limit, Temporary };

struct StepSequenceChangedInfo {
  std::string job_id;
  uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;
};

class CoreError {
 public:
  static CoreError database(std::string text, DbErrorKind kind = DbErrorKind::Other);
  // A write to the job that another transaction's lock on its row set aside
  // (DbErrorKind::RowHeld).
  static CoreError row_held(std::string_view job_id);
  static CoreError connection_pool(std::string text, DbErrorKind kind = DbErrorKind::Other);
  static CoreError redis(std::string text, DbErrorKind kind = DbErrorKind::Other);
  static CoreError json(std::string text);
  static CoreError job_not_found(std::string text);
  static CoreError task_not_registered(std::string text);
  static CoreError serialization(std::string text);
  static CoreError worker(std::string text);
  static CoreError scheduler(std::string text);
  static CoreError rate_limit_exceeded(std::string text);
  static CoreError queue_full(std::string queue, int64_t pending, int64_t max_pending);
  static CoreError job_timed_out(std::string text);
  static CoreError config(std::string text);
  static CoreError dependency_not_found(std::string text);
  static CoreError lock_not_acquired(std::string text);
  static CoreError setting_conflict(std::string key);
  static CoreError contract_too_old(uint32_t floor, uint32_t supported);
  static CoreError claim_lost(std::string job_id);
  static CoreError step_divergence(std::string job_id, int32_t position, std::string expected, std::string found);
  static CoreError step_sequence_changed(StepSequenceChangedInfo info);
  static CoreError step_limit_exceeded(std::string step, std::string limit_name, uint64_t actual, uint64_t limit);
  static CoreError permanent(std::string message);
  static CoreError other(std::string message);
  static CoreError store_unavailable(std::string message);

  ErrorCode code() const { return code_; }
  DbErrorKind db_kind() const { return db_kind_; }
  // First text field: the wrapped error's text, the id, the key or the message.
  const std::string& detail() const { return text_; }
  int64_t number1() const { return n1_; }
  int64_t number2() const { return n2_; }
  const std::string& text2() const { return text2_; }
  const std::string& text3() const { return text3_; }
  const StepSequenceChangedInfo* sequence_info() const { return seq_.get(); }

  // The display text; never fails.
  std::string message() const;

  // An integrity-constraint violation (unique, foreign key, restrict, not
  // null, check): retrying cannot help. The one classification every layer
  // asks, the step failure kinds included.
  bool is_permanent_constraint() const;
  StepFailureClass step_failure_class() const;

  // The one rule of an outage, on every backend: the store could not be
  // reached or did not answer (a refused, cut or timed-out connection, a
  // pool that found no connection, a lock another connection holds, an I/O
  // error or a full disk, a database file that cannot be opened). The same
  // call may succeed once the store answers, and what was asked may or may
  // not have been done. A refusal of the call or its input (a constraint, a
  // statement the engine rejects, a malformed URL, a wrong password, a
  // missing database) is not one: asking again gives the same answer.
  // Callers that wait out an outage (the result retry queue, the settle
  // backlog, Python's StoreUnavailable) ask this and nothing else.
  bool store_unavailable() const;
  // A write set aside for a row lock another transaction holds
  // (DbErrorKind::RowHeld): store_unavailable(), though the store answered.
  bool row_held() const { return code_ == ErrorCode::Database && db_kind_ == DbErrorKind::RowHeld; }

  // The request reached the store and its answer never came (a connection
  // cut after a COMMIT or a write was sent): the write may have been done.
  // Set by the connection that lost the answer; copied with the error.
  bool unanswered() const { return unanswered_; }
  CoreError& mark_unanswered() {
    unanswered_ = true;
    return *this;
  }
  // For a failure known to have written nothing: what went unanswered was a
  // read made before any write was sent.
  CoreError& mark_unwritten() {
    unanswered_ = false;
    return *this;
  }
  // Adds `more` to the first text field (for the variants whose text is
  // that field inside their fixed pattern).
  CoreError& append_detail(std::string_view more) {
    text_ += more;
    return *this;
  }

  CoreError(const CoreError& other);
  CoreError& operator=(const CoreError& other);
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(CoreError&&) noexcept = default;
  ~CoreError() = default;

 private:
  explicit CoreError(ErrorCode code) : code_(code) {}

  ErrorCode code_;
  DbErrorKind db_kind_ = DbErrorKind::Other;
  bool unanswered_ = false;
  std::string text_;
  std::string text2_;
  std::string text3_;
  int64_t n1_ = 0;
  int64_t n2_ = 0;
  std::unique_ptr<StepSequenceChangedInfo> seq_;
};

// The variant's fixed text pattern, "{}" standing for its fields in order.
std::string_view error_pattern(ErrorCode code);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// An enqueue's refusal of a dependency that is missing or can no longer
// complete (Dead, Cancelled, archived without completing, of another
// namespace), the same on every backend; it names no dependency. The
// package's tracker tells it apart from other failures by its text.
inline constexpr std::string_view kDependencyRefused = "dependency not found or already dead/cancelled";
inline CoreError dependency_refused() { return CoreError::dependency_not_found(std::string(kDependencyRefused)); }

}  // namespace orvane

// Returns the error of a failed Result or Status from the enclosing function,
// which returns a Result or Status itself; on success it does nothing:
//   ORVANE_TRY(conn.exec(sql));    // a call whose value is not needed
//   auto job = read_job(id);
//   ORVANE_TRY(job);               // then *job
// The argument is evaluated once; a named Result's error is moved out.
#define ORVANE_TRY(...)                                                                         \
  do {                                                                                          \
    auto&& orvane_try_result_ = (__VA_ARGS__);                                                  \
    if (!orvane_try_result_) return ::std::unexpected(::std::move(orvane_try_result_.error())); \
  } while (false)
