// The error of a bulk take-out (revoke_task, purge_queue, expire_pending_jobs)
// that failed part way: it works through its jobs in pieces, each committed
// on its own, so a failure after the first piece has cancelled some of them.
// The caller is told how many, so that neither a retry nor a reader of the
// store is surprised, and that calling it again does the rest. Pure
// functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::storage {

// `cause` (its code and kind kept, so it stays StoreUnavailable) with
// ": <operation> cancelled <done> pending job(s) before it failed; the rest
// stay pending, and calling it again cancels them" appended. When the cause
// lost the answer to a write that was sent (CoreError::unanswered), that
// last piece, of up to `in_flight` jobs, may have been stored too, and the
// text says so after the count.
CoreError unfinished_take_out(CoreError cause, std::string_view operation, uint64_t done, uint64_t in_flight);

}  // namespace orvane::storage
