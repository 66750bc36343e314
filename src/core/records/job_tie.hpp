// A new job tied to a record that a layer above the queue keeps in the
// queue's database (a workflow node names its compensation job), the job and
// the tie written in one transaction (SQL) or one script (Redis). A caller
// that checked the record, then enqueued, then tied, left a window in which
// a second caller, frozen between its check and its enqueue while the first
// caller's job ran and ended, made a second job that no unique key stopped:
// here the check, the job and the tie are one step, and a second caller gets
// the job already tied, writing nothing.
//
// The layer keeps its own statements and keys: on SQL it hands in a claim
// that runs on the job's own transaction; on Redis it names its hashes, the
// fields that must hold and the fields to write, which the backend's script
// tests and writes beside the job.
//
// Thread-safety: plain values; a claim is called on the enqueuing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"

namespace orvane::storage {

class SqlSession;

// What became of a tie. Only Tied wrote anything.
struct TieAnswer {
  enum class Kind : uint8_t {
    Tied,         // the record names job_id now
    AlreadyTied,  // the record named job_id before the call
    Refused,      // condition `refused` did not hold
  };
  Kind kind = Kind::Refused;
  std::string job_id;
  // Tied: whether this call wrote the job (false: the live holder of the
  // job's unique key was tied instead).
  bool created = false;
  size_t refused = 0;
};

// SQL: runs inside the job's write transaction, before the job's rows are
// written, and ties `job_id` to the record or answers why not. Anything but
// Tied must have written nothing; an error rolls the transaction back.
using SqlTieClaim = std::function<Result<TieAnswer>(SqlSession& session, std::string_view job_id)>;

// Redis: a hash field that must hold `value` for the tie to be made.
struct RedisTieCondition {
  std::string key;
  std::string field;
  std::string value;
};

struct RedisTie {
  std::string key;       // the record's hash
  std::string id_field;  // names the tied job; absent or empty while untied
  // Tested in order after the id field; the first that fails is Refused
  // with its index.
  std::vector<RedisTieCondition> conditions;
  std::vector<std::pair<std::string, std::string>> fields;  // written with the id
};

struct JobTie {
  SqlTieClaim sql;
  RedisTie redis;
};

// A job that a namespace quota shed (quota_gate::enqueue_tied): once the tie
// is made the job is written as this dead-letter row, its entry marked with
// `marker`, instead of as a live job, so that the record names the entry
// that says why its job never ran. The new job's unique key is still looked
// up first, and a live holder of it is tied instead: it runs already.
struct ShedRow {
  Job row;  // quota_gate::shed_job's: Dead, its error the shed reason
  std::string_view marker;
};

// The answer, and the job tied (none unless Tied; the shed row when it was
// written).
struct TiedEnqueue {
  TieAnswer answer;
  std::optional<Job> job;
};

}  // namespace orvane::storage
