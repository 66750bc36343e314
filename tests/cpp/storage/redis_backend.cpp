// The Redis arm of the suite: a key prefix of the test's own ("t:<random>:")
// on the server at 127.0.0.1:6379, every key under it deleted at the end
// (SCAN MATCH, then DEL: other tests share the server, so never FLUSHDB);
// and the fault seam of the backend's pool, which fails a command or a
// script where the SQL arms fail a statement. Redis has no SQL: a case that
// reads rows back with query() or exec() cannot run here, and says so. The
// one file of the suite that sees Redis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "core/json/json.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "storage/backend.hpp"

namespace orvane::storage::testing {
namespace {

constexpr std::string_view kUrl = "redis://127.0.0.1:6379/0";

// The error an injected fault stands for: what the client reports for a
// lost connection or a busy server. Redis has no unique constraint; a
// refused write stands in for it.
CoreError redis_fault(Fault f) {
  switch (f) {
    case Fault::Io:
      return CoreError::redis("injected: Connection reset by peer");
    case Fault::Busy:
      return CoreError::redis("injected: BUSY Redis is busy running a script");
    case Fault::UniqueViolation:
      return CoreError::redis("injected: the write was refused");
  }
  return CoreError::redis("injected");
}

std::string fresh_prefix() {
  std::random_device rd;
  return fmt::format("t:{:016x}:", (uint64_t{rd()} << 32) ^ rd());
}

class RedisBackend final : public TestBackend {
 public:
  static std::unique_ptr<TestBackend> open() {
    std::string prefix = fresh_prefix();
    auto redis = RedisStorage::open(kUrl, prefix);
    if (!redis) {
      ADD_FAILURE() << "opening the Redis server at " << kUrl << ": " << redis.error().message();
      return nullptr;
    }
    return std::unique_ptr<TestBackend>(new RedisBackend(std::move(prefix), std::move(*redis)));
  }

  ~RedisBackend() override {
    redis_->pool().set_fault_hook(nullptr);
    delete_keys();
    storage_.reset();
    redis_.reset();
  }

  const Storage& storage() const override { return *storage_; }

  Result<Storage> open_other() const override {
    auto other = RedisStorage::open(kUrl, prefix_);
    ORVANE_TRY(other);
    return Storage(std::move(*other));
  }

  TextRows query(const std::string& sql) const override {
    ADD_FAILURE() << "Redis has no SQL: this case reads the store with \"" << sql
                  << "\"; read it through the facade or a helper of TestBackend that every backend implements";
    return {};
  }
  void exec(const std::string& sql) const override { query(sql); }

  void set_created_at(const std::string& id, int64_t created_at) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    for (const bool live : {true, false}) {
      const std::string at = live ? redis_backend::job_key(prefix_, id) : redis_backend::archived_key(prefix_, id);
      auto doc = conn->command({"GET", at});
      ASSERT_TRUE(doc) << doc.error().message();
      if (doc->is_nil()) continue;
      auto job = Job::from_json(doc->text);
      ASSERT_TRUE(job) << job.error().text();
      job->created_at = created_at;
      ASSERT_TRUE(conn->command({"SET", at, job->to_json()}));
      if (live) {
        // jobs:all orders the live jobs newest first by the negated time.
        ASSERT_TRUE(conn->command({"ZADD", redis_backend::jobs_all_key(prefix_), std::to_string(-created_at), id}));
      }
      return;
    }
    FAIL() << "no document for " << id;
  }

  void add_dependency(const std::string& job, const std::string& dependency) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    auto doc = conn->command({"GET", redis_backend::job_key(prefix_, job)});
    ASSERT_TRUE(doc && !doc->is_nil()) << "no live document for " << job;
    auto parsed = Job::from_json(doc->text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    parsed->has_deps = true;
    ASSERT_TRUE(conn->command({"SET", redis_backend::job_key(prefix_, job), parsed->to_json()}));
    ASSERT_TRUE(conn->command({"SADD", redis_backend::job_depends_on_key(prefix_, job), dependency}));
    ASSERT_TRUE(conn->command({"SADD", redis_backend::job_dependents_key(prefix_, dependency), job}));
  }

  std::string newest_id(std::string_view table) const override {
    const std::string family = history_family(table);
    std::string newest;
    for (const std::string& k : keys()) {
      std::string_view rest(k);
      rest.remove_prefix(prefix_.size());
      if (!rest.starts_with(family + ":")) continue;
      rest.remove_prefix(family.size() + 1);
      if (is_id(rest) && rest > newest) newest = std::string(rest);
    }
    return newest;
  }

  // The document's time and its scores in the indices of its family.
  void stamp_time(std::string_view table, std::string_view, const std::string& id, int64_t at) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string family = history_family(table);
    const std::string doc_key = prefix_ + family + ":" + id;
    auto doc = conn->command({"GET", doc_key});
    ASSERT_TRUE(doc && !doc->is_nil()) << "no document at " << doc_key;
    const std::string score = std::to_string(at);
    std::string text;
    std::vector<std::string> indices;
    if (family == "log") {
      auto e = LogEntry::from_json(doc->text);
      ASSERT_TRUE(e) << e.error().text();
      e->logged_at = at;
      text = e->to_json();
      indices = {redis_backend::logs_all_key(prefix_), redis_backend::logs_by_job_key(prefix_, e->job_id)};
    } else if (family == "metric") {
      auto e = MetricEntry::from_json(doc->text);
      ASSERT_TRUE(e) << e.error().text();
      e->recorded_at = at;
      text = e->to_json();
      indices = {redis_backend::metrics_all_key(prefix_), redis_backend::metrics_by_task_key(prefix_, e->task_name)};
    } else {
      auto e = ReplayHistoryEntry::from_json(doc->text);
      ASSERT_TRUE(e) << e.error().text();
      e->replayed_at = at;
      text = e->to_json();
    }
    ASSERT_TRUE(conn->command({"SET", doc_key, text}));
    for (const std::string& index : indices) ASSERT_TRUE(conn->command({"ZADD", index, score, id}));
  }

  void seed_run_steps(const std::string& job, int64_t n, int64_t len) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string hash = redis_backend::job_steps_key(prefix_, job);
    const std::string doc = R"({"step_key":"k","kind":"run","result":null,"wake_at":null})";
    for (int64_t from = 0; from < n; from += 1000) {
      std::vector<std::string> words{"HSET", hash};
      for (int64_t i = from; i < std::min(n, from + 1000); ++i) {
        const std::string at = std::to_string(i);
        words.insert(words.end(), {at, "1\n" + doc, "k:k" + at, at});
      }
      ASSERT_TRUE(conn->command(words));
    }
    ASSERT_TRUE(conn->command({"HSET", hash, "__total", std::to_string(n * len), "__ns", ""}));
  }

  void seed_undated_sleep(const std::string& job, int32_t seq, const std::string& key) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string at = std::to_string(seq);
    ASSERT_TRUE(conn->command({"HSET", redis_backend::job_steps_key(prefix_, job), at,
                               "1\n{\"step_key\":\"" + key + "\",\"kind\":\"sleep\",\"result\":null,\"wake_at\":null}",
                               "k:" + key, at}));
  }

  std::vector<std::string> dead_letter_ids() const override {
    std::vector<std::string> out;
    for (const std::string& k : keys()) {
      const std::string_view rest = std::string_view(k).substr(prefix_.size());
      if (rest.starts_with("dlq:") && is_dead_id(rest.substr(4))) out.emplace_back(rest.substr(4));
    }
    return out;
  }

  std::string dead_letter_of(const std::string& original_job_id) const override {
    auto conn = redis_->pool().get();
    if (!conn) return {};
    for (const std::string& id : dead_letter_ids()) {
      auto doc = conn->command({"GET", redis_backend::dlq_key(prefix_, id)});
      if (!doc || doc->is_nil()) continue;
      auto parsed = json::parse(doc->text);
      if (parsed && parsed->root().get_string("original_job_id") == original_job_id) return id;
    }
    return {};
  }

  void edit_dead_letter(const std::string& id,
                        const std::vector<std::pair<std::string, std::string>>& fields) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string k = redis_backend::dlq_key(prefix_, id);
    auto doc = conn->command({"GET", k});
    ASSERT_TRUE(doc && !doc->is_nil()) << "no dead letter " << id;
    auto parsed = json::parse(doc->text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    json::Value root = parsed->root();
    for (const auto& [name, literal] : fields) {
      auto v = json::parse(literal);
      ASSERT_TRUE(v) << literal;
      root.set(name, v->root());
    }
    ASSERT_TRUE(conn->command({"SET", k, root.dump()}));
    for (const auto& [name, literal] : fields) {
      if (name != "failed_at") continue;
      std::optional<std::string> ns;
      if (auto n = root.get_string("namespace")) ns = std::string(*n);
      ASSERT_TRUE(conn->command({"ZADD", redis_backend::dlq_all_key(prefix_), literal, id}));
      ASSERT_TRUE(conn->command({"ZADD", redis_backend::dlq_by_ns_key(prefix_, ns), literal, id}));
    }
  }

  void bulk_dead_letters(int n) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    redis_backend::Pipeline pipe;
    for (int i = 1; i <= n; ++i) {
      const std::string id = fmt::format("d{}", i), at = std::to_string(1000 + i);
      pipe.add({"SET", redis_backend::dlq_key(prefix_, id),
                fmt::format(R"({{"id":"{}","original_job_id":"j{}","queue":"default","task_name":"t","payload":[],)"
                            R"("retry_count":0,"failed_at":{},"priority":0,"max_retries":3,"timeout_ms":1000}})",
                            id, i, at)});
      pipe.add({"ZADD", redis_backend::dlq_all_key(prefix_), at, id});
      pipe.add({"ZADD", redis_backend::dlq_by_ns_key(prefix_, std::nullopt), at, id});
    }
    auto done = conn->run(pipe);
    ASSERT_TRUE(done) << done.error().message();
  }

  void set_archived_finish(const std::string& id, int64_t completed_at,
                           std::optional<int64_t> result_ttl_ms) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string k = redis_backend::archived_key(prefix_, id);
    auto doc = conn->command({"GET", k});
    ASSERT_TRUE(doc && !doc->is_nil()) << "no archived job " << id;
    auto job = Job::from_json(doc->text);
    ASSERT_TRUE(job) << job.error().text();
    job->completed_at = completed_at;
    job->result_ttl_ms = result_ttl_ms;
    const std::string at = std::to_string(completed_at);
    ASSERT_TRUE(conn->command({"SET", k, job->to_json()}));
    ASSERT_TRUE(conn->command({"ZADD", redis_backend::archived_all_key(prefix_), at, id}));
    ASSERT_TRUE(conn->command({"ZADD", redis_backend::archived_by_ns_key(prefix_, job->namespace_), at, id}));
    const std::string expiry = redis_backend::archived_expiry_key(prefix_);
    if (result_ttl_ms) {
      ASSERT_TRUE(conn->command({"ZADD", expiry, std::to_string(completed_at + *result_ttl_ms), id}));
    } else {
      ASSERT_TRUE(conn->command({"ZREM", expiry, id}));
    }
  }

  bool wipe() const override {
    delete_keys();
    return true;
  }

  // Read key by key: the documents, not the indices, say where a job is.
  std::optional<StoreRows> store_rows() const override {
    StoreRows out;
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return out;
    }
    auto get = [&](const std::string& k) -> std::optional<std::string> {
      auto r = conn->command({"GET", k});
      if (!r) ADD_FAILURE() << "GET " << k << ": " << r.error().message();
      if (!r || r->is_nil()) return std::nullopt;
      return r->text;
    };
    auto member = [](const std::string& doc, std::string_view name) -> std::string {
      auto parsed = json::parse(doc);
      if (!parsed || !parsed->root().is_object()) return {};
      return std::string(parsed->root().get_string(name).value_or(""));
    };
    for (const std::string& k : keys()) {
      std::string_view rest(k);
      rest.remove_prefix(prefix_.size());
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view family = rest.substr(0, colon);
      const std::string id(rest.substr(colon + 1));
      if (family == "job" && id.ends_with(":depends_on")) {
        const std::string job = id.substr(0, id.size() - std::string_view(":depends_on").size());
        auto deps = conn->command({"SMEMBERS", k});
        if (!deps) ADD_FAILURE() << deps.error().message();
        if (deps)
          for (const auto& d : deps->elements) out.deps.emplace_back(job, d.text);
        continue;
      }
      if (!is_id(id)) continue;
      auto doc = get(k);
      if (!doc) continue;
      if (family == "job" || family == "archived") {
        auto job = Job::from_json(*doc);
        if (!job) {
          ADD_FAILURE() << k << ": " << job.error().text();
          continue;
        }
        const std::string status = std::to_string(job_status_number(job->status));
        if (family == "job") {
          out.live.push_back(
              {id, status, std::to_string(job->retry_count), job->queue, std::to_string(job->payload.size())});
        } else {
          out.archived.emplace_back(id, status);
        }
      } else if (family == "dlq") {
        out.dead.push_back(member(*doc, "original_job_id"));
      } else if (family == "metric") {
        out.metrics.push_back(member(*doc, "job_id"));
      } else if (family == "exec_claim") {
        // "<owner>:<claimed at>.<epoch>"; the owner may hold ":" itself.
        const auto last = doc->rfind(':');
        const std::string owner = last == std::string::npos ? *doc : doc->substr(0, last);
        const auto dot = doc->rfind('.');
        const std::string epoch = dot == std::string::npos || (last != std::string::npos && dot < last)
                                      ? std::string()
                                      : doc->substr(dot + 1);
        out.claims.push_back({id, owner, epoch});
      }
    }
    return out;
  }

  void set_topic_created_at(const std::string& topic, int64_t created_at) const override {
    rewrite_topic(topic, [&](TopicEntry& e, std::string&) { e.created_at = created_at; });
  }
  void set_topic_mode(const std::string& topic, const std::string& mode) const override {
    rewrite_topic(topic, [&](TopicEntry&, std::string& m) { m = mode; });
  }
  void set_subscription_created_at(const std::string& topic, const std::string& name,
                                   int64_t created_at) const override {
    const std::string k = redis_backend::sub_key(prefix_, topic, name);
    auto doc = command({"GET", k});
    ASSERT_FALSE(doc.is_nil()) << "no subscription document " << k;
    auto sub = SubEntry::from_json(doc.text);
    ASSERT_TRUE(sub) << sub.error().text();
    sub->created_at = created_at;
    command({"SET", k, sub->to_json()});
  }
  std::vector<std::string> topic_message_ids(const std::string& topic) const override {
    std::vector<std::string> out;
    for (const auto& e : command({"XRANGE", redis_backend::topic_stream_key(prefix_, topic), "-", "+"}).elements)
      out.push_back(e.elements.at(0).text);
    return out;
  }
  int64_t delivery_count(const std::string& topic) const override {
    const std::string family = prefix_ + "pmdeliv:" + topic + ":";
    int64_t n = 0;
    for (const std::string& k : keys())
      if (k.starts_with(family) && k.find(':', family.size()) == std::string::npos)
        n += command({"HLEN", k}).as_integer().value_or(0);
    return n;
  }
  std::vector<AuditRecord> audit_records() const override {
    std::vector<AuditRecord> out;
    const std::string family = prefix_ + "audit:rec:";
    for (const std::string& k : keys()) {
      if (!k.starts_with(family)) continue;
      auto r = AuditRecord::from_json(command({"GET", k}).text);
      if (!r) {
        ADD_FAILURE() << k << ": " << r.error().text();
        continue;
      }
      out.push_back(std::move(*r));
    }
    std::sort(out.begin(), out.end(), [](const AuditRecord& a, const AuditRecord& b) {
      return std::tie(a.at_ms, a.id) < std::tie(b.at_ms, b.id);
    });
    return out;
  }

  // The picker sees each command's verb, and "EVALSHA <digest>" for a script.
  void inject(FaultPicker pick) const override {
    if (!pick) {
      redis_->pool().set_fault_hook(nullptr);
      return;
    }
    redis_->pool().set_fault_hook([pick = std::move(pick)](std::string_view what) -> std::optional<CoreError> {
      auto fault = pick(what);
      if (!fault) return std::nullopt;
      return redis_fault(*fault);
    });
  }

 private:
  RedisBackend(std::string prefix, RedisStorage redis)
      : prefix_(std::move(prefix)), redis_(redis), storage_(std::in_place, std::move(redis)) {}

  redis_backend::Reply command(const std::vector<std::string>& words) const {
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return {};
    }
    auto r = conn->command(words);
    if (!r) {
      ADD_FAILURE() << words.front() << ": " << r.error().message();
      return {};
    }
    return std::move(*r);
  }

  // Writes the topic's declaration back with what `change` made of it.
  template <class F>
  void rewrite_topic(const std::string& topic, F change) const {
    auto entry = redis_->get_topic(topic);
    ASSERT_TRUE(entry && *entry) << "no declaration of " << topic;
    TopicEntry e = (*entry)->second;
    std::string mode = e.mode == TopicMode::Log ? "log" : "fanout";
    change(e, mode);
    std::string doc;
    json::Writer(doc)
        .begin_object()
        .field("mode", mode)
        .field("retention_ms", e.retention_ms)
        .field("created_at", e.created_at)
        .end_object();
    command({"HSET", redis_backend::topics_key(prefix_), topic, doc});
  }

  // The key family of a history table's documents.
  static std::string history_family(std::string_view table) {
    if (table == "task_logs") return "log";
    if (table == "task_metrics") return "metric";
    return "replay";
  }

  // A job, dead-letter or metric id: a 36-character UUID.
  static bool is_id(std::string_view s) { return s.size() == 36 && s[8] == '-' && s.find(':') == s.npos; }
  // A dead-letter id: a UUID, or the short ids of bulk_dead_letters.
  static bool is_dead_id(std::string_view s) {
    return is_id(s) || (s.size() > 1 && s[0] == 'd' && s.find_first_not_of("0123456789", 1) == s.npos);
  }

  // Every key under the prefix (which holds no glob characters).
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << "reading the keys of " << prefix_ << ": " << conn.error().message();
      return out;
    }
    std::string cursor = "0";
    do {
      auto page = conn->command({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"});
      if (!page || page->elements.size() != 2) {
        ADD_FAILURE() << "SCAN of " << prefix_ << " failed";
        return out;
      }
      cursor = page->elements[0].text;
      for (const auto& k : page->elements[1].elements) out.push_back(k.text);
    } while (cursor != "0");
    return out;
  }

  void delete_keys() const {
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << "deleting the keys of " << prefix_ << ": " << conn.error().message();
      return;
    }
    for (const std::string& k : keys()) {
      if (!conn->command({"DEL", k})) ADD_FAILURE() << "DEL " << k << " failed";
    }
  }

  std::string prefix_;
  std::optional<RedisStorage> redis_;
  std::optional<Storage> storage_;
};

}  // namespace

BackendFactory redis_backend() { return {"redis", &RedisBackend::open}; }

}  // namespace orvane::storage::testing
