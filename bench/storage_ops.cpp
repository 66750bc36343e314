// Storage-level throughput on SQLite, without the interpreter: the per-job
// costs the Python benchmark (throughput.py) is made of, measured alone.
//
//   storage_ops [--jobs N] [--dir DIR] [--only PHASE]
//
// Phases, each on a fresh database file:
//   enqueue        N single enqueues through the storage facade
//   enqueue_batch  N jobs in batches of 5000
//   per_job        one thread: a dequeue that writes the execution claim,
//                  check_fence and a one-entry complete_batch per job (the
//                  scheduler's per-job path and the result handler, back to
//                  back)
//   pipeline       the same split over two threads as in a worker run: one
//                  claims (dequeue with its execution claim), the other fences and
//                  completes up to 16 at a time, with at most 9 jobs between
//                  them (the default in-flight cap of 8 threads)
//   batch_claims   claim_batch(16) with its execution claims on one thread, then
//                  fence and complete in batches of 16
//   per_job_one_run_time
//                  per_job over jobs that share one run time (as one
//                  enqueue_batch call makes them), which the candidate order
//                  reads as one group; at most 2000 jobs
//   split          per_job with completions grouped by 1, 9 and 16, timing
//                  the claim side and the settle side apart
//   pages          the log pages each commit of a drain writes, by table and
//                  index: one per-job claim, a settle of 1 and of 9, a batch
//                  claim of 9 (over at most 2000 jobs)
// --only runs one phase.
//
// Single-threaded apart from the pipeline phase.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records/clock.hpp"
#include "core/storage/storage.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwner = "scheduler-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storage_ops: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

NewJob new_job(int64_t scheduled_at) {
  NewJob n;
  n.queue = "default";
  n.task_name = "bench.noop";
  n.payload = {0x80, 0x05, 0x4e, 0x2e};
  n.scheduled_at = scheduled_at;
  n.max_retries = 3;
  n.timeout_ms = 300'000;
  return n;
}

struct Bench {
  std::filesystem::path dir;
  int n = 20'000;
  int files = 0;
  std::string only;
  std::string last_path;

  bool wanted(const char* phase) const { return only.empty() || only == phase; }

  storage::Storage open() {
    auto path = dir / fmt::format("ops-{}.db", files++);
    last_path = path.string();
    return must(storage::Storage::open_sqlite(last_path), "open");
  }

  static double rate(int n, Clock::time_point t0) {
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  void fill(const storage::Storage& s, bool one_run_time) {
    const int64_t now = now_ms();
    for (int start = 0; start < n; start += 5000) {
      std::vector<NewJob> jobs;
      for (int i = start; i < std::min(n, start + 5000); ++i) jobs.push_back(new_job(one_run_time ? now : now - n + i));
      must(s.enqueue_batch(std::move(jobs)), "enqueue_batch");
    }
  }

  static Job claim_one(const storage::Storage& s, const std::vector<std::string>& queues) {
    auto out = must(s.dequeue(queues, now_ms(), std::nullopt, {}, kOwner), "dequeue");
    if (!out.claimed) die("dequeue found no job");
    return std::move(*out.claimed);
  }

  static void settle(const storage::Storage& s, const std::vector<Job>& jobs) {
    std::vector<storage::BatchCompletion> done;
    for (const Job& j : jobs) {
      must(s.check_fence(j.id, kOwner, j.retry_count, std::nullopt, std::nullopt), "check_fence");
      done.push_back({j.id, j.task_name, std::nullopt, 1000});
    }
    must(s.complete_batch(done, std::nullopt), "complete_batch");
  }

  void enqueue_single() {
    auto s = open();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) must(s.enqueue({new_job(now_ms())}), "enqueue");
    report("enqueue", rate(n, t0));
  }

  void enqueue_batch() {
    auto s = open();
    auto t0 = Clock::now();
    fill(s, true);
    report("enqueue_batch", rate(n, t0));
  }

  void per_job(bool one_run_time) {
    auto s = open();
    fill(s, one_run_time);
    const std::vector<std::string> queues{"default"};
    const int count = one_run_time ? std::min(n, 2000) : n;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) settle(s, {claim_one(s, queues)});
    report(one_run_time ? "per_job, one run time" : "per_job", rate(count, t0));
  }

  // per_job with completions grouped by `k`, timing the claim side and the
  // settle side apart.
  void split(int k) {
    auto s = open();
    fill(s, false);
    const std::vector<std::string> queues{"default"};
    Clock::duration claiming{}, settling{};
    std::vector<Job> held;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      held.push_back(claim_one(s, queues));
      auto t1 = Clock::now();
      claiming += t1 - t0;
      if (static_cast<int>(held.size()) == k || i + 1 == n) {
        settle(s, held);
        held.clear();
        settling += Clock::now() - t1;
      }
    }
    auto per = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    fmt::print("split, settle by {:<3}      claim {:>6.1f} us/job  settle {:>6.1f} us/job\n", k, per(claiming),
               per(settling));
  }

  void pipeline() {
    auto s = open();
    fill(s, false);
    constexpr size_t kCap = 9, kBatch = 16;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> handed;  // guarded by m
    size_t in_flight = 0;    // guarded by m
    auto t0 = Clock::now();
    int batches = 0;
    std::thread settler([&] {
      for (int settled = 0; settled < n; ++batches) {
        std::vector<Job> batch;
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return !handed.empty(); });
          while (!handed.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(handed.front()));
            handed.pop_front();
          }
        }
        settle(s, batch);
        settled += static_cast<int>(batch.size());
        {
          std::lock_guard lock(m);
          in_flight -= batch.size();
        }
        cv.notify_all();
      }
    });
    const std::vector<std::string> queues{"default"};
    for (int i = 0; i < n; ++i) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return in_flight < kCap; });
      }
      Job j = claim_one(s, queues);
      {
        std::lock_guard lock(m);
        ++in_flight;
        handed.push_back(std::move(j));
      }
      cv.notify_all();
    }
    settler.join();
    report("pipeline (2 threads)", rate(n, t0));
    fmt::print("  {:.1f} jobs per completion batch\n", static_cast<double>(n) / batches);
  }

  void batch_claims() {
    auto s = open();
    fill(s, false);
    const std::vector<std::string> queues{"default"};
    auto t0 = Clock::now();
    for (int done = 0; done < n;) {
      auto claimed = must(s.claim_batch(queues, now_ms(), std::nullopt, 16, {}, kOwner), "claim_batch");
      if (claimed.claimed.empty()) die("claim_batch found no job");
      settle(s, claimed.claimed);
      done += static_cast<int>(claimed.claimed.size());
    }
    report("batch_claims (16)", rate(n, t0));
  }

  void pragmas() {
    auto s = open();
    (void)s;
    // Read on a connection of our own: the facade keeps its backend to itself.
    sqlite3* db = nullptr;
    if (sqlite3_open(last_path.c_str(), &db) != SQLITE_OK) die("cannot open " + last_path);
    auto pragma_int = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      std::string out =
          sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "?";
      sqlite3_finalize(st);
      return out;
    };
    const std::string text = fmt::format("synchronous of a fresh connection {}, journal_mode={}",
                                         pragma_int("PRAGMA synchronous"), pragma_int("PRAGMA journal_mode"));
    sqlite3_close(db);
    fmt::print("{} jobs per phase, {} cores, SQLite {}, {}\n", n, std::thread::hardware_concurrency(),
               sqlite3_libversion(), text);
  }

  // A connection of our own on the last file, beside the facade's.
  sqlite3* raw() const {
    sqlite3* db = nullptr;
    if (sqlite3_open(last_path.c_str(), &db) != SQLITE_OK) die("cannot open " + last_path);
    return db;
  }

  // The page numbers of the frames in the log, in order (the log was emptied
  // before the step, so every frame is the step's).
  std::vector<uint32_t> log_pages() const {
    std::ifstream in(last_path + "-wal", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [&](size_t at) {
      return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
             uint32_t{bytes[at + 3]};
    };
    std::vector<uint32_t> out;
    if (bytes.size() < 32) return out;
    const uint32_t page_size = be32(8);
    const uint32_t salt1 = be32(16), salt2 = be32(20);
    for (size_t at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size) {
      if (be32(at + 8) != salt1 || be32(at + 12) != salt2) break;
      out.push_back(be32(at));
    }
    return out;
  }

  // Runs `step` on an empty log, then prints its frames by b-tree.
  template <class F>
  void log_step(const char* name, int jobs, F step) {
    sqlite3* db = raw();
    if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) die("checkpoint");
    step();
    const std::vector<uint32_t> frames = log_pages();
    std::map<uint32_t, std::string> owner;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno, name FROM dbstat", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      owner[static_cast<uint32_t>(sqlite3_column_int64(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::map<std::string, int> by_tree;
    std::map<uint32_t, int> distinct;
    for (uint32_t p : frames) {
      if (distinct[p]++ == 0) ++by_tree[owner.contains(p) ? owner[p] : "(free list or header)"];
    }
    fmt::print("{:<34} {:>3} frames, {:>3} pages, {:>5.1f} pages/job:", name, frames.size(), distinct.size(),
               static_cast<double>(distinct.size()) / jobs);
    for (const auto& [tree, count] : by_tree) fmt::print(" {} {}", tree, count);
    fmt::print("\n");
  }

  void pages() {
    const int saved = n;
    n = std::min(n, 2000);
    auto s = open();
    fill(s, false);
    n = saved;
    const std::vector<std::string> queues{"default"};
    std::vector<Job> held;
    // The first claims split the index pages their entries move into; the
    // later ones show the steady state.
    for (int i = 0; i < 40; ++i) held.push_back(claim_one(s, queues));
    settle(s, held);
    held.clear();
    for (int i = 0; i < 3; ++i) {
      log_step("per-job claim (dequeue + claim)", 1, [&] { held.push_back(claim_one(s, queues)); });
    }
    settle(s, {held.begin(), held.end() - 1});
    held.erase(held.begin(), held.end() - 1);
    log_step("settle of 1 (complete_batch)", 1, [&] { settle(s, held); });
    held.clear();
    for (int i = 0; i < 9; ++i) held.push_back(claim_one(s, queues));
    log_step("settle of 9 (complete_batch)", 9, [&] { settle(s, held); });
    log_step("batch claim of 9 (claim_batch)", 9, [&] {
      auto claimed = must(s.claim_batch(queues, now_ms(), std::nullopt, 9, {}, kOwner), "claim_batch");
      held = std::move(claimed.claimed);
    });
    log_step("settle of 9 after a batch claim", 9, [&] { settle(s, held); });
  }

  static void report(const char* name, double per_s) { fmt::print("{:<24} {:>10.0f} jobs/s\n", name, per_s); }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.dir = std::filesystem::temp_directory_path() / fmt::format("orvane-storage-ops-{}", ::getpid());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) {
      b.n = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      b.dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      b.only = argv[++i];
    } else {
      die("usage: storage_ops [--jobs N] [--dir DIR] [--only PHASE]");
    }
  }
  std::filesystem::create_directories(b.dir);
  b.pragmas();
  if (b.wanted("enqueue")) b.enqueue_single();
  if (b.wanted("enqueue_batch")) b.enqueue_batch();
  if (b.wanted("per_job")) b.per_job(false);
  if (b.wanted("split")) {
    b.split(1);
    b.split(9);
    b.split(16);
  }
  if (b.wanted("pipeline")) b.pipeline();
  if (b.wanted("batch_claims")) b.batch_claims();
  if (b.wanted("per_job_one_run_time")) b.per_job(true);
  if (b.wanted("pages")) b.pages();
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  return 0;
}
