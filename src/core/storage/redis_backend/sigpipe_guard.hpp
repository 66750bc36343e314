// Keeps a write to a socket the server has closed from raising SIGPIPE. The
// client writes with plain write(2), which raises the signal; its default
// action ends the process, and an application may well restore the default.
// Blocking the signal on the calling thread for the duration of a round trip
// turns it into the EPIPE the command layer already reports, and a SIGPIPE
// raised meanwhile is consumed before the mask is restored, so none is left
// pending for the application to see. A SIGPIPE that was already pending
// when the guard began is not ours and stays pending.
//
// Thread-safety: per thread (the signal mask is the calling thread's).
#pragma once

#include <signal.h>

namespace orvane::storage::redis_backend {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace orvane::storage::redis_backend
