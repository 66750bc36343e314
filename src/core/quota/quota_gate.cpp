// The quota gate; see quota_gate.hpp.
#include "core/quota/quota_gate.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/log/log.hpp"
#include "core/quota/admission.hpp"
#include "core/records/clock.hpp"
#include "core/records/unanswered_enqueue.hpp"

namespace orvane::quota_gate {
namespace {

template <class Elem>
Elem shed_element(Job row) {
  if constexpr (std::is_same_v<Elem, JobAndHolder>)
    return JobAndHolder{std::move(row), false};
  else
    return row;
}

// Stores the shed rows under the marker that sets quota dead letters apart; gate calls it only
// when at least one job was shed.
Status record_shed(const storage::Storage& storage, const std::vector<Job>& rows) {
  return storage.record_shed_jobs(rows, kShedMarker);
}

// The shared steps of every variant: `write` is the facade call for a list.
template <class Elem, class Write>
Result<std::vector<Elem>> gate(const storage::Storage& storage, std::vector<NewJob> jobs, Write&& write) {
  // Admission reads (and may take rate tokens) before any job is written.
  auto verdict = storage::unless_unsent(admission::admit(storage, storage.quota_cache(), jobs));
  // A failed admission returns here, before any job is written.
  ORVANE_TRY(verdict);
  bool any_shed = false;
  // The verdict runs parallel to `jobs`: an empty entry admits the job at that index, a filled one
  // holds the reason it was shed.
  for (const auto& v : *verdict) any_shed = any_shed || v.has_value();
  // With nothing shed the whole list goes to the facade unsplit, and its result is returned as it
  // stands.
  if (!any_shed) return write(std::move(jobs));

  std::vector<NewJob> admitted;
  // Positions remember where each half came from, so the results can be put back in input order.
  // With jobs A, B, C and B shed, admitted_pos is {0, 2} and shed_pos is {1}; the write's second
  // result then goes to slot 2.
  std::vector<size_t> admitted_pos;
  std::vector<size_t> shed_pos;
  std::vector<Job> shed_rows;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if ((*verdict)[i]) {
      shed_pos.push_back(i);
      shed_rows.push_back(shed_job(std::move(jobs[i]), *(*verdict)[i]));
    } else {
      admitted_pos.push_back(i);
      admitted.push_back(std::move(jobs[i]));
    }
  }
  // The loop moved the elements out of `jobs` but left its length alone, so size() is still the
  // input count.
  std::vector<std::optional<Elem>> slots(jobs.size());
  bool wrote = false;
  if (!admitted.empty()) {
    auto out = write(std::move(admitted));
    // A failed write ends the call before the shed rows are recorded, so the caller gets the error
    // and no dead-letter entry is added for this call.
    ORVANE_TRY(out);
    // Bounded by both lengths: if the write returns fewer elements than it was given, the
    // remaining slots stay empty and are left out of the result.
    for (size_t k = 0; k < out->size() && k < admitted_pos.size(); ++k) slots[admitted_pos[k]] = std::move((*out)[k]);
    wrote = true;
  }
  if (auto recorded = record_shed(storage, shed_rows); !recorded) {
    // With no admitted job written, the record was the call's only write, so its failure is the
    // call's failure. The ids are passed along to word the error. Once jobs have been written, an
    // error would hide them from the caller, so the call succeeds and the loss is logged instead.
    if (!wrote) {
      std::vector<std::string> ids;
      for (const Job& row : shed_rows) ids.push_back(row.id);
      return fail(std::move(storage::told_whether_stored(std::move(recorded), ids).error()));
    }
    ORVANE_LOG_ERROR(kLogTarget,
                     "recording {} quota-shed job(s) failed after the rest of the call committed; they are dropped "
                     "without a dead-letter entry: {}",
                     shed_rows.size(), recorded.error().message());
    // These rows exist nowhere in storage: say so on each of them rather than
    // pass them off as stored dead letters.
    for (Job& row : shed_rows)
      row.error =
          fmt::format("{} (not recorded: no dead-letter entry was stored: {})", *row.error, recorded.error().message());
  }
  // Runs after the record step, so a row returned here carries the "not recorded" text when that
  // step failed.
  for (size_t k = 0; k < shed_pos.size(); ++k) slots[shed_pos[k]] = shed_element<Elem>(std::move(shed_rows[k]));
  std::vector<Elem> result;
  result.reserve(slots.size());
  for (auto& s : slots)
    if (s) result.push_back(std::move(*s));
  return result;
}

}  // namespace

Result<Job> single_job(std::vector<Job> jobs) {
  if (jobs.empty()) return fail(CoreError::other("enqueue returned no job"));
  // back() is an lvalue, so the explicit move is what saves copying the job.
  return std::move(jobs.back());
}

Result<JobAndHolder> single_job(std::vector<JobAndHolder> jobs) {
  if (jobs.empty()) return fail(CoreError::other("enqueue returned no job"));
  return std::move(jobs.back());
}

// Job::create builds the row as for any new job; the fields set afterwards turn it into a finished
// one that never ran.
Job shed_job(NewJob input, std::string reason) {
  Job row = Job::create(std::move(input));
  row.status = JobStatus::Dead;
  row.error = std::move(reason);
  row.completed_at = now_ms();
  // The dead row carries neither key, so a later lookup by unique or debounce key cannot match it.
  row.unique_key.reset();
  row.debounce_key.reset();
  return row;
}

Result<Job> enqueue(const storage::Storage& storage, NewJob job) {
  std::vector<NewJob> list;
  list.push_back(std::move(job));
  auto out = gate<Job>(storage, std::move(list), [&](std::vector<NewJob> l) { return storage.enqueue(std::move(l)); });
  ORVANE_TRY(out);
  return single_job(std::move(*out));
}

Result<Job> enqueue_debounced(const storage::Storage& storage, NewJob job, const storage::DebounceOptions& options) {
  std::vector<NewJob> list;
  list.push_back(std::move(job));
  auto out = gate<Job>(storage, std::move(list),
                       [&](std::vector<NewJob> l) { return storage.enqueue_debounced(options, std::move(l)); });
  ORVANE_TRY(out);
  return single_job(std::move(*out));
}

Result<JobAndHolder> enqueue_unique(const storage::Storage& storage, NewJob job) {
  std::vector<NewJob> list;
  list.push_back(std::move(job));
  auto out = gate<JobAndHolder>(storage, std::move(list),
                                [&](std::vector<NewJob> l) { return storage.enqueue_unique(std::move(l)); });
  ORVANE_TRY(out);
  return single_job(std::move(*out));
}

Result<std::vector<Job>> enqueue_batch(const storage::Storage& storage, std::vector<NewJob> jobs) {
  return gate<Job>(storage, std::move(jobs),
                   [&](std::vector<NewJob> l) { return storage.enqueue_batch(std::move(l)); });
}

Result<std::vector<JobAndHolder>> enqueue_unique_batch(const storage::Storage& storage, std::vector<NewJob> jobs) {
  return gate<JobAndHolder>(storage, std::move(jobs),
                            [&](std::vector<NewJob> l) { return storage.enqueue_unique_batch(std::move(l)); });
}

Result<storage::TiedEnqueue> enqueue_tied(const storage::Storage& storage, NewJob job, const storage::JobTie& tie) {
  std::vector<NewJob> list;
  list.push_back(std::move(job));
  auto verdict = storage::unless_unsent(admission::admit(storage, storage.quota_cache(), list));
  ORVANE_TRY(verdict);
  // An empty verdict counts as admitted, as an empty entry does.
  if (verdict->empty() || !verdict->front()) return storage.enqueue_tied(std::move(list.front()), tie);
  // The shed row is built from a copy, because the job itself is still handed to the tied enqueue
  // below. `shed` is a local that outlives that call, which takes it by pointer.
  const storage::ShedRow shed{shed_job(list.front(), *verdict->front()), kShedMarker};
  return storage.enqueue_tied(std::move(list.front()), tie, &shed);
}

}  // namespace orvane::quota_gate
