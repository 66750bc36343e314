// The run-control state every run_worker call of one queue shares.
//
//   idle (no live runs, no request) --begin_run--> running
//   idle / running --request_shutdown--> stopping (kept while no run is live)
//   stopping --end_run with live runs 0 or 1--> idle (request and drain set cleared)
//   stopping --run_ended--> stopping, left over (a later run would stop at once)
//
// A run with worker id w is asked to stop while the request is set or w is in
// the drain set (filled when a heartbeat reads "draining"; an id leaves it when
// its run ends in order, and the last end_run empties it). A run may also
// watch for its stop request: the watch is called as the request is made, so
// the run stops claiming at once instead of at its next turn. Thread-safety:
// safe from any thread; the mutex is held only for the few field updates of
// each call and never while waiting on anything else (watches are called
// after it is released, and must be quick and must not call back in).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/runtime/mutex.hpp"

namespace orvane::py_queue {

class RunControl {
 public:
  void begin_run();
  void end_run();
  void request_shutdown();
  // Adds a worker whose heartbeat read "draining"; true when it was not yet there.
  bool request_drain(std::string_view worker_id);
  // The run of `worker_id` ended in order: its drain is over.
  void finish_drain(std::string_view worker_id);
  bool stop_requested(std::string_view worker_id) const;
  // A run of this queue has returned: a stop request still set is from now
  // on left over, and stops any run that starts before the last end_run.
  void run_ended();
  // The stop request is set and has outlived a run that returned.
  bool stop_left_over() const;
  uint64_t live_runs() const;
  // Calls `on_stop` whenever a stop is requested for the run of `worker_id`
  // (request_shutdown, or a new drain of that id) until unwatched; returns
  // the watch's token.
  uint64_t watch_stop(std::string worker_id, std::function<void()> on_stop);
  void unwatch_stop(uint64_t token);

 private:
  mutable runtime::Mutex mutex_;
  std::set<std::string, std::less<>> draining_ GUARDED_BY(mutex_);
  uint64_t live_runs_ GUARDED_BY(mutex_) = 0;
  bool stop_requested_ GUARDED_BY(mutex_) = false;
  bool stop_outlived_a_run_ GUARDED_BY(mutex_) = false;
  struct Watch {
    std::string worker_id;
    std::function<void()> on_stop;
  };
  std::map<uint64_t, Watch> watches_ GUARDED_BY(mutex_);
  uint64_t next_watch_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvane::py_queue
