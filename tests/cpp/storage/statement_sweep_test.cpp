// Fail every statement: each multi-statement operation runs once for every
// statement k it runs (transaction control and the pool's checkout statements
// included), on a freshly arranged store, with the k-th failed. After each
// run the call has reported the failure (or its contract logs the failed
// step and its answer matches the store); no job is lost or duplicated, none
// is settled twice, none is Running without its claim; and the store is as
// it was, or in a state the system completes by itself. Then, without the
// fault, the call (or that completing step) succeeds and the store ends as
// after a run that never failed.
//
// Runs are compared by the names the cases give their jobs, since every run
// arranges new ids; a job the call creates is "new".
//
// On Redis a statement is a command or a script, and the store is read back
// key by key (TestBackend::store_rows).
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/storage_fixture.hpp"
#include "support/bytes.hpp"

namespace orvane::storage::testing {
namespace {

constexpr std::string_view kOwner = "w-live";
constexpr std::string_view kDeadOwner = "w-dead";

std::string status_name(const std::string& number) {
  static const std::map<std::string, std::string> names = {{"0", "Pending"}, {"1", "Running"}, {"2", "Complete"},
                                                           {"3", "Failed"},  {"4", "Dead"},    {"5", "Cancelled"}};
  auto it = names.find(number);
  return it == names.end() ? "status " + number : it->second;
}

// Counts the statements of the store once armed and fails the `fail_at`-th
// (from 1; 0 fails none).
class StatementFault {
 public:
  explicit StatementFault(int64_t fail_at) : state_(std::make_shared<State>()) { state_->fail_at = fail_at; }

  FaultPicker picker() const {
    return [state = state_](std::string_view sql) -> std::optional<Fault> {
      if (++state->seen != state->fail_at) return std::nullopt;
      std::lock_guard lock(state->mutex);
      state->failed = unquoted(sql);
      return Fault::Io;
    };
  }
  int64_t seen() const { return state_->seen; }
  bool fired() const { return state_->fail_at > 0 && state_->seen >= state_->fail_at; }
  std::string failed() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed;
  }

 private:
  struct State {
    int64_t fail_at = 0;
    std::atomic<int64_t> seen{0};
    std::mutex mutex;
    std::string failed;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// Faults the sweep finds in operations of a backend that is still being
// built, each waiting for its mend: the case, the failed statement (empty:
// every statement of the case) and the fault. A run they name is reported
// as skipped with the fault, never passed; an entry goes once its fault is
// mended.
struct KnownFault {
  std::string_view backend, case_name, statement, fault;
};
// None at present.
constexpr std::array<KnownFault, 0> kKnownFaults{};

const KnownFault* known_fault(std::string_view backend, std::string_view case_name, std::string_view statement) {
  for (const KnownFault& f : kKnownFaults) {
    if (f.backend == backend && f.case_name == case_name && (f.statement.empty() || f.statement == statement))
      return &f;
  }
  return nullptr;
}

// The jobs a case arranges, by name.
struct Scene {
  std::map<std::string, Job> jobs;
  std::map<std::string, std::string> name_of;  // id -> name
  std::string dead_letter_id;

  void add(const std::string& name, const Job& job) {
    jobs[name] = job;
    name_of[job.id] = name;
  }
  const std::string& id(const std::string& name) const { return jobs.at(name).id; }
  std::string name(const std::string& id) const {
    auto it = name_of.find(id);
    return it == name_of.end() ? "new" : it->second;
  }
};

// The rows the invariants read, by id, and the same rendered with the
// scene's names for comparing runs.
struct State {
  std::map<std::string, std::string> live;  // id -> status
  std::map<std::string, std::string> archived;
  std::multiset<std::string> dead;                                    // original job ids
  std::map<std::string, std::pair<std::string, std::string>> claims;  // job id -> (owner, epoch)
  std::multiset<std::pair<std::string, std::string>> deps;            // (job, dependency)
  std::multiset<std::string> metrics;
  std::multiset<std::string> rows;
};

// What a call answered.
struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<std::string> ids;  // the jobs the answer names, in its order
  std::vector<int64_t> epochs;   // claim_batch
  std::vector<std::string> expired;
};

// Whether the call succeeded; the answer's ids are the caller's to fill.
template <class T>
Outcome outcome_of(const Result<T>& r) {
  Outcome out;
  out.ok = r.has_value();
  if (!r) out.error = r.error().message();
  return out;
}

class StatementSweepTest;

struct Case {
  std::string name;
  // Builds what the call acts on; false (with the failure reported) when it
  // could not.
  std::function<bool(StatementSweepTest&, Scene&)> arrange;
  std::function<Outcome(const StatementSweepTest&, const Scene&)> act;
  // Checks the answer against the store before and after the call.
  std::function<void(const Scene&, const State& before, const State& after, const Outcome&)> answers;
  // The rows a failed call may leave short of its end, by contract: a first
  // transaction committed before a later one failed. None by default.
  std::function<std::multiset<std::string>(const Scene&, const State& before)> partial;
  // The step of the system that completes such a state.
  std::function<void(const StatementSweepTest&, const Scene&)> complete;
  // The call logs a failure after a committed step and answers what was done.
  bool logs_later_failures = false;
};

class StatementSweepTest : public StorageTest {
 public:
  // A due job of `queue` waiting for the named jobs.
  Job add(Scene& s, const std::string& name, const std::string& queue, std::vector<std::string> deps = {}) const {
    NewJob nj = job(queue);
    nj.scheduled_at = now_ms() - 1000;
    nj.timeout_ms = 60000;
    for (std::string& d : deps) nj.depends_on.push_back(s.id(d));
    return add(s, name, std::move(nj));
  }
  Job add(Scene& s, const std::string& name, NewJob nj) const {
    auto out = st().enqueue({std::move(nj)});
    Job j = arranged(out) ? out->front() : Job{};
    s.add(name, j);
    return j;
  }

  // Whether an arranging step succeeded; a failed one fails the case.
  template <class T>
  bool arranged(const Result<T>& r) const {
    if (r) return true;
    ADD_FAILURE() << r.error().message();
    return false;
  }

  // Claims every due job of the queues for `owner`.
  Result<ClaimOutcome> claim(const std::vector<std::string>& queues, std::string_view owner = kOwner) const {
    return st().claim_batch(queues, now_ms(), std::nullopt, 100, {}, owner);
  }

  // Claims every due job of `queue` for `owner`, keeping their Running records.
  bool run(Scene& s, const std::string& queue, std::string_view owner = kOwner) const {
    auto out = claim({queue}, owner);
    if (!arranged(out)) return false;
    for (const Job& j : out->claimed) s.add(s.name(j.id), j);
    return true;
  }

  void wipe() const { backend().wipe(); }
  StoreRows read_rows() const { return backend().store_rows(); }

  State state(const Scene& s) const {
    State out;
    const StoreRows rows = read_rows();
    for (const auto& r : rows.live) {
      out.live[r.id] = r.status;
      out.rows.insert(fmt::format("live {} {} r={} q={} p={}", s.name(r.id), status_name(r.status), r.retry_count,
                                  r.queue, r.payload_length));
    }
    for (const auto& [id, status] : rows.archived) {
      out.archived[id] = status;
      out.rows.insert(fmt::format("archived {} {}", s.name(id), status_name(status)));
    }
    for (const auto& id : rows.dead) {
      out.dead.insert(id);
      out.rows.insert(fmt::format("dead {}", s.name(id)));
    }
    for (const auto& c : rows.claims) {
      out.claims[c.job_id] = {c.owner, c.epoch};
      out.rows.insert(fmt::format("claim {} {}", s.name(c.job_id), c.owner));
    }
    for (const auto& [job, dep] : rows.deps) {
      out.deps.insert({job, dep});
      out.rows.insert(fmt::format("dep {} on {}", s.name(job), s.name(dep)));
    }
    for (const auto& id : rows.metrics) {
      out.metrics.insert(id);
      out.rows.insert(fmt::format("metric {}", s.name(id)));
    }
    return out;
  }

  // No job lost or duplicated, none settled twice, no Running job without
  // its claim and no claim left on a job that is not Running.
  static void expect_sound(const Scene& s, const State& st) {
    for (const auto& [name, job] : s.jobs) {
      const int places = static_cast<int>(st.live.count(job.id) + st.archived.count(job.id));
      EXPECT_EQ(places, 1) << name << (places == 0 ? " is lost" : " is both live and archived");
    }
    for (const auto& [id, status] : st.live) {
      EXPECT_FALSE(st.archived.contains(id)) << s.name(id) << " is both live and archived";
      if (status == "1") {
        EXPECT_TRUE(st.claims.contains(id)) << s.name(id) << " is Running without a claim";
      }
    }
    for (const auto& [id, claim] : st.claims) {
      auto it = st.live.find(id);
      EXPECT_TRUE(it != st.live.end() && it->second == "1")
          << "the claim of " << s.name(id) << " (" << claim.first << ") outlived its Running job";
    }
    for (const std::string& id : st.dead) EXPECT_EQ(st.dead.count(id), 1u) << s.name(id) << " dead-lettered twice";
    for (const std::string& id : st.metrics) EXPECT_EQ(st.metrics.count(id), 1u) << s.name(id) << " settled twice";
    for (const auto& [job, dep] : st.deps) {
      EXPECT_TRUE(st.live.contains(job) || st.archived.contains(job))
          << "a dependency row of " << s.name(job) << " outlived its job";
    }
  }

  static std::string diff(const std::multiset<std::string>& want, const std::multiset<std::string>& got) {
    std::string out;
    for (const std::string& r : want)
      if (got.count(r) < want.count(r)) out += "  missing: " + r + "\n";
    for (const std::string& r : got)
      if (want.count(r) < got.count(r)) out += "  extra:   " + r + "\n";
    return out;
  }

  // The failures reported in this test so far.
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  // Sweeps every case; skips the test when every case is a known fault, and
  // names the cases it skipped otherwise.
  void sweep_all(const std::vector<Case>& cases) {
    skipped_.clear();
    skipped_cases_ = 0;
    for (const Case& c : cases) sweep(c);
    std::string skipped;
    for (const std::string& s : skipped_) skipped += "\n  " + s;
    if (skipped_cases_ == cases.size()) GTEST_SKIP() << "every case is a known fault here:" << skipped;
    if (!skipped_.empty()) std::cout << "[ SKIPPED  ] runs that fail by a known fault:" << skipped << "\n";
  }

  void sweep(const Case& c) {
    SCOPED_TRACE(c.name);
    // A case stops at its first failing statement: one is enough to read.
    const int failures_before = failures();
    if (const KnownFault* f = known_fault(GetParam().name, c.name, "")) {
      skipped_.push_back(c.name + ": known fault: " + std::string(f->fault));
      ++skipped_cases_;
      return;
    }
    wipe();
    Scene scene;
    const bool ready = c.arrange(*this, scene);
    ASSERT_TRUE(ready) << "arranging " << c.name;
    State before = state(scene);
    const StatementFault counter(0);
    inject(counter.picker());
    const Outcome clean = c.act(*this, scene);
    clear_faults();
    ASSERT_TRUE(clean.ok) << clean.error;
    const State done = state(scene);
    expect_sound(scene, done);
    if (c.answers) c.answers(scene, before, done, clean);
    const int64_t statements = counter.seen();
    // One statement (on Redis, one script) cannot leave part of itself behind.
    ASSERT_GE(statements, 1) << "the call ran no statement";

    for (int64_t k = 1; k <= statements; ++k) {
      wipe();
      scene = Scene{};
      ASSERT_TRUE(c.arrange(*this, scene)) << "arranging " << c.name;
      before = state(scene);
      const StatementFault fault(k);
      inject(fault.picker());
      const Outcome out = c.act(*this, scene);
      clear_faults();
      if (const KnownFault* f = known_fault(GetParam().name, c.name, fault.failed())) {
        skipped_.push_back(
            fmt::format("{}, statement {} ({}) failed: known fault: {}", c.name, k, fault.failed(), f->fault));
        continue;
      }
      SCOPED_TRACE(fmt::format("statement {} of {} failed: {}", k, statements, fault.failed()));
      ASSERT_TRUE(fault.fired()) << "the call ran " << fault.seen() << " statements, the faultless run " << statements;
      const State now = state(scene);
      expect_sound(scene, now);
      if (c.answers) c.answers(scene, before, now, out);
      const bool untouched = now.rows == before.rows;
      if (out.ok && fault.failed() == "PUBLISH") {
        // A push-dispatch wake-up goes out after the write committed and is
        // best effort (the pollers find the job anyway): its failure is
        // logged, and the call answers the success it had.
        EXPECT_EQ(now.rows, done.rows) << "a failed wake-up changed what the call wrote:\n"
                                       << diff(done.rows, now.rows);
        if (failures() > failures_before) return;
        continue;
      }
      bool completes = false;
      if (out.ok) {
        EXPECT_TRUE(c.logs_later_failures && !untouched) << "the failure was answered as a success";
        // Answered by its committed step, the call may leave the state a
        // failed one may leave, and the same step of the system completes it.
        completes = c.logs_later_failures && c.partial && c.complete && now.rows == c.partial(scene, before);
      } else if (!untouched) {
        const bool allowed = c.partial && now.rows == c.partial(scene, before);
        EXPECT_TRUE(allowed) << "the failed call changed the store:\n" << diff(before.rows, now.rows);
        completes = allowed && c.complete;
      }
      if (completes) {
        c.complete(*this, scene);
      } else {
        const Outcome again = c.act(*this, scene);
        EXPECT_TRUE(again.ok) << "the call fails once the fault is gone: " << again.error;
        if (c.answers) c.answers(scene, now, state(scene), again);
      }
      const State end = state(scene);
      expect_sound(scene, end);
      EXPECT_EQ(end.rows, done.rows) << "the store did not reach the end of a faultless run:\n"
                                     << diff(done.rows, end.rows);
      if (failures() > failures_before) return;
    }
  }

 private:
  std::vector<std::string> skipped_;
  size_t skipped_cases_ = 0;  // cases skipped whole
};

// The answer names jobs that are in the store.
void expect_answer_live(const Scene& s, const State&, const State& after, const Outcome& out) {
  if (!out.ok) return;
  for (const std::string& id : out.ids) {
    EXPECT_TRUE(after.live.contains(id)) << "the answer names " << s.name(id) << ", which is not in the store";
  }
}

// The answer names jobs that are in the store, and a failure says that
// nothing was stored: an injected fault refuses its statement before it is
// sent, so no write of the call can have taken effect (the sweep checks the
// store is as it was).
void expect_enqueue_answered(const Scene& s, const State& before, const State& after, const Outcome& out) {
  expect_answer_live(s, before, after, out);
  if (out.ok) return;
  EXPECT_TRUE(out.error.ends_with("no job was stored, and the enqueue is safe to repeat")) << out.error;
}

// The rows of `before` with `name` ended as `status`: archived, its claim
// gone, and dead-lettered when asked.
std::multiset<std::string> ended(const State& before, const std::string& name, const std::string& status,
                                 bool dead_letter) {
  std::multiset<std::string> rows;
  for (const std::string& r : before.rows) {
    if (r.starts_with("live " + name + " ") || r.starts_with("claim " + name + " ")) continue;
    rows.insert(r);
  }
  rows.insert(fmt::format("archived {} {}", name, status));
  if (dead_letter) rows.insert("dead " + name);
  return rows;
}

// ---- The five enqueue forms ---------------------------------------------------

// A Pending and an archived Complete job for the new jobs to wait for.
bool dependencies(StatementSweepTest& t, Scene& s) {
  t.add(s, "P", "up");
  t.add(s, "C", "done");
  if (!t.run(s, "done")) return false;
  return t.arranged(t.st().complete_job(s.id("C"), std::nullopt, std::nullopt));
}

NewJob waiting(const Scene& s, std::optional<std::string> unique_key = std::nullopt) {
  NewJob j = StorageTest::job("q");
  j.depends_on = {s.id("P"), s.id("C")};
  j.unique_key = std::move(unique_key);
  return j;
}

template <class T>
Outcome answered_jobs(const Result<std::vector<T>>& r) {
  Outcome out = outcome_of(r);
  if (!r) return out;
  for (const T& item : *r) {
    if constexpr (std::is_same_v<T, Job>) {
      out.ids.push_back(item.id);
    } else {
      out.ids.push_back(item.first.id);
    }
  }
  return out;
}

std::vector<Case> enqueue_cases() {
  auto keyed_holder = [](StatementSweepTest& t, Scene& s) {
    if (!dependencies(t, s)) return false;
    NewJob h = StorageTest::job("q");
    h.unique_key = "held";
    t.add(s, "H", h);
    return t.arranged(Status{});
  };
  auto debounced = [](const Scene& s, std::string key, std::vector<uint8_t> payload) {
    NewJob j = waiting(s);
    j.debounce_key = std::move(key);
    j.payload = std::move(payload);
    return j;
  };
  const DebounceOptions window{60'000, 120'000, true, 10};
  return {
      {"enqueue", dependencies,
       [](const StatementSweepTest& t, const Scene& s) { return answered_jobs(t.st().enqueue({waiting(s)})); },
       expect_enqueue_answered},
      {"enqueue_batch", dependencies,
       [](const StatementSweepTest& t, const Scene& s) {
         NewJob free = StorageTest::job("q");
         return answered_jobs(t.st().enqueue_batch({waiting(s), free, waiting(s)}));
       },
       expect_enqueue_answered},
      {"enqueue_unique with a free key", dependencies,
       [](const StatementSweepTest& t, const Scene& s) {
         return answered_jobs(t.st().enqueue_unique({waiting(s, "free")}));
       },
       expect_enqueue_answered},
      {"enqueue_unique finding the key's holder", keyed_holder,
       [](const StatementSweepTest& t, const Scene& s) {
         return answered_jobs(t.st().enqueue_unique({waiting(s, "held")}));
       },
       [](const Scene& s, const State& before, const State& after, const Outcome& out) {
         expect_enqueue_answered(s, before, after, out);
         if (out.ok) {
           EXPECT_EQ(out.ids, std::vector<std::string>{s.id("H")});
         }
       }},
      {"enqueue_unique_batch", keyed_holder,
       [](const StatementSweepTest& t, const Scene& s) {
         return answered_jobs(
             t.st().enqueue_unique_batch({waiting(s, "held"), waiting(s, "free"), waiting(s, "free"), waiting(s)}));
       },
       [](const Scene& s, const State& before, const State& after, const Outcome& out) {
         expect_enqueue_answered(s, before, after, out);
         if (!out.ok) return;
         ASSERT_EQ(out.ids.size(), 4u);
         EXPECT_EQ(out.ids[0], s.id("H"));
         EXPECT_EQ(out.ids[1], out.ids[2]) << "a key repeated in the batch names the first job";
       }},
      {"enqueue_debounced, first of its key", dependencies,
       [=](const StatementSweepTest& t, const Scene& s) {
         return answered_jobs(t.st().enqueue_debounced(window, {debounced(s, "first", {1})}));
       },
       expect_enqueue_answered},
      {"enqueue_debounced, folded into the waiting job",
       [=](StatementSweepTest& t, Scene& s) {
         if (!dependencies(t, s)) return false;
         auto w = t.st().enqueue_debounced(window, {debounced(s, "folded", {1})});
         if (!t.arranged(w)) return false;
         s.add("W", w->front());
         return true;
       },
       [=](const StatementSweepTest& t, const Scene& s) {
         return answered_jobs(t.st().enqueue_debounced(window, {debounced(s, "folded", {1, 2, 3, 4, 5})}));
       },
       [](const Scene& s, const State& before, const State& after, const Outcome& out) {
         expect_enqueue_answered(s, before, after, out);
         if (out.ok) {
           EXPECT_EQ(out.ids, std::vector<std::string>{s.id("W")});
         }
       }},
  };
}

// ---- Claims ---------------------------------------------------------------------

// Every job the call moved to Running is in its answer, under the owner's
// claim with the answered epoch; every job it ended is answered as expired
// or waited for one that was.
void expect_claims_answered(const Scene& s, const State& before, const State& after, const Outcome& out) {
  std::set<std::string> moved;
  for (const auto& [id, status] : after.live) {
    auto was = before.live.find(id);
    if (status == "1" && was != before.live.end() && was->second == "0") moved.insert(id);
  }
  if (!out.ok) {
    EXPECT_TRUE(moved.empty()) << "a failed claim left jobs Running";
    return;
  }
  EXPECT_EQ(std::set<std::string>(out.ids.begin(), out.ids.end()), moved)
      << "the answer and the jobs moved to Running differ";
  ASSERT_EQ(out.epochs.size(), out.ids.size());
  for (size_t i = 0; i < out.ids.size(); ++i) {
    auto claim = after.claims.find(out.ids[i]);
    ASSERT_NE(claim, after.claims.end()) << s.name(out.ids[i]) << " is answered without a claim";
    EXPECT_EQ(claim->second.first, kOwner);
    EXPECT_EQ(claim->second.second, std::to_string(out.epochs[i])) << s.name(out.ids[i]);
  }
  const std::set<std::string> expired(out.expired.begin(), out.expired.end());
  for (const auto& [id, status] : after.archived) {
    if (!before.live.contains(id) || expired.contains(id)) continue;
    bool waited = false;
    for (const auto& [job, dep] : before.deps) waited = waited || (job == id && expired.contains(dep));
    EXPECT_TRUE(waited) << s.name(id) << " was ended by the claim without being answered";
  }
}

Outcome claim_outcome(const Result<ClaimOutcome>& r) {
  Outcome out = outcome_of(r);
  if (!r) return out;
  for (const Job& j : r->claimed) out.ids.push_back(j.id);
  out.epochs = r->epochs;
  for (const Job& j : r->expired) out.expired.push_back(j.id);
  return out;
}

// Queue a: two due jobs. Queue b: a job past its expiry, a job whose
// dependency died before any cascade reached it, and a due job. Queue c: a
// job waiting for the expired one.
bool three_queues(StatementSweepTest& t, Scene& s) {
  t.add(s, "A1", "a");
  t.add(s, "A2", "a");
  NewJob e = StorageTest::job("b");
  e.scheduled_at = now_ms() - 1000;
  e.expires_at = now_ms() - 500;
  t.add(s, "E", e);
  t.add(s, "Z", "z");
  if (!t.run(s, "z")) return false;
  if (!t.arranged(t.st().move_to_dead_letter(s.jobs.at("Z"), "gone", std::nullopt, false))) return false;
  t.add(s, "X", "b");
  t.backend().add_dependency(s.id("X"), s.id("Z"));
  t.add(s, "N", "b");
  t.add(s, "D", "c", {"E"});
  return t.arranged(Status{});
}

std::vector<Case> claim_cases() {
  return {
      {"claim_batch over three queues", three_queues,
       [](const StatementSweepTest& t, const Scene&) { return claim_outcome(t.claim({"a", "b", "c"})); },
       expect_claims_answered, nullptr, nullptr, true},
  };
}

// ---- Completion, retries, requeue ----------------------------------------------

bool running(StatementSweepTest& t, Scene& s) {
  t.add(s, "R1", "q");
  t.add(s, "R2", "q");
  t.add(s, "R3", "q");
  return t.run(s, "q");
}

bool one_running(StatementSweepTest& t, Scene& s) {
  t.add(s, "R", "q");
  return t.run(s, "q");
}

std::vector<Case> settling_cases() {
  return {
      {"complete_batch", running,
       [](const StatementSweepTest& t, const Scene& s) {
         std::vector<BatchCompletion> done;
         for (const char* name : {"R1", "R2", "R3"})
           done.push_back({s.id(name), "task", orvane::testing::bytes_of("ok"), 1000});
         return outcome_of(t.st().complete_batch(done, std::nullopt));
       }},
      {"complete_job", one_running,
       [](const StatementSweepTest& t, const Scene& s) {
         return outcome_of(t.st().complete_job(s.id("R"), std::vector<uint8_t>{7}, std::nullopt));
       }},
      {"schedule_retry", one_running,
       [](const StatementSweepTest& t, const Scene& s) {
         return outcome_of(t.st().schedule_retry(s.id("R"), now_ms() + 60'000, std::nullopt));
       }},
      {"requeue_job", one_running,
       [](const StatementSweepTest& t, const Scene& s) {
         auto r = t.st().requeue_job(s.id("R"), now_ms() + 60'000, std::nullopt);
         Outcome out = outcome_of(r);
         if (r && !*r) {
           out.ok = false;
           out.error = "the Running job was not requeued";
         }
         return out;
       }},
      {"retry_dead",
       [](StatementSweepTest& t, Scene& s) {
         if (!one_running(t, s)) return false;
         if (!t.arranged(t.st().move_to_dead_letter(s.jobs.at("R"), "gone", std::nullopt, false))) return false;
         auto entries = t.st().dead_letters(10, 0, std::nullopt);
         if (!t.arranged(entries)) return false;
         for (const DeadJobEntry& e : *entries)
           if (e.original_job_id == s.id("R")) s.dead_letter_id = e.id;
         EXPECT_FALSE(s.dead_letter_id.empty()) << "the dead letter of R is not listed";
         return !s.dead_letter_id.empty();
       },
       [](const StatementSweepTest& t, const Scene& s) {
         auto r = t.st().retry_dead(s.dead_letter_id, std::nullopt);
         Outcome out = outcome_of(r);
         if (r) out.ids.push_back(*r);
         return out;
       },
       expect_answer_live},
  };
}

// ---- Dead letters and cascades --------------------------------------------------

// A root (queue r, task root-task) and a chain of two Pending jobs in queue
// d waiting for it.
bool chain(StatementSweepTest& t, Scene& s, bool root_running) {
  NewJob root = StorageTest::job("r", "root-task");
  root.scheduled_at = now_ms() - 1000;
  root.timeout_ms = 60000;
  t.add(s, "R", std::move(root));
  if (root_running && !t.run(s, "r")) return false;
  t.add(s, "D1", "d", {"R"});
  t.add(s, "D2", "d", {"D1"});
  return true;
}

Outcome jobs_outcome(const Result<std::vector<Job>>& r) {
  Outcome out = outcome_of(r);
  if (r)
    for (const Job& j : *r) out.ids.push_back(j.id);
  return out;
}

// A count answered: that of the jobs the call took out.
Outcome count_outcome(const Result<uint64_t>& r) { return outcome_of(r); }

void expect_chain_answered(const Scene& s, const State&, const State& after, const Outcome& out) {
  if (!out.ok) return;
  EXPECT_EQ(std::set<std::string>(out.ids.begin(), out.ids.end()), (std::set<std::string>{s.id("D1"), s.id("D2")}));
  for (const std::string& id : out.ids)
    EXPECT_TRUE(after.archived.contains(id)) << s.name(id) << " is answered but not archived";
}

// A cancel that committed is answered as done even when its cascade failed
// afterwards: then no dependent is answered, and none was taken out.
void expect_cancel_answered(const Scene& s, const State& before, const State& after, const Outcome& out) {
  if (out.ok && out.ids.empty()) {
    for (const char* name : {"D1", "D2"}) EXPECT_FALSE(after.archived.contains(s.id(name))) << name;
    return;
  }
  expect_chain_answered(s, before, after, out);
}

// The poll of queue d ends the dependents a failed cascade left waiting.
void poll_dependents(const StatementSweepTest& t, const Scene&) {
  auto out = t.claim({"d"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->claimed.empty());
  EXPECT_EQ(out->expired.size(), 2u);
}

std::vector<Case> cascade_cases() {
  return {
      {"move_to_dead_letter with two dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, true); },
       [](const StatementSweepTest& t, const Scene& s) {
         return jobs_outcome(t.st().move_to_dead_letter(s.jobs.at("R"), "final failure", std::nullopt, false));
       },
       expect_chain_answered,
       // The dead letter commits before its cascade runs in a transaction of
       // its own.
       [](const Scene&, const State& before) { return ended(before, "R", "Dead", true); }, poll_dependents},
      {"mark_cancelled with two dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, true); },
       [](const StatementSweepTest& t, const Scene& s) {
         return jobs_outcome(t.st().mark_cancelled(s.id("R"), std::nullopt, std::nullopt));
       },
       expect_chain_answered, [](const Scene&, const State& before) { return ended(before, "R", "Cancelled", false); },
       poll_dependents},
      // A pass ends its jobs and their dependents in one transaction.
      {"purge_queue with two dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, false); },
       [](const StatementSweepTest& t, const Scene&) { return count_outcome(t.st().purge_queue("r")); }},
      {"revoke_task with two dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, false); },
       [](const StatementSweepTest& t, const Scene&) { return count_outcome(t.st().revoke_task("root-task")); }},
      {"cascade_to_dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, false); },
       [](const StatementSweepTest& t, const Scene& s) {
         return jobs_outcome(t.st().cascade_to_dependents(s.id("R"), "dependency failed", std::nullopt));
       },
       expect_chain_answered},
      {"cancel_job with two dependents", [](StatementSweepTest& t, Scene& s) { return chain(t, s, false); },
       [](const StatementSweepTest& t, const Scene& s) {
         auto r = t.st().cancel_job(s.id("R"), std::nullopt);
         Outcome out = outcome_of(r);
         if (r && !r->first) {
           out.ok = false;
           out.error = "the Pending job was not cancelled";
         }
         if (r)
           for (const Job& j : r->second) out.ids.push_back(j.id);
         return out;
       },
       expect_cancel_answered,
       // The cancel commits before its cascade runs; a failed cascade is
       // logged and the cancel answered as done.
       [](const Scene&, const State& before) { return ended(before, "R", "Cancelled", false); }, poll_dependents, true},
  };
}

// ---- Orphan recovery ------------------------------------------------------------

std::vector<Case> orphan_cases() {
  return {
      {"recover_orphaned_jobs",
       [](StatementSweepTest& t, Scene& s) {
         t.add(s, "O", "dead-owner");
         if (!t.run(s, "dead-owner", kDeadOwner)) return false;
         t.add(s, "L", "live-owner");
         return t.run(s, "live-owner", kOwner);
       },
       [](const StatementSweepTest& t, const Scene&) {
         auto r = t.st().recover_orphaned_jobs({std::string(kOwner)}, now_ms(), std::nullopt);
         Outcome out = outcome_of(r);
         if (r)
           for (const OrphanedJob& o : *r) out.ids.push_back(o.job.id + " " + o.owner);
         return out;
       },
       [](const Scene& s, const State&, const State&, const Outcome& out) {
         if (out.ok) {
           EXPECT_EQ(out.ids, std::vector<std::string>{s.id("O") + " " + std::string(kDeadOwner)});
         }
       }},
  };
}

// Regression: an enqueue that failed for want of the store (any on SQLite, a
// debounced one anywhere) said nothing of whether its job was stored.
TEST_P(StatementSweepTest, EveryEnqueueFormLeavesNoPartOfItsJobsBehindAndSaysSo) { sweep_all(enqueue_cases()); }

TEST_P(StatementSweepTest, ClaimBatchAnswersEveryJobItMovedToRunningAndEnded) { sweep_all(claim_cases()); }

TEST_P(StatementSweepTest, CompletionRetryRequeueAndDeadLetterRetrySettleOnceOrNotAtAll) {
  sweep_all(settling_cases());
}

TEST_P(StatementSweepTest, DeadLettersAndCascadesNeverLeaveADependentWaitingForever) { sweep_all(cascade_cases()); }

TEST_P(StatementSweepTest, OrphanRecoveryReadsFailWithoutChangingAnything) { sweep_all(orphan_cases()); }

TEST_P(StatementSweepTest, TheSweepOfDoomedDependentsEndsAChainWholeOrNotAtAll) {
  ORVANE_REQUIRE(Capability::CancelsDependentsAtEveryEnding, "the claim that meets such a job ends it, not a sweep");
  sweep_all({{"cancel_doomed_dependents",
              [](StatementSweepTest& t, Scene& s) {
                if (!chain(t, s, false)) return false;
                // Ended by a process that stopped before its cascade ran.
                t.backend().archive_without_cascade(s.id("R"), JobStatus::Dead);
                return true;
              },
              [](const StatementSweepTest& t, const Scene&) {
                return count_outcome(t.st().cancel_doomed_dependents(now_ms()));
              }}});
}

ORVANE_STORAGE_SUITE(StatementSweepTest);

}  // namespace
}  // namespace orvane::storage::testing
