// The VFS the pool's connections open their files through: the system's
// default VFS, except that the frames a transaction appends to the
// write-ahead log reach the file in one write call.
//
// SQLite appends a frame as two writes, its 24-byte header and its page, so
// a claim that dirties 12 pages makes 24 write calls, each a system call that
// costs microseconds on a virtual machine, all of them under the database's
// write lock. Here a transaction's frames gather in a buffer of the log file
// and go to the file in one write when the commit frame (the one whose header
// carries the database size) is complete: that write's error, a full disk
// among them, is the commit's error, as SQLite expects.
//
// A buffered frame is visible to no reader in any process: readers find
// frames through the log index, whose header the writer publishes after the
// commit frame. Every other call on the log file (read, sync, truncate,
// size, lock, control, close) writes the buffer out first, and so does the
// memory barrier of the database file, which SQLite calls on the writer's
// connection right before it publishes that header: whatever the write
// pattern, nothing is published before it is in the file. A buffer the
// barrier cannot write out ends the process, as a crash at that point would:
// publishing a header over missing frames would corrupt the log for every
// reader.
//
// Thread-safety: registration is safe from any thread. A file is used by the
// thread that uses its connection, as SQLite requires; the table that pairs a
// log file with its database file has a mutex of its own.
#pragma once

namespace orvane::storage::sqlite {

// The VFS's name for sqlite3_open_v2, registered (not as the default) on the
// first call; nullptr when the default VFS is not one this wraps, and then
// connections open through the default.
const char* log_write_vfs();

}  // namespace orvane::storage::sqlite
