// The heartbeat of one worker run: a native thread that beats through the
// worker's presence every interval, so the run's row stays live for as long
// as the run may hold claims (other schedulers re-run the jobs of a worker
// whose heartbeat is older than their threshold). Each beat also re-registers
// a lost row and, while this worker is the elected reaper, sweeps dead
// workers (WorkerPresence::heartbeat); a beat that reads back "draining"
// calls `on_draining`.
//
//   beating --stop() / destructor--> stopped (thread joined)
//
// The thread touches only native state: it never waits for the interpreter
// lock, so a run whose Python threads are all busy keeps beating.
//
// Thread-safety: construct and stop from one thread; `on_draining` runs on
// the heartbeat thread and must not take the caller's (interpreter) lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/worker_presence/worker_presence.hpp"

namespace orvane::worker_run {

class Heartbeat {
 public:
  // Starts beating at once; the first beat comes one interval from now (the
  // registration has just written a fresh heartbeat). The thread carries the
  // wait deadline the constructing thread carries (wait_deadline.hpp).
  Heartbeat(worker_presence::WorkerPresence& presence, std::string worker_id, std::chrono::milliseconds interval,
            std::function<void()> on_draining);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Ends the thread; a beat in progress finishes first. Idempotent.
  void stop();

 private:
  void run();

  worker_presence::WorkerPresence& presence_;
  const std::string worker_id_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> on_draining_;
  runtime::Mutex mutex_;
  runtime::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace orvane::worker_run
