// What to do when a reply has not come within the reply bound: the server is
// asked, on a short-lived connection of its own, what the waiting session is
// doing. A reply that has not come is either slow (the statement still runs,
// or waits for a lock another transaction holds) or lost (the server is done
// with it, or the session is gone); only the server can tell the two apart,
// and only a lost reply may be given up: a statement given up while it
// still runs takes effect after the caller was told it failed.
//
// The session is named by its server process id on a direct connection. A
// connection pooler (PgBouncer) gives its clients a key of its own instead,
// and in transaction pooling lends a server session for one transaction at
// a time: there the session is named by the tag its transactions carry as
// their application_name (connection.hpp). The question asks as the login
// role (a role the URL sets is dropped for it), which sees its own
// sessions; a row it may still not read is no answer.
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
  // The server answered, but the session could not be found by its name or
  // its row could not be read (behind a pooler no server session carries
  // the tag, or the row shows no state to the asking role): it may still
  // run. Not to be given up blindly: the caller cancels its statement and
  // waits one more bound.
  CannotTell,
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

// The same about the server session whose application_name is `tag`, for a
// connection behind a pooler. No such session is CannotTell: the statement
// may wait for the pooler to lend it one.
AtReplyBound ask_about_tagged_session(const std::string& conninfo, const std::string& tag,
                                      std::chrono::milliseconds budget = kProbeBudget);

}  // namespace orvane::storage::postgres
