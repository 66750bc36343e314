// The frame-write VFS; see frame_write_vfs.hpp for why it is sound.
#include "core/storage/sqlite/frame_write_vfs.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/mutex.hpp"

namespace orvane::storage::sqlite {

namespace {

constexpr int kFrameHeader = 24;

sqlite3_vfs* g_base = nullptr;

// Bumped in a child right after fork(2): a header held by the parent's
// connection is the parent's to write, never the child's.
std::atomic<unsigned> g_fork_generation{0};

struct FileState {
  bool log = false;
  // The log file: a frame's header waiting for the page that follows it.
  bool held = false;
  unsigned char header[kFrameHeader] = {};
  sqlite3_int64 header_at = 0;
  unsigned held_generation = 0;
  // Where the log's last call read, when that call was a read (-1
  // otherwise): a header written right there is a checksum rewrite.
  sqlite3_int64 read_at = -1;
  // A header and its page side by side, for their one write.
  std::vector<unsigned char> frame;
  // Pairing: a log file's database file, and a database file's log file.
  sqlite3_file* peer = nullptr;
  const char* db_name = nullptr;  // a database file's name, its key in the table
};

// Our file: the methods, our state, then the base VFS's file.
struct ShimFile {
  sqlite3_file base;
  FileState* state;
};
constexpr size_t kRealOffset = (sizeof(ShimFile) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
}
FileState& state(sqlite3_file* f) { return *shim(f)->state; }

// Database files by the name pointer SQLite opened them with: the log's name
// leads back to that same pointer (sqlite3_filename_database). Never
// destroyed: a thread the process does not join (a read of the cancel flags
// left to its reply bound as a run ended) may close the last handle of a
// store while the process runs its exit destructors.
struct Pairs {
  runtime::Mutex mutex;
  std::unordered_map<const char*, sqlite3_file*> databases GUARDED_BY(mutex);
};
Pairs& pairs() {
  static Pairs* const kPairs = new Pairs;
  return *kPairs;
}

// Writes out the log file's held header, as SQLite's own VFS wrote it when
// it was asked to.
int write_held(sqlite3_file* log) {
  FileState& s = state(log);
  if (!s.held) return SQLITE_OK;
  s.held = false;
  if (s.held_generation != g_fork_generation.load(std::memory_order_relaxed)) return SQLITE_OK;
  sqlite3_file* r = real(log);
  return r->pMethods->xWrite(r, s.header, kFrameHeader, s.header_at);
}

// Before any call on a log file other than the write of the held header's
// page: the header first, and the call no longer follows a read.
int settle_log(sqlite3_file* f) {
  FileState& s = state(f);
  s.read_at = -1;
  return write_held(f);
}

// Before any call on a database file: its log's held header first.
int settle_peer(sqlite3_file* f) {
  sqlite3_file* log = state(f).peer;
  return log ? write_held(log) : SQLITE_OK;
}

int settle(sqlite3_file* f) { return state(f).log ? settle_log(f) : settle_peer(f); }

// The held header and its page in one write at the header's offset. The
// result is that write's, which SQLite takes as the page write's: a full
// disk is reported where it would have been, for the same frame.
int write_frame(sqlite3_file* log, const void* page, int n) {
  FileState& s = state(log);
  s.held = false;
  sqlite3_file* r = real(log);
  const size_t total = static_cast<size_t>(kFrameHeader) + static_cast<size_t>(n);
  if (s.frame.size() < total) {
    try {
      s.frame.resize(total);
    } catch (const std::bad_alloc&) {
      // Two writes, as SQLite's own VFS makes them.
      if (int rc = r->pMethods->xWrite(r, s.header, kFrameHeader, s.header_at); rc != SQLITE_OK) return rc;
      return r->pMethods->xWrite(r, page, n, s.header_at + kFrameHeader);
    }
  }
  std::memcpy(s.frame.data(), s.header, kFrameHeader);
  std::memcpy(s.frame.data() + kFrameHeader, page, static_cast<size_t>(n));
  return r->pMethods->xWrite(r, s.frame.data(), static_cast<int>(total), s.header_at);
}

int log_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  FileState& s = state(f);
  if (s.held) {
    if (off == s.header_at + kFrameHeader && n > kFrameHeader &&
        s.held_generation == g_fork_generation.load(std::memory_order_relaxed)) {
      return write_frame(f, data, n);
    }
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  }
  const bool rewrite = s.read_at == off;
  s.read_at = -1;
  if (n == kFrameHeader && !rewrite) {
    std::memcpy(s.header, data, kFrameHeader);
    s.header_at = off;
    s.held_generation = g_fork_generation.load(std::memory_order_relaxed);
    s.held = true;
    return SQLITE_OK;
  }
  sqlite3_file* r = real(f);
  return r->pMethods->xWrite(r, data, n, off);
}

// ---- io methods: the held header out first, then the base file's call ----

int x_close(sqlite3_file* f) {
  const int settled = settle(f);
  FileState* s = shim(f)->state;
  {
    Pairs& p = pairs();
    runtime::MutexLock lock(p.mutex);
    if (s->peer) state(s->peer).peer = nullptr;
    if (!s->log && s->db_name) p.databases.erase(s->db_name);
  }
  sqlite3_file* r = real(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  delete s;
  shim(f)->state = nullptr;
  return settled != SQLITE_OK ? settled : rc;
}

int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  if (state(f).log) state(f).read_at = off;
  sqlite3_file* r = real(f);
  return r->pMethods->xRead(r, out, n, off);
}

int x_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  if (state(f).log) return log_write(f, data, n, off);
  if (int rc = settle_peer(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xWrite(r, data, n, off);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xTruncate(r, size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xSync(r, flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xFileSize(r, size);
}

int x_lock(sqlite3_file* f, int level) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xLock(r, level);
}

int x_unlock(sqlite3_file* f, int level) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xUnlock(r, level);
}

int x_check_reserved(sqlite3_file* f, int* out) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xCheckReservedLock(r, out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xFileControl(r, op, arg);
}

// The sector size and the device's characteristics are constants of the
// file that touch neither its bytes nor its locks, and their results are
// not error codes: nothing is written out for them.
int x_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xSectorSize(r);
}

int x_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xDeviceCharacteristics(r);
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f) {
  // The writer calls this on its database file right before it publishes
  // the log index header, and the barrier has no result to fail with.
  if (settle(f) != SQLITE_OK) {
    std::fputs(
        "orvane: a write to the SQLite log failed where it cannot be reported; stopping before the log "
        "index points at a frame that is not in the file\n",
        stderr);
    std::abort();
  }
  sqlite3_file* r = real(f);
  r->pMethods->xShmBarrier(r);
}

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xShmUnmap(r, delete_flag);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xFetch(r, off, n, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  sqlite3_file* r = real(f);
  return r->pMethods->xUnfetch(r, off, p);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ---- the VFS: xOpen wraps a database or log file, the rest is the base's ----

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // Journals, temporary and transient files are the base VFS's own files,
  // laid where SQLite gave room for ours.
  if (!name || !(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)))
    return g_base->xOpen(g_base, name, f, flags, out_flags);
  ShimFile* sf = shim(f);
  sf->base.pMethods = nullptr;
  sqlite3_file* r = real(f);
  std::memset(r, 0, static_cast<size_t>(g_base->szOsFile));
  const int rc = g_base->xOpen(g_base, name, r, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose open failed only when it has methods.
    if (r->pMethods) r->pMethods->xClose(r);
    return rc;
  }
  if (r->pMethods->iVersion < 3) {
    r->pMethods->xClose(r);
    return SQLITE_CANTOPEN;
  }
  auto* s = new (std::nothrow) FileState;
  if (!s) {
    r->pMethods->xClose(r);
    return SQLITE_NOMEM;
  }
  sf->state = s;
  sf->base.pMethods = &kMethods;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    s->db_name = name;
    Pairs& p = pairs();
    runtime::MutexLock lock(p.mutex);
    p.databases[name] = f;
  } else {
    s->log = true;
    Pairs& p = pairs();
    runtime::MutexLock lock(p.mutex);
    if (auto it = p.databases.find(sqlite3_filename_database(name)); it != p.databases.end()) {
      s->peer = it->second;
      state(it->second).peer = f;
    }
  }
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return g_base->xDlSym(g_base, lib, sym); }
void v_dl_close(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int v_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) {
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int v_current_time_i64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_base->xSetSystemCall(g_base, name, p);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); }
const char* v_next_system_call(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

void forked_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

sqlite3_vfs g_vfs;

const char* register_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // The unix VFSes are the ones whose files this layer is written against
  // (version 3 files with shared memory); any other base is used as it is.
  if (!base || base->iVersion < 3 || std::string_view(base->zName).substr(0, 4) != "unix") return nullptr;
  if (pthread_atfork(nullptr, nullptr, forked_child) != 0) return nullptr;
  g_base = base;
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 3;
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  g_vfs.mxPathname = base->mxPathname;
  g_vfs.zName = "orvane-frame-writes";
  g_vfs.xOpen = v_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  g_vfs.xDlOpen = v_dl_open;
  g_vfs.xDlError = v_dl_error;
  g_vfs.xDlSym = v_dl_sym;
  g_vfs.xDlClose = v_dl_close;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time_i64;
  g_vfs.xSetSystemCall = v_set_system_call;
  g_vfs.xGetSystemCall = v_get_system_call;
  g_vfs.xNextSystemCall = v_next_system_call;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
  return g_vfs.zName;
}

}  // namespace

const char* frame_write_vfs() {
  static const char* const name = register_vfs();
  return name;
}

}  // namespace orvane::storage::sqlite
