// The per-test Redis key prefix; see redis_fixture.hpp.
#include "redis/redis_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/pool.hpp"

namespace orvane::storage::testing {
namespace {

// Keys with glob characters would need escaping in MATCH; the prefix has none.
std::vector<std::string> scan_prefix(redis_backend::Connection& c, const std::string& prefix) {
  std::vector<std::string> out;
  // SCAN uses "0" both to start and to report the end, so the test sits at the bottom of the loop.
  // A page may carry no keys and still have a cursor other than "0", so an empty page does not end
  // the scan.
  std::string cursor = "0";
  do {
    auto page = c.command({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    // A SCAN reply has two elements, the next cursor and the array of keys. Anything else fails
    // the test and returns the keys gathered so far.
    if (!page || page->elements.size() != 2) {
      ADD_FAILURE() << "SCAN failed: " << (page ? page->text : page.error().message());
      return out;
    }
    cursor = page->elements[0].text;
    // SCAN may report a key more than once; duplicates are kept here.
    for (const auto& k : page->elements[1].elements) out.push_back(k.text);
  } while (cursor != "0");
  return out;
}

class CaptureSink : public log::Sink {
 public:
  // Text is copied into strings the sink owns, so a line outlives its record. The lock lets
  // threads log while a test takes lines.
  void write(const log::Record& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  // Empties the whole buffer, not just the matches: with "a1" and "b1" logged, take("a") returns
  // "a1", and a following take("b") finds nothing. A test that needs two kinds of line has to
  // fetch them with one needle.
  std::vector<LoggedLine> take(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LoggedLine> out;
    for (LoggedLine& l : lines_)
      if (l.message.find(needle) != std::string::npos) out.push_back(std::move(l));
    lines_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedLine> lines_;  // guarded by mutex_
};

// The static initializer runs once, even with threads racing to it. The sink is never deleted, so
// a record logged while the process exits still finds a live object.
CaptureSink& capture() {
  static CaptureSink* sink = [] {
    auto* s = new CaptureSink;
    log::install_sink(s, log::Level::Debug);
    return s;
  }();
  return *sink;
}

}  // namespace

std::vector<LoggedLine> take_logs(std::string_view needle) { return capture().take(needle); }

NewJob RedisTest::job(std::string queue, std::string task) {
  NewJob j;
  j.queue = std::move(queue);
  j.task_name = std::move(task);
  j.payload = {1, 2, 3};
  j.scheduled_at = now_ms();
  j.max_retries = 3;
  j.timeout_ms = 30000;
  return j;
}

// The sink goes in before the store opens, so records logged by the open are captured too. A
// failed open returns from here with redis_ empty, which is how TearDown knows there are no keys
// to delete.
void RedisTest::SetUp() {
  capture();
  prefix_ = fresh_redis_prefix();
  auto opened = RedisStorage::open(redis_url(), prefix_);
  ASSERT_TRUE(opened) << "the Redis server at " << redis_address() << " is needed: " << opened.error().message();
  redis_.emplace(std::move(*opened));
  storage_.emplace(*redis_);
}

// The handle closes first, so nothing of its pool writes under the prefix
// after the keys are gone. A store that never opened wrote nothing.
void RedisTest::TearDown() {
  // Read before the resets below, since reset() makes has_value() false.
  const bool opened = redis_.has_value();
  storage_.reset();
  redis_.reset();
  if (opened) delete_redis_keys(prefix_);
}

// The prefix already ends in ":", so no separator goes before the first part: with prefix "t:x:",
// the parts "job" and "42" give "t:x:job:42".
std::string RedisTest::key(std::initializer_list<std::string_view> parts) const {
  std::string out = prefix_;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += ':';
    out.append(part);
    first = false;
  }
  return out;
}

RedisStorage RedisTest::open_other() const {
  auto opened = RedisStorage::open(redis_url(), prefix_);
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(*opened);
}

redis_backend::Connection RedisTest::conn() const {
  auto c = rs().pool().get();
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Without a reply the test fails and the caller gets an empty Reply. An error reply from the
// server also fails the test but is returned, text included.
redis_backend::Reply RedisTest::cmd(const std::vector<std::string>& words) const {
  auto c = conn();
  auto r = c.command(words);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_FALSE(r->is_error()) << r->text;
  return std::move(*r);
}

bool RedisTest::exists(const std::string& k) const { return cmd({"EXISTS", k}).integer == 1; }

std::vector<std::string> RedisTest::members(const std::string& set) const {
  std::vector<std::string> out;
  for (const auto& e : cmd({"SMEMBERS", set}).elements) out.push_back(e.text);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> RedisTest::zmembers(const std::string& zset) const {
  std::vector<std::string> out;
  for (const auto& e : cmd({"ZRANGE", zset, "0", "-1"}).elements) out.push_back(e.text);
  return out;
}

std::optional<double> RedisTest::zscore(const std::string& zset, const std::string& member) const {
  auto r = cmd({"ZSCORE", zset, member});
  if (r.is_nil()) return std::nullopt;
  return std::stod(r.text);
}

std::optional<std::string> RedisTest::get(const std::string& k) const {
  auto r = cmd({"GET", k});
  if (r.is_nil()) return std::nullopt;
  return r.text;
}

// Enqueues through the backend, then makes the move with separate commands. The job must still be
// in status set 0 when SMOVE runs, as SMOVE does nothing for a member missing from its source.
Job RedisTest::enqueue_running(NewJob in, const std::string& owner, std::optional<int64_t> epoch) {
  auto queued = rs().enqueue(std::move(in));
  EXPECT_TRUE(queued) << queued.error().message();
  if (!queued) return {};
  Job j = std::move(*queued);
  // One clock reading serves the start time, the claim text and the claim's score, so the three
  // agree exactly.
  const int64_t now = now_ms();
  j.status = JobStatus::Running;
  j.started_at = now;
  cmd({"SET", key({"job", j.id}), j.to_json()});
  cmd({"SMOVE", key({"jobs", "status", "0"}), key({"jobs", "status", "1"}), j.id});
  cmd({"ZREM", key({"queue", j.queue, "pending"}), j.id});
  if (!owner.empty()) {
    std::string claim = fmt::format("{}:{}", owner, now);
    // Owner "w1" at 1000 with epoch 7 gives "w1:1000.7"; without an epoch it stays "w1:1000".
    if (epoch) claim += fmt::format(".{}", *epoch);
    cmd({"SET", key({"exec_claim", j.id}), claim});
    cmd({"ZADD", key({"exec_claims", "by_time"}), std::to_string(now), j.id});
  }
  return j;
}

std::vector<std::string> RedisTest::all_keys() const {
  auto c = conn();
  std::vector<std::string> out;
  for (std::string& k : scan_prefix(c, prefix_)) out.push_back(k.substr(prefix_.size()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::storage::testing
