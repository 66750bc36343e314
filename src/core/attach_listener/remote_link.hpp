// One attached executor as the listener sees it: what it announced, the
// dispatches it holds (each under the lease it was sent with), and the write
// half of its connection.
//
//   open --reserve (below slots)--> holds the dispatch --settle (id + lease)-->
//   gone; a report under another lease, or for a job it does not hold, finds
//   nothing and is dropped
//   open --a heartbeat of 0 free slots while it holds fewer than its slots,
//       or a decline because it drains--> draining: nothing more is reserved
//   open/draining --close_and_take--> closed: every dispatch still held is
//       handed to the caller, which reports it lost; nothing is reserved again
//
// Thread-safety: every method is safe from any thread. mu_ guards the
// dispatch table and the two flags; writer_mu_ serialises whole frames. The
// two are never held together, and mu_ is never held across a write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/worker/frame_io.hpp"
#include "core/worker/messages.hpp"

namespace orvane::attach_listener {

// What the listener recorded when it sent a job: enough to fence its step
// commits and to answer for it if the link is lost.
struct Dispatch {
  std::string task_name;
  std::optional<std::string> lease;  // as sent in the job frame
  std::optional<uint64_t> epoch;     // the claim epoch the lease encodes
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<std::string> ns;
};

class RemoteLink {
 public:
  RemoteLink(std::string executor_id, std::string peer, uint32_t slots, bool steps, std::vector<std::string> tasks,
             std::unique_ptr<wire::FrameWriter> writer, std::function<void()> close);

  const std::string executor_id;
  const std::string peer;
  const uint32_t slots;
  const bool steps;                      // the executor listed "steps": it can resume a job's committed steps
  const std::vector<std::string> tasks;  // what its hello announced it runs

  // The executor announced the task, and can resume committed steps when the
  // job has some.
  bool can_run(std::string_view task_name, bool needs_steps) const;

  // Slots not taken by a dispatch; 0 while draining or closed.
  uint32_t free_slots() const EXCLUDES(mu_);
  // Records the dispatch unless the link is full, draining or closed. From
  // then on the job is the link's: a failed send closes the link, and the
  // close reports the job lost like any other it held.
  bool reserve(const std::string& job_id, Dispatch dispatch) EXCLUDES(mu_);
  // The dispatch of `job_id` when `lease` is the one it was sent with.
  std::optional<Dispatch> find(const std::string& job_id, const std::optional<std::string>& lease) const EXCLUDES(mu_);
  // Like find, and takes the dispatch out: its attempt is answered.
  std::optional<Dispatch> settle(const std::string& job_id, const std::optional<std::string>& lease) EXCLUDES(mu_);
  bool holds(const std::string& job_id) const EXCLUDES(mu_);
  std::vector<std::string> job_ids() const EXCLUDES(mu_);
  size_t in_flight() const EXCLUDES(mu_);
  // True the first time only.
  bool mark_draining() EXCLUDES(mu_);
  // Closes the connection once and hands over the dispatches still held.
  std::vector<std::pair<std::string, Dispatch>> close_and_take() EXCLUDES(mu_);

  // One frame, or a job_steps frame and its job frame back to back. A
  // failed write shuts the connection down, so the reader ends the link.
  bool send(const wire::SchedulerMessage& message, std::string_view payload = "") EXCLUDES(writer_mu_);
  bool send_job(const std::optional<std::string>& snapshot, const wire::Job& job, std::string_view payload)
      EXCLUDES(writer_mu_);
  // Shuts the connection down in both directions; the reader's read ends.
  void shutdown_connection() const { close_(); }

 private:
  const std::function<void()> close_;

  mutable runtime::Mutex mu_;
  std::unordered_map<std::string, Dispatch> dispatches_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  runtime::Mutex writer_mu_;
  std::unique_ptr<wire::FrameWriter> writer_ GUARDED_BY(writer_mu_);
};

}  // namespace orvane::attach_listener
