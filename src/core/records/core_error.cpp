/*
 * Builds the core's errors, words them and sorts them for the callers that must react. Each
 * factory fixes a code and stores its values in a few shared fields (three texts, two signed
 * numbers, one optional block), whose meaning depends on the code. message() later picks the
 * pattern by code and reads the same fields back, so a factory, its pattern and its case in
 * message() have to change together. The classifiers at the end look at the code and the store
 * failure kind, not at the text.
 */
#include "core/records/core_error.hpp"

#include <fmt/format.h>

#include <array>

namespace orvane {
namespace {

// Indexed by the numeric ErrorCode, so the order here must match the enum: entry 0 is Database,
// entry 23 StoreUnavailable. A new code needs its pattern at the same place and a larger array
// size. The last three patterns are a bare placeholder, so those messages are the given text
// unchanged.
constexpr std::array<std::string_view, 24> kPatterns = {
    "storage error: {}",
    "connection pool error: {}",
    "redis error: {}",
    "json error: {}",
    "job not found: {}",
    "task not registered: {}",
    "serialization error: {}",
    "worker error: {}",
    "scheduler error: {}",
    "rate limit exceeded for: {}",
    "queue '{}' is full: {} pending >= max_pending {}",
    "job timed out: {}",
    "config error: {}",
    "dependency not found: {}",
    "lock not acquired: {}",
    "setting '{}' was changed by another writer on every attempt",
    "storage requires contract {}, but this build speaks contract {}:          upgrade this "
    "process, or lower the floor from one that is already current",
    "execution claim lost for job {}",
    "step divergence on job {} at position {}: expected {}, found {}",
    "step sequence changed for job {} at position {}\n  recorded: {}\n  running:  {}\n  step {} "
    "was {}, now {}\nA memoized result would answer a different question than the step asking "
    "for it. Drain or dead-letter this task's in-flight jobs before deploying a change to its "
    "step sequence.",
    "step '{}' exceeds the {} limit: {} > {}",
    "{}",
    "{}",
    "{}",
};

}  // namespace

// Indexes without a bounds check; the code must be one of the enumerators.
std::string_view error_pattern(ErrorCode code) { return kPatterns[static_cast<size_t>(code)]; }

// Generates a factory for a variant whose only field is one text, which message() formats in its
// default branch. A variant with more fields needs a factory of its own, as those below.
#define ORVANE_TEXT_VARIANT(fn, Code)         \
  CoreError CoreError::fn(std::string text) { \
    CoreError e(ErrorCode::Code);             \
    e.text_ = std::move(text);                \
    return e;                                 \
  }

ORVANE_TEXT_VARIANT(json, Json)
ORVANE_TEXT_VARIANT(job_not_found, JobNotFound)
ORVANE_TEXT_VARIANT(task_not_registered, TaskNotRegistered)
ORVANE_TEXT_VARIANT(serialization, Serialization)
ORVANE_TEXT_VARIANT(worker, Worker)
ORVANE_TEXT_VARIANT(scheduler, Scheduler)
ORVANE_TEXT_VARIANT(rate_limit_exceeded, RateLimitExceeded)
ORVANE_TEXT_VARIANT(job_timed_out, JobTimedOut)
ORVANE_TEXT_VARIANT(config, Config)
ORVANE_TEXT_VARIANT(dependency_not_found, DependencyNotFound)
ORVANE_TEXT_VARIANT(lock_not_acquired, LockNotAcquired)
ORVANE_TEXT_VARIANT(setting_conflict, SettingConflict)
ORVANE_TEXT_VARIANT(claim_lost, ClaimLost)
ORVANE_TEXT_VARIANT(permanent, Permanent)
ORVANE_TEXT_VARIANT(other, Other)
ORVANE_TEXT_VARIANT(store_unavailable, StoreUnavailable)
#undef ORVANE_TEXT_VARIANT

CoreError CoreError::database(std::string text, DbErrorKind kind) {
  CoreError e(ErrorCode::Database);
  e.text_ = std::move(text);
  e.db_kind_ = kind;
  return e;
}

// Goes through database(), so the code is Database and the text gets the "storage error: " prefix
// in message(); the RowHeld kind is what row_held() and store_unavailable() recognise.
CoreError CoreError::row_held(std::string_view job_id) {
  return database(fmt::format("the row of job {} is locked by another transaction; nothing was written for it", job_id),
                  DbErrorKind::RowHeld);
}

CoreError CoreError::connection_pool(std::string text, DbErrorKind kind) {
  CoreError e(ErrorCode::ConnectionPool);
  e.text_ = std::move(text);
  e.db_kind_ = kind;
  return e;
}

CoreError CoreError::redis(std::string text, DbErrorKind kind) {
  CoreError e(ErrorCode::Redis);
  e.text_ = std::move(text);
  e.db_kind_ = kind;
  return e;
}

CoreError CoreError::queue_full(std::string queue, int64_t pending, int64_t max_pending) {
  CoreError e(ErrorCode::QueueFull);
  e.text_ = std::move(queue);
  e.n1_ = pending;
  e.n2_ = max_pending;
  return e;
}

// The unsigned versions fit the signed 64-bit fields without loss; message() narrows them back to
// 32 bits.
CoreError CoreError::contract_too_old(uint32_t floor, uint32_t supported) {
  CoreError e(ErrorCode::ContractTooOld);
  e.n1_ = floor;
  e.n2_ = supported;
  return e;
}

CoreError CoreError::step_divergence(std::string job_id, int32_t position, std::string expected, std::string found) {
  CoreError e(ErrorCode::StepDivergence);
  e.text_ = std::move(job_id);
  e.n1_ = position;
  e.text2_ = std::move(expected);
  e.text3_ = std::move(found);
  return e;
}

CoreError CoreError::step_sequence_changed(StepSequenceChangedInfo info) {
  CoreError e(ErrorCode::StepSequenceChanged);
  // The id is copied before `info` is moved on the next line, so that detail() answers the job id
  // for this variant too.
  e.text_ = info.job_id;
  e.seq_ = std::make_unique<StepSequenceChangedInfo>(std::move(info));
  return e;
}

CoreError CoreError::step_limit_exceeded(std::string step, std::string limit_name, uint64_t actual, uint64_t limit) {
  CoreError e(ErrorCode::StepLimitExceeded);
  e.text_ = std::move(step);
  e.text2_ = std::move(limit_name);
  // Stored as signed and cast back to unsigned in message(), which restores the same value even
  // above the int64_t range.
  e.n1_ = static_cast<int64_t>(actual);
  e.n2_ = static_cast<int64_t>(limit);
  return e;
}

// Written by hand because seq_ is a unique_ptr: the copy gets its own block, or none if the source
// has none. A field added to the class must be added here as well, or copies lose it.
CoreError::CoreError(const CoreError& o)
    : code_(o.code_),
      db_kind_(o.db_kind_),
      unanswered_(o.unanswered_),
      text_(o.text_),
      text2_(o.text2_),
      text3_(o.text3_),
      n1_(o.n1_),
      n2_(o.n2_),
      seq_(o.seq_ ? std::make_unique<StepSequenceChangedInfo>(*o.seq_) : nullptr) {}

CoreError& CoreError::operator=(const CoreError& o) {
  if (this != &o) {
    // The full copy is made before anything in this object changes, so an allocation that throws
    // leaves the old value intact; the move that follows cannot throw.
    CoreError copy(o);
    *this = std::move(copy);
  }
  return *this;
}

std::string CoreError::message() const {
  // The pattern is known only at run time, so fmt cannot check it against the arguments when
  // compiling. Too few arguments for its placeholders would throw here.
  const auto pattern = fmt::runtime(error_pattern(code_));
  switch (code_) {
    case ErrorCode::QueueFull:
      return fmt::format(pattern, text_, n1_, n2_);
    case ErrorCode::ContractTooOld:
      return fmt::format(pattern, static_cast<uint32_t>(n1_), static_cast<uint32_t>(n2_));
    case ErrorCode::StepDivergence:
      return fmt::format(pattern, text_, static_cast<int32_t>(n1_), text2_, text3_);
    case ErrorCode::StepSequenceChanged: {
      // The factory for this code is the one that fills seq_. Position is passed twice because the
      // pattern names it in the first line and again before "was".
      const auto& s = *seq_;
      return fmt::format(pattern, s.job_id, s.position, s.recorded, s.running, s.position, s.was, s.now);
    }
    case ErrorCode::StepLimitExceeded:
      return fmt::format(pattern, text_, text2_, static_cast<uint64_t>(n1_), static_cast<uint64_t>(n2_));
    // One text fills one placeholder: job_not_found("j1") reads "job not found: j1".
    default:
      return fmt::format(pattern, text_);
  }
}

bool CoreError::is_permanent_constraint() const {
  // The kind is consulted for Database errors only; the same kind on a pool or Redis error does
  // not count as a constraint.
  if (code_ != ErrorCode::Database) return false;
  switch (db_kind_) {
    case DbErrorKind::UniqueViolation:
    case DbErrorKind::ForeignKeyViolation:
    case DbErrorKind::RestrictViolation:
    case DbErrorKind::NotNullViolation:
    case DbErrorKind::CheckViolation:
      return true;
    default:
      return false;
  }
}

bool CoreError::store_unavailable() const {
  switch (code_) {
    case ErrorCode::StoreUnavailable:
      return true;
    case ErrorCode::ConnectionPool:
      // A pool that found no connection in time is an outage, unless the
      // store refused the connection itself for good.
      return db_kind_ != DbErrorKind::Refused;
    case ErrorCode::Database:
    case ErrorCode::Redis:
      // The kind must name an outage here. A Database error left at the default kind Other is not
      // one, whereas a ConnectionPool error with that same default is.
      return db_kind_ == DbErrorKind::Busy || db_kind_ == DbErrorKind::Unavailable ||
             db_kind_ == DbErrorKind::CannotOpen || db_kind_ == DbErrorKind::RowHeld;
    default:
      return false;
  }
}

StepFailureClass CoreError::step_failure_class() const {
  switch (code_) {
    case ErrorCode::Database:
      // The code alone does not settle a Database error: a unique violation is Permanent, while a
      // busy store or an unclassified failure is Temporary.
      return is_permanent_constraint() ? StepFailureClass::Permanent : StepFailureClass::Temporary;
    case ErrorCode::Json:
    case ErrorCode::TaskNotRegistered:
    case ErrorCode::Serialization:
    case ErrorCode::Config:
    case ErrorCode::ContractTooOld:
    case ErrorCode::Permanent:
      return StepFailureClass::Permanent;
    case ErrorCode::ClaimLost:
      return StepFailureClass::Superseded;
    case ErrorCode::StepDivergence:
    case ErrorCode::StepSequenceChanged:
      return StepFailureClass::Diverged;
    case ErrorCode::StepLimitExceeded:
      return StepFailureClass::Limit;
    // Codes not listed above count as temporary, among them Redis, ConnectionPool,
    // StoreUnavailable and Other. A new code lands here too unless it gets a case.
    default:
      return StepFailureClass::Temporary;
  }
}

}  // namespace orvane
