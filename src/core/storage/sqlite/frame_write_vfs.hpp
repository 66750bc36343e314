// The VFS the pool's connections open their files through: the system's
// default VFS, except that each frame SQLite appends to the write-ahead log
// reaches the file in one write call instead of two.
//
// SQLite's WAL writer appends a frame as its 24-byte header and then its
// page, two calls to the file's xWrite one right after the other, each a
// pwrite(2) that costs microseconds on a virtual machine, all of them under
// the log's write lock. Here the header waits in the log file's state for
// that next call and goes out with the page as one write at the header's
// offset: the same bytes at the same places as SQLite's own VFS writes.
//
// Why that is sound (what it never holds across): a header is held only
// from its own xWrite to the next call on the log file or on its database
// file, the file whose shared-memory calls (xShmLock, xShmMap, xShmBarrier)
// carry the log index's locks and its publication. When that next call is
// the page's write at the header's end, both go out in one write whose
// result is the page write's; any other call writes the header out first,
// as SQLite's own VFS would have written it, and only then does what it
// was asked. So the bytes in the file, and their order relative to every
// lock, sync, read, truncation, size query, barrier and close of the
// connection, are what SQLite's own VFS produces; only the number of
// system calls differs. Nothing is held past the call that follows, so
// nothing can outlive a write lock, a rollback or a statement (the
// transaction-wide gather that once sat here did, and wrote a rolled-back
// transaction's frames over another connection's commit). A header held in
// a process that then forks is dropped by the child, never written: only
// the parent's connection may write the frame.
//
// A header written right after a read of its own frame is the checksum
// rewrite of a transaction that overwrote frames it had written: the next
// call there is another read or the barrier that publishes the commit, not
// a page, so such a header is written at once and its error stays the
// write's own. Only the barrier returns nothing: a header it cannot write
// out ends the process, as a crash at that point would, since publishing
// the log index over a frame that is not in the file would corrupt it for
// every reader. (SQLite never calls the barrier between a frame's header
// and its page, so that path is a guard, not a case.)
//
// Thread-safety: registration is safe from any thread. A file is used by
// the thread that uses its connection, as SQLite requires; the table that
// pairs a log file with its database file has a mutex of its own.
#pragma once

namespace orvane::storage::sqlite {

// The VFS's name for sqlite3_open_v2, registered (not as the default) on
// the first call; nullptr when the default VFS is not a unix one, and then
// connections open through the default.
const char* frame_write_vfs();

}  // namespace orvane::storage::sqlite
