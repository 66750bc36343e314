// The dispatch table and writer of one attached executor.
#include "core/attach_listener/remote_link.hpp"

#include <algorithm>

namespace orvane::attach_listener {

RemoteLink::RemoteLink(std::string id, std::string peer_label, uint32_t slot_count, bool offers_steps,
                       std::vector<std::string> announced, std::unique_ptr<wire::FrameWriter> writer,
                       std::function<void()> close)
    : executor_id(std::move(id)),
      peer(std::move(peer_label)),
      slots(slot_count),
      steps(offers_steps),
      tasks(std::move(announced)),
      close_(std::move(close)),
      writer_(std::move(writer)) {}

// Reads only const members set at construction, so no lock is needed. Task names must match
// exactly, and the answer says nothing about free slots.
bool RemoteLink::can_run(std::string_view task_name, bool needs_steps) const {
  if (needs_steps && !steps) return false;
  return std::find(tasks.begin(), tasks.end(), task_name) != tasks.end();
}

uint32_t RemoteLink::free_slots() const {
  runtime::MutexLock lock(mu_);
  // The size test also protects the unsigned subtraction below from wrapping. With 4 slots and 3
  // dispatches the result is 1; with 4 dispatches it is 0.
  if (draining_ || closed_ || dispatches_.size() >= slots) return 0;
  return slots - static_cast<uint32_t>(dispatches_.size());
}

// Tests the limits and records under one lock, so two callers can't both take the last slot. A
// value read earlier from free_slots() is only a hint; callers must act on this result.
bool RemoteLink::reserve(const std::string& job_id, Dispatch dispatch) {
  runtime::MutexLock lock(mu_);
  if (draining_ || closed_ || dispatches_.size() >= slots) return false;
  // A job id has one entry at most: reserving it again replaces the dispatch, after which the
  // earlier lease finds nothing in find() or settle().
  dispatches_.insert_or_assign(job_id, std::move(dispatch));
  return true;
}

std::optional<Dispatch> RemoteLink::find(const std::string& job_id, const std::optional<std::string>& lease) const {
  runtime::MutexLock lock(mu_);
  auto it = dispatches_.find(job_id);
  // Both sides are optional, so a dispatch sent without a lease matches only a report without one.
  if (it == dispatches_.end() || it->second.lease != lease) return std::nullopt;
  return it->second;
}

// Lookup and removal share one lock, so when two reports carry the same id and lease, just one
// gets the dispatch and the other gets nullopt. The erase also frees the slot.
std::optional<Dispatch> RemoteLink::settle(const std::string& job_id, const std::optional<std::string>& lease) {
  runtime::MutexLock lock(mu_);
  auto it = dispatches_.find(job_id);
  if (it == dispatches_.end() || it->second.lease != lease) return std::nullopt;
  Dispatch d = std::move(it->second);
  dispatches_.erase(it);
  return d;
}

bool RemoteLink::holds(const std::string& job_id) const {
  runtime::MutexLock lock(mu_);
  return dispatches_.contains(job_id);
}

std::vector<std::string> RemoteLink::job_ids() const {
  runtime::MutexLock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(dispatches_.size());
  for (const auto& [id, d] : dispatches_) ids.push_back(id);
  return ids;
}

size_t RemoteLink::in_flight() const {
  runtime::MutexLock lock(mu_);
  return dispatches_.size();
}

bool RemoteLink::mark_draining() {
  runtime::MutexLock lock(mu_);
  return !std::exchange(draining_, true);
}

std::vector<std::pair<std::string, Dispatch>> RemoteLink::close_and_take() {
  std::vector<std::pair<std::string, Dispatch>> held;
  {
    runtime::MutexLock lock(mu_);
    // Set under the same lock that empties the table; otherwise a reserve() in between could add a
    // dispatch that nobody would hand back.
    closed_ = true;
    held.reserve(dispatches_.size());
    for (auto& [id, d] : dispatches_) held.emplace_back(id, std::move(d));
    dispatches_.clear();
  }
  // Runs after mu_ is released, so the callback is never entered with the table locked. A second
  // call finds the table empty and returns no dispatches.
  close_();
  return held;
}

bool RemoteLink::send(const wire::SchedulerMessage& message, std::string_view payload) {
  bool ok;
  {
    runtime::MutexLock lock(writer_mu_);
    ok = wire::write_scheduler_frame(*writer_, message, payload).has_value();
  }
  // A failed write leaves the dispatch table as it is; jobs stay held until close_and_take()
  // collects them.
  if (!ok) close_();
  return ok;
}

bool RemoteLink::send_job(const std::optional<std::string>& snapshot, const wire::Job& job, std::string_view payload) {
  bool ok = true;
  {
    // One lock spans both frames, so a send() from another thread can't put its frame between the
    // steps and their job.
    runtime::MutexLock lock(writer_mu_);
    if (snapshot) {
      ok = wire::write_scheduler_frame(*writer_, wire::JobSteps{job.id, snapshot->size()}, *snapshot).has_value();
    }
    // Without its steps the job would repeat the ones already done.
    if (ok) ok = wire::write_scheduler_frame(*writer_, job, payload).has_value();
  }
  if (!ok) close_();
  return ok;
}

}  // namespace orvane::attach_listener
