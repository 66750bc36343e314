// The step sequence. Plain state; see the header for the lifecycle.
#include "core/step/sequence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>

#include "core/step/key.hpp"

namespace orvane::step {

namespace sequence {

// Matches the steps an attempt runs against those recorded earlier. The records are loaded first;
// each begin call then yields either a replay or a token to commit, and check_commit must free the
// slot before another step can begin. Keyed steps find their record by key, whereas numbered steps
// must meet the records in order. A mismatch is reported with windows of keys around the point
// where the two sequences part.
std::string render_window(const std::vector<std::string>& keys, size_t i) {
  if (keys.empty()) return "(none)";
  const size_t n = keys.size();
  const size_t end = std::min(n, i + 6);
  // With i = 10 and 20 keys this shows indexes 5 to 15, with 5 earlier and 4 more. The min with
  // end keeps start within the list when i lies past its end.
  const size_t start = std::min(i > 5 ? i - 5 : 0, end);
  std::string out;
  if (start > 0) out += fmt::format("\u2026({} earlier), ", start);
  for (size_t k = start; k < end; ++k) {
    if (k > start) out += ", ";
    out += key::shorten(keys[k]);
  }
  if (i + 6 < n) out += fmt::format(", \u2026({} more)", n - end);
  return out;
}

}  // namespace sequence

Result<StepSequence> StepSequence::create(std::string job_id, std::vector<StepRecord> recorded) {
  StepSequence s;
  for (size_t i = 0; i < recorded.size(); ++i) {
    // Later code uses a vector index as the recorded position, so the two must agree from 0
    // upwards without gaps.
    if (recorded[i].seq < 0 || static_cast<size_t>(recorded[i].seq) != i) {
      return fail(CoreError::config(
          fmt::format("job {} has a hole in its step sequence: position {} holds seq {}", job_id, i, recorded[i].seq)));
    }
    // A key recorded twice maps to its later position.
    s.key_index_[recorded[i].step_key] = i;
    s.total_bytes_ += recorded[i].result ? recorded[i].result->size() : 0;
  }
  s.job_id_ = std::move(job_id);
  s.consumed_.assign(recorded.size(), false);
  // New steps are numbered after the last record, so three records make the first new position 3.
  s.next_position_ = recorded.size();
  s.recorded_ = std::move(recorded);
  return s;
}

CoreError StepSequence::sequence_changed_error(size_t p, std::string_view new_key, StepKind kind) const {
  std::vector<std::string> recorded_keys;
  recorded_keys.reserve(recorded_.size());
  for (const auto& r : recorded_) recorded_keys.push_back(r.step_key);
  const StepRecord& rec = recorded_[p];
  StepSequenceChangedInfo info;
  info.job_id = job_id_;
  info.position = p;
  info.recorded = sequence::render_window(recorded_keys, p);
  // begin adds the step to ran_ before it compares records, so the last entry is the step being
  // refused.
  info.running = sequence::render_window(ran_, ran_.empty() ? 0 : ran_.size() - 1);
  // With equal keys the kinds must differ, so the message names the kinds instead.
  if (rec.step_key != new_key) {
    info.was = fmt::format("'{}'", key::shorten(rec.step_key));
    info.now = fmt::format("'{}'", key::shorten(new_key));
  } else {
    info.was = fmt::format("'{}' as a {} step", rec.step_key, step_kind_text(rec.kind));
    info.now = fmt::format("'{}' as a {} step", new_key, step_kind_text(kind));
  }
  return CoreError::step_sequence_changed(std::move(info));
}

// Shared by run and sleep steps. It reserves the key and picks the position, but leaves marking a
// replayed record as consumed to the callers.
Result<StepSequence::Place> StepSequence::begin(std::string_view name, const std::optional<std::string>& explicit_key,
                                                StepKind kind) {
  std::string step_key;
  const bool numbered = !explicit_key.has_value();
  if (explicit_key) {
    auto k = key::derive(name, *explicit_key);
    ORVANE_TRY(k);
    step_key = std::move(*k);
  } else {
    ORVANE_TRY(key::validate_name(name));
    auto it = occurrences_.find(std::string(name));
    // Occurrences count from 0, so the first "load" is "load#0" and the second "load#1". The count
    // is raised only at the end, once the step has been placed.
    step_key = key::numbered(name, it == occurrences_.end() ? 0 : it->second);
  }
  // Tested before the key is reserved, so a step refused here leaves no trace and can begin again
  // after the commit.
  if (pending_) {
    return fail(CoreError::config(fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                              key::shorten(step_key), job_id_, key::shorten(pending_->step_key))));
  }
  // The key stays reserved even if a check below refuses the step.
  if (!used_keys_.insert(step_key).second) {
    return fail(CoreError::config(
        fmt::format("step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
                    key::shorten(step_key), job_id_)));
  }
  ran_.push_back(step_key);

  std::optional<size_t> at;
  if (!numbered) {
    // A keyed step may replay out of recorded order; a key without a record falls through and
    // becomes a new step.
    if (auto it = key_index_.find(step_key); it != key_index_.end()) at = it->second;
  } else {
    while (cursor_ < recorded_.size() && consumed_[cursor_]) ++cursor_;
    // The cursor now rests on the first record not yet replayed, whether keyed or numbered, and a
    // numbered step must match it. Past the last record, the step is new.
    if (cursor_ < recorded_.size()) {
      if (recorded_[cursor_].step_key != step_key) return fail(sequence_changed_error(cursor_, step_key, kind));
      at = cursor_;
    }
  }
  Place place;
  if (at) {
    if (recorded_[*at].kind != kind) return fail(sequence_changed_error(*at, step_key, kind));
    place.replay = static_cast<int32_t>(*at);
    place.token = PendingStep{step_key, static_cast<int32_t>(*at), kind};
  } else {
    // Positions are stored as int32_t, so the check must come before the narrowing cast below.
    if (next_position_ > static_cast<uint64_t>(INT32_MAX)) {
      return fail(CoreError::config(fmt::format("job {} asked for more steps than a sequence can hold", job_id_)));
    }
    place.token = PendingStep{step_key, static_cast<int32_t>(next_position_), kind};
    // Only a new step takes the slot here; begin_sleep fills it itself for a sleep that is still
    // waiting.
    pending_ = place.token;
  }
  if (numbered) ++occurrences_[std::string(name)];
  return place;
}

Result<RunOutcome> StepSequence::begin_run(std::string_view name, const std::optional<std::string>& explicit_key) {
  auto place = begin(name, explicit_key, StepKind::Run);
  ORVANE_TRY(place);
  if (!place->replay) return RunOutcome{std::move(place->token)};
  const size_t p = static_cast<size_t>(*place->replay);
  consumed_[p] = true;
  return RunOutcome{Memoized{recorded_[p].step_key, recorded_[p].result.value_or(std::string())}};
}

Result<SleepOutcome> StepSequence::begin_sleep(const std::optional<std::string>& name,
                                               const std::optional<std::string>& explicit_key, int64_t now) {
  auto place = begin(name ? std::string_view(*name) : std::string_view("sleep"), explicit_key, StepKind::Sleep);
  ORVANE_TRY(place);
  if (!place->replay) return SleepOutcome{SleepNew{std::move(place->token)}};
  const size_t p = static_cast<size_t>(*place->replay);
  const StepRecord& rec = recorded_[p];
  // Checked before the record is marked as consumed, because without a deadline the sleep can be
  // neither elapsed nor re-armed.
  if (!rec.wake_at) return fail(sleep_conflict_text(job_id_, rec.seq, rec.step_key));
  consumed_[p] = true;
  // A deadline equal to now counts as elapsed: for wake_at 5000, now 4999 re-arms and now 5000
  // does not.
  if (now < *rec.wake_at) {
    // Reuses the recorded position, so waiting again takes no new one.
    PendingStep token{rec.step_key, rec.seq, StepKind::Sleep};
    pending_ = token;
    return SleepOutcome{SleepRearmed{std::move(token)}};
  }
  return SleepOutcome{SleepElapsed{rec.step_key, *rec.wake_at}};
}

CoreError StepSequence::out_of_turn(const PendingStep& token) const {
  return CoreError::config(
      fmt::format("step '{}' of job {} was committed out of turn", key::shorten(token.step_key), job_id_));
}

// Frees the slot but does not advance next_position_. The caller does that through count_commit;
// otherwise the next new step would get the same position.
Status StepSequence::check_commit(const PendingStep& token) {
  if (!is_pending(token)) return fail(out_of_turn(token));
  pending_.reset();
  return {};
}

// Meant for the end of an attempt, since a record not reached yet also counts as unrun. Keys are
// listed in full here.
std::optional<std::string> StepSequence::unrun_steps_warning() const {
  std::vector<std::string> unrun;
  std::vector<std::string> all;
  for (size_t i = 0; i < recorded_.size(); ++i) {
    all.push_back(recorded_[i].step_key);
    if (!consumed_[i]) unrun.push_back(recorded_[i].step_key);
  }
  if (unrun.empty()) return std::nullopt;
  return fmt::format(
      "job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}].", job_id_,
      unrun.size(), fmt::join(unrun, ", "), fmt::join(all, ", "), fmt::join(ran_, ", "));
}

}  // namespace orvane::step
