// The error of an enqueue whose write reached the store and whose answer
// never came (a connection cut after the COMMIT or the write was sent, a
// time-out): the jobs may have been stored, so the caller is told their ids
// to look up instead of a failure it would take for a refusal and repeat,
// which would store them twice. Every backend's enqueues give this one text.
// Pure functions.
#pragma once

#include <span>
#include <string>

#include "core/records/core_error.hpp"

namespace orvane::storage {

// `cause` (its code and kind kept, so it stays StoreUnavailable) with
// ": no answer to the enqueue of job <id>, which may have been stored; look
// it up by its id before enqueueing it again (an enqueue with a unique_key is
// safe to repeat)" appended; several ids read "the <n> job(s) <id>, <id>".
CoreError unanswered_enqueue(CoreError cause, std::span<const std::string> ids);

// `written` unchanged, unless it failed with an unanswered write
// (CoreError::unanswered): then unanswered_enqueue of its error and `ids`.
template <class R>
R unless_unanswered(R written, std::span<const std::string> ids) {
  if (written || !written.error().unanswered()) return written;
  return std::unexpected(unanswered_enqueue(std::move(written.error()), ids));
}

// The error of an enqueue whose store stopped answering before its write
// was sent (a read of the quota, a dependency or a unique key's holder went
// unanswered): a time-out there reads like one of the write, so the caller
// is told that nothing was stored, and that it may enqueue again. `cause`
// (its code and kind kept, so it stays StoreUnavailable) with ": no answer
// before the enqueue's write was sent; no job was stored, and the enqueue is
// safe to repeat" appended, and no longer marked unanswered.
CoreError unsent_enqueue(CoreError cause);

// `read` unchanged, unless it failed unanswered: then unsent_enqueue of its
// error. For the reads an enqueue makes before its write.
template <class R>
R unless_unsent(R read) {
  if (read || !read.error().unanswered()) return read;
  return std::unexpected(unsent_enqueue(std::move(read.error())));
}

// The error of an enqueue that failed unavailable before its COMMIT went out,
// on a store where nothing is stored without one (PostgreSQL: a transaction
// given up uncommitted is rolled back, and a statement the server still
// worked on was waited for or ended first). `cause` (its code and kind kept)
// with ": the enqueue's write was not committed; no job was stored, and the
// enqueue is safe to repeat" appended.
CoreError uncommitted_enqueue(CoreError cause);

// `written` unchanged when it succeeded or was refused; an unanswered write
// as unless_unanswered; any other failure of an unavailable store as
// uncommitted_enqueue. For the stores uncommitted_enqueue speaks of.
template <class R>
R told_whether_stored(R written, std::span<const std::string> ids) {
  if (written || !written.error().store_unavailable()) return written;
  if (written.error().unanswered()) return std::unexpected(unanswered_enqueue(std::move(written.error()), ids));
  return std::unexpected(uncommitted_enqueue(std::move(written.error())));
}

}  // namespace orvane::storage
