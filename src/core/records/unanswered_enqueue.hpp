// What an enqueue that failed for want of the store says became of its jobs:
// one of three endings, the same texts on every backend. Its write reached
// the store and the answer never came (a connection cut after the COMMIT or
// the write was sent, a time-out): the jobs may have been stored, and the
// caller is told their ids to look up instead of a failure it would take for
// a refusal and repeat, which would store them twice. Or nothing of the write
// went out, or what went out never took effect: no job was stored, and the
// caller may enqueue again. A refusal (a full queue, a dependency refused)
// stores nothing and keeps its own text.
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

// The error of an enqueue whose store stopped answering before its write
// was sent (a read of the quota, a dependency or a unique key's holder went
// unanswered, or no connection was to be had for it): a time-out there reads
// like one of the write, so the caller is told that nothing was stored, and
// that it may enqueue again. `cause` (its code and kind kept, so it stays
// StoreUnavailable) with ": no answer before the enqueue's write was sent; no
// job was stored, and the enqueue is safe to repeat" appended, and no longer
// marked unanswered.
CoreError unsent_enqueue(CoreError cause);

// `read` unchanged, unless it failed for want of the store: then
// unsent_enqueue of its error. For what an enqueue does before its write
// (its reads, the connection it takes): nothing of the job went out yet.
template <class R>
R unless_unsent(R read) {
  if (read || !read.error().store_unavailable()) return read;
  return std::unexpected(unsent_enqueue(std::move(read.error())));
}

// The error of an enqueue that failed unavailable before its write took
// effect. `cause` (its code and kind kept) with ": the enqueue's write was
// not committed; no job was stored, and the enqueue is safe to repeat"
// appended.
CoreError uncommitted_enqueue(CoreError cause);

// What a failed write says of its jobs, on every backend: `written`
// unchanged when it succeeded or was refused; unanswered_enqueue of its error
// and `ids` when what was sent may have taken effect (CoreError::unanswered);
// any other failure of an unavailable store as uncommitted_enqueue. That
// rests on each backend's connection marking every failure after which the
// write may still land: PostgreSQL a COMMIT (or a committing sync) sent and
// not answered, a transaction given up before it being rolled back and a
// statement the server still works on never given up; Redis a transaction's
// EXEC or a script sent whole and not answered, a transaction cut off before
// its EXEC being discarded with its connection; SQLite none, since it runs
// in the process and a COMMIT that fails leaves nothing of its transaction.
template <class R>
R told_whether_stored(R written, std::span<const std::string> ids) {
  if (written || !written.error().store_unavailable()) return written;
  if (written.error().unanswered()) return std::unexpected(unanswered_enqueue(std::move(written.error()), ids));
  return std::unexpected(uncommitted_enqueue(std::move(written.error())));
}

}  // namespace orvane::storage
