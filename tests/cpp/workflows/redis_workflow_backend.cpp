// The Redis arm of the workflow store suite: a key prefix of the test's own
// ("t:<random>:") on the test server (support/redis_server.hpp), every key
// under it deleted at the end, failed case or not (other tests share the
// server, so never FLUSHDB). The raw helpers read and write the workflow hashes on a
// Redis session of the facade, as the SQL arms run statements.
#include <gtest/gtest.h>

#include <optional>

#include "support/redis_server.hpp"
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {
namespace {

class RedisWorkflowBackend final : public WorkflowBackend {
 public:
  static std::unique_ptr<WorkflowBackend> open() {
    std::string prefix = storage::testing::fresh_redis_prefix();
    auto opened = storage::Storage::open_redis(storage::testing::redis_url(), prefix);
    if (!opened) {
      ADD_FAILURE() << "opening the Redis server at " << storage::testing::redis_address() << ": "
                    << opened.error().message();
      return nullptr;
    }
    return std::unique_ptr<WorkflowBackend>(new RedisWorkflowBackend(std::move(prefix), std::move(*opened)));
  }

  ~RedisWorkflowBackend() override {
    storage_.reset();
    storage::testing::delete_redis_keys(prefix_);
  }

  const storage::Storage& storage() const override { return *storage_; }
  bool has_sql() const override { return false; }

  void overwrite_definition_field(const std::string& id, const std::string& field,
                                  const std::string& value) const override {
    hset("wf:def:" + id, field, value);
  }
  void overwrite_run_field(const std::string& run_id, const std::string& field,
                           const std::string& value) const override {
    hset("wf:run:" + run_id, field, value);
  }
  void overwrite_node_field(const std::string& run_id, const std::string& node_name, const std::string& field,
                            const std::string& value) const override {
    hset("wf:node:" + run_id + ":" + node_name, field, value);
  }
  void clear_node_field(const std::string& run_id, const std::string& node_name,
                        const std::string& field) const override {
    run({"HDEL", prefix_ + "wf:node:" + run_id + ":" + node_name, field});
  }
  std::optional<std::string> run_namespace(const std::string& run_id) const override {
    auto v = run({"HGET", prefix_ + "wf:run:" + run_id, "namespace"});
    if (!v || v->is_nil()) return std::nullopt;
    return v->text;
  }
  // Counted by their hashes, not by the indexes, so a write that left a
  // hash without its index entries still counts.
  int64_t count_definitions() const override {
    int64_t n = 0;
    for (const std::string& k : keys("wf:def:*"))
      if (!k.starts_with(prefix_ + "wf:def:by_name:")) ++n;
    return n;
  }
  int64_t count_runs() const override { return static_cast<int64_t>(keys("wf:run:*").size()); }
  int64_t count_nodes() const override { return static_cast<int64_t>(keys("wf:node:*").size()); }

 private:
  RedisWorkflowBackend(std::string prefix, storage::Storage storage)
      : prefix_(std::move(prefix)), storage_(std::move(storage)) {}

  std::optional<storage::RedisValue> run(const storage::RedisCommand& words) const {
    auto s = storage_->redis_session();
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return std::nullopt;
    }
    auto v = (*s)->command(words);
    if (!v) {
      ADD_FAILURE() << words.front() << ": " << v.error().message();
      return std::nullopt;
    }
    return *std::move(v);
  }

  void hset(const std::string& key, const std::string& field, const std::string& value) const {
    auto exists = run({"EXISTS", prefix_ + key});
    ASSERT_TRUE(exists && exists->integer == 1) << "no hash " << key;
    run({"HSET", prefix_ + key, field, value});
  }

  // The keys under the prefix matching `pattern` (the prefix holds no glob
  // characters).
  std::vector<std::string> keys(const std::string& pattern) const {
    std::vector<std::string> out;
    std::string cursor = "0";
    do {
      auto page = run({"SCAN", cursor, "MATCH", prefix_ + pattern, "COUNT", "1000"});
      if (!page || page->elements.size() != 2) {
        ADD_FAILURE() << "SCAN of " << prefix_ << " failed";
        return out;
      }
      cursor = page->elements[0].text;
      for (const auto& k : page->elements[1].elements) out.push_back(k.text);
    } while (cursor != "0");
    return out;
  }

  std::string prefix_;
  std::optional<storage::Storage> storage_;
};

}  // namespace

WorkflowBackendFactory redis_workflow_backend() { return {"Redis", &RedisWorkflowBackend::open}; }

}  // namespace orvane::workflows::testing
