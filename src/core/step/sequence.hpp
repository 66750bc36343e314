// The step sequence of one attempt: built from the job's recorded steps, it
// decides for each step the attempt begins whether it replays a record or runs
// at the next position, refuses a sequence that no longer matches the record,
// keeps at most one step begun and not yet committed, and lists at the end the
// recorded steps the attempt never replayed.
//
//   begin_run / begin_sleep --new or re-armed--> pending (one token)
//   pending --check_commit(same token)--> empty
//   pending --check_commit(other token)--> pending, refused "out of turn"
//   replays and elapsed sleeps never fill the slot.
//
// It holds no store: the session commits through its step store and then
// tells the sequence. Thread-safety: none of its own; the session serialises
// every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/step_records.hpp"

namespace orvane::step {

// The token of a step that was begun and must be committed.
struct PendingStep {
  std::string step_key;
  int32_t position = 0;
  StepKind kind = StepKind::Run;
  bool operator==(const PendingStep&) const = default;
};

struct Memoized {
  std::string step_key;
  std::string result;  // empty when the record holds none
};
using RunOutcome = std::variant<Memoized, PendingStep>;  // replay, or run and commit

struct SleepElapsed {
  std::string step_key;
  int64_t wake_at = 0;
};
struct SleepNew {
  PendingStep token;
};
struct SleepRearmed {
  PendingStep token;  // at the recorded position, its deadline still ahead
};
using SleepOutcome = std::variant<SleepElapsed, SleepNew, SleepRearmed>;

class StepSequence {
 public:
  // Refuses records whose position i does not hold seq i.
  static Result<StepSequence> create(std::string job_id, std::vector<StepRecord> recorded);

  Result<RunOutcome> begin_run(std::string_view name, const std::optional<std::string>& explicit_key);
  // A sleep without a name is named "sleep".
  Result<SleepOutcome> begin_sleep(const std::optional<std::string>& name,
                                   const std::optional<std::string>& explicit_key, int64_t now);

  // True when `token` is the pending step; changes nothing.
  bool is_pending(const PendingStep& token) const { return pending_ && *pending_ == token; }
  // Clears the pending step when it equals `token`; otherwise keeps it and
  // refuses the commit as out of turn.
  Status check_commit(const PendingStep& token);
  // The refusal check_commit gives for `token`.
  CoreError out_of_turn(const PendingStep& token) const;

  // Counters the session's caps read and advances after each new commit.
  uint64_t next_position() const { return next_position_; }
  uint64_t total_bytes() const { return total_bytes_; }
  void count_commit(uint64_t result_bytes) {
    ++next_position_;
    total_bytes_ += result_bytes;
  }

  // The warning text about recorded steps this attempt never replayed, or
  // none when every record was replayed.
  std::optional<std::string> unrun_steps_warning() const;

  const std::string& job_id() const { return job_id_; }
  const std::vector<StepRecord>& recorded() const { return recorded_; }

 private:
  struct Place {
    std::optional<int32_t> replay;  // the recorded position to replay
    PendingStep token;              // the new step's token when not a replay
  };
  Result<Place> begin(std::string_view name, const std::optional<std::string>& explicit_key, StepKind kind);
  CoreError sequence_changed_error(size_t position, std::string_view key, StepKind kind) const;

  std::string job_id_;
  std::vector<StepRecord> recorded_;
  std::vector<bool> consumed_;
  std::unordered_map<std::string, size_t> key_index_;
  size_t cursor_ = 0;
  std::vector<std::string> ran_;
  std::unordered_set<std::string> used_keys_;
  std::unordered_map<std::string, uint32_t> occurrences_;
  std::optional<PendingStep> pending_;
  uint64_t next_position_ = 0;
  uint64_t total_bytes_ = 0;
};

namespace sequence {
// The keys around index `i`: at most five before and five after, cut with
// "…(n earlier), " and ", …(n more)"; "(none)" for an empty list.
std::string render_window(const std::vector<std::string>& keys, size_t i);
}  // namespace sequence

}  // namespace orvane::step
