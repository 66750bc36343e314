// What to do when a reply has not come within the reply bound: the server is
// asked, on a short-lived connection of its own, what the waiting session is
// doing. A reply that has not come is either slow (the statement still runs,
// or waits for a lock another transaction holds) or lost (the server is done
// with it, or the session is gone); only the server can tell the two apart,
// and only a lost reply may be given up: a statement given up while it
// still runs takes effect after the caller was told it failed.
//
// Thread-safety: pure functions over a connection of their own; any thread
// may call them at once.
#pragma once

#include <chrono>
#include <string>

namespace orvane::storage::postgres {

enum class AtReplyBound {
  // A statement of the session still runs or waits on the server: the
  // reply is slow, not lost. Wait another bound, then ask again. Also the
  // answer of a server that turns new connections away for now (all its
  // slots taken): it is there, and most likely still at work.
  KeepWaiting,
  // The session is idle, waits on its client, or is gone; the server ended
  // it if it was still there. Nothing of it runs any more: give up.
  GiveUp,
  // The server could not be asked within the probe's budget (it cannot be
  // reached, or is too busy to answer): what the session does is unknown.
  // Give up; a write whose COMMIT went out may still take effect.
  Unknown,
};

// How long the question may take in all, connect included, at most: a
// connection gone silent in a partition costs its caller the reply bound
// plus this.
inline constexpr std::chrono::milliseconds kProbeBudget{3'000};

// Asks the server at `conninfo` about the session of backend `pid`, which
// has been open for `age` by the caller's clock (a session of that pid that
// began later is another one, the pid reused). Within `budget`.
AtReplyBound ask_about_session(const std::string& conninfo, int pid, std::chrono::milliseconds age,
                               std::chrono::milliseconds budget = kProbeBudget);

}  // namespace orvane::storage::postgres
