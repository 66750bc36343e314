// Many schedulers of one namespace over one periodic task: four scheduler
// threads of this process and two worker processes (forked before anything
// is opened), each with a storage handle of its own, run stage B over 20
// occurrences of a one-second schedule on SQLite, PostgreSQL and Redis, while
// the worker processes claim and finish the jobs as they come. Every
// occurrence must be enqueued exactly once.
//
// The stage's time comes from one shared clock (shared memory) that the test
// moves on by a second once every participant has run a stage at the current
// reading and the occurrence was fired, so 20 occurrences take moments and
// every participant contends for each of them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/records/clock.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "support/pg_server.hpp"
#include "support/redis_server.hpp"

namespace orvane::scheduler::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kProcesses = 2;
constexpr int kParticipants = kThreads + kProcesses;
constexpr int kOccurrences = 20;
constexpr const char* kEverySecond = "* * * * * * *";

// Lives in memory shared with the worker processes.
struct SharedClock {
  std::atomic<int64_t> now{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen[kParticipants];  // the reading each last ran a whole stage at
  std::atomic<int> failures{0};
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the clock is shared across processes");

// One store for every participant: the SQLite file, the PostgreSQL schema or
// the Redis key prefix (schema holds it).
struct Target {
  std::string backend;
  std::filesystem::path dir;
  std::string schema;

  Result<storage::Storage> open(bool migrate) const {
    if (backend == "sqlite") return storage::Storage::open_sqlite((dir / "orvane.db").string(), migrate);
    if (backend == "redis") return storage::Storage::open_redis(storage::testing::redis_url(), schema);
    return storage::Storage::open_postgres(storage::testing::pg_url(), 2, schema, migrate);
  }
};

std::shared_ptr<Scheduler> scheduler_over(const storage::Storage& st, int participant) {
  return std::make_shared<Scheduler>(st, std::vector<std::string>{"default"}, SchedulerConfig{}, std::nullopt,
                                     fmt::format("participant-{}", participant));
}

// Stage B at the shared clock's reading until told to stop; a worker process
// also claims and finishes the jobs, so a finished job no longer holds its
// unique key when a slower scheduler comes to the same occurrence.
void participate(SharedClock& clock, const storage::Storage& st, int participant, bool works) {
  auto sched = scheduler_over(st, participant);
  while (!clock.stop.load()) {
    const int64_t now = clock.now.load();
    if (auto s = maintenance::run_periodic(*sched, st, now); !s) ++clock.failures;
    if (works) {
      auto claimed = st.claim_batch({"default"}, now_ms(), std::nullopt, 8, {});
      if (!claimed) {
        ++clock.failures;
      } else {
        for (const Job& j : claimed->claimed)
          if (!st.complete_job(j.id, std::nullopt, std::nullopt)) ++clock.failures;
      }
    }
    clock.seen[participant].store(now);
    std::this_thread::yield();
  }
}

[[noreturn]] void worker_process(SharedClock& clock, const Target& target, int participant, int go_fd) {
  // A test that ends early (a failed assertion) takes its workers with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char byte;
  while (::read(go_fd, &byte, 1) > 0) {
  }  // the test closes its end once the store is ready
  ::close(go_fd);
  auto st = target.open(/*migrate=*/false);
  if (!st) {
    ++clock.failures;
    ::_exit(2);
  }
  participate(clock, *st, participant, /*works=*/true);
  ::_exit(0);
}

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The workers and threads of one run, stopped and reaped on every way out of
// the test.
struct Participants {
  SharedClock* clock = nullptr;
  std::vector<pid_t> children;
  std::vector<std::thread> threads;

  // The exit statuses of the workers, once.
  std::vector<int> stop() {
    clock->stop.store(true);
    for (auto& t : threads) t.join();
    threads.clear();
    std::vector<int> statuses;
    for (pid_t pid : children) {
      int status = -1;
      ::waitpid(pid, &status, 0);
      statuses.push_back(status);
    }
    children.clear();
    return statuses;
  }
  ~Participants() {
    if (clock != nullptr) stop();
  }
};

class PeriodicContention : public ::testing::TestWithParam<std::string> {};

TEST_P(PeriodicContention, SchedulersInThreadsAndProcessesEnqueueEachOccurrenceExactlyOnce) {
  void* mem = ::mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* clock = new (mem) SharedClock;
  for (auto& s : clock->seen) s.store(0);
  std::shared_ptr<void> unmap(mem, [](void* m) {
    static_cast<SharedClock*>(m)->~SharedClock();
    ::munmap(m, sizeof(SharedClock));
  });

  std::random_device rd;
  Target target{GetParam(), {}, {}};
  if (target.backend == "sqlite") {
    target.dir = std::filesystem::temp_directory_path() / fmt::format("orvane-periodic-{:x}{:x}", rd(), rd());
    std::filesystem::create_directories(target.dir);
  } else if (target.backend == "redis") {
    target.schema = storage::testing::fresh_redis_prefix();
  } else {
    target.schema = storage::testing::fresh_schema();
  }
  std::shared_ptr<void> remove_store(nullptr, [&target](void*) {
    if (target.backend == "sqlite") {
      std::error_code ec;
      std::filesystem::remove_all(target.dir, ec);
    } else if (target.backend == "redis") {
      storage::testing::delete_redis_keys(target.schema);
    } else {
      storage::testing::drop_schema(target.schema);
    }
  });
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::optional<storage::Storage> main_store;
  std::vector<storage::Storage> handles;
  // Declared after the stores, so the participants stop before these close.
  Participants run;
  run.clock = clock;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      worker_process(*clock, target, kThreads + p, go[0]);
    }
    run.children.push_back(pid);
  }
  ::close(go[0]);

  // Occurrences on whole seconds well in the past, so that the jobs are due
  // for the workers' claims at once.
  const int64_t base = now_ms() / 1000 * 1000 - 120'000;
  auto opened = target.open(/*migrate=*/true);
  if (!opened) ::close(go[1]);
  ASSERT_TRUE(opened) << opened.error().message();
  main_store.emplace(std::move(*opened));
  storage::NewPeriodic task;
  task.name = "tick";
  task.task_name = "tick.task";
  task.cron_expr = kEverySecond;
  task.next_run = base;
  ASSERT_TRUE(main_store->register_periodic(task));
  clock->now.store(base + 1);
  ::close(go[1]);

  for (int t = 0; t < kThreads; ++t) {
    auto st = target.open(/*migrate=*/false);
    ASSERT_TRUE(st) << st.error().message();
    handles.push_back(std::move(*st));
  }
  for (int t = 0; t < kThreads; ++t)
    run.threads.emplace_back([&, t] { participate(*clock, handles[t], t, /*works=*/false); });

  auto stored_next_run = [&] {
    auto listed = main_store->list_periodic(std::nullopt);
    return listed && listed->size() == 1 ? listed->front().next_run : int64_t{-1};
  };
  bool kept_pace = true;
  for (int k = 0; k < kOccurrences && kept_pace; ++k) {
    const int64_t reading = base + 1 + k * 1000;
    clock->now.store(reading);
    kept_pace = wait_for([&] {
      for (const auto& s : clock->seen)
        if (s.load() < reading) return false;
      return stored_next_run() == base + (k + 1) * 1000;
    });
    EXPECT_TRUE(kept_pace) << "occurrence " << k << " was not fired by every participant's stage";
  }
  for (int status : run.stop())
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker process status " << status;
  EXPECT_EQ(clock->failures.load(), 0);

  // The listing reads the live jobs and the archive.
  auto all = main_store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 1000, 0, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, size_t> per_key;
  for (const Job& j : *all) ++per_key[j.unique_key.value_or("(none)")];
  std::map<std::string, size_t> want;
  for (int k = 0; k < kOccurrences; ++k) want[fmt::format("periodic:tick:{}", base + k * 1000)] = 1;
  EXPECT_EQ(per_key, want);

  auto stored = main_store->list_periodic(std::nullopt);
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->front().next_run, base + kOccurrences * 1000);
  EXPECT_EQ(stored->front().last_run, base + 1 + (kOccurrences - 1) * 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, PeriodicContention, ::testing::Values("sqlite", "postgres", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace orvane::scheduler::testing
