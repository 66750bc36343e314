// The Redis arm of the suite: a key prefix of the test's own ("t:<random>:")
// on the test server (support/redis_server.hpp), every key under it deleted
// at the end, failed case or not (other tests share the server, so never
// FLUSHDB);
// and the fault seam of the backend's pool, which fails a command or a
// script where the SQL arms fail a statement. The questions of TestBackend
// are answered from the documents and their indices. Redis has no SQL: a
// case that asks Capability::Sql is skipped here. The one file of the suite
// that sees Redis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/json/json.hpp"
#include "core/records/new_job_row.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "storage/backend.hpp"
#include "support/redis_server.hpp"

namespace orvane::storage::testing {
namespace {

// A key as the stored layout spells it: the prefix (which ends in its own
// separator), then the parts joined by ":". Written out here rather than taken
// from the key builders, so that the suite reads what a store holds whatever
// the builders say.
std::string spelled_key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  // With the prefix "t:x:" the parts "job" and "7" give "t:x:job:7". No separator goes before the
  // first part, because the prefix brings its own.
  std::string out(prefix);
  bool first = true;
  for (std::string_view part : parts) {
    // An empty part still gets its separator, so a list that ends in "" yields a key ending in
    // ":". set_job_fields relies on this to append a status number.
    if (!first) out += ':';
    out += part;
    first = false;
  }
  return out;
}

// The error an injected fault stands for: what the client reports for a
// lost connection or a busy server. Redis has no unique constraint; a
// refused write stands in for it.
CoreError redis_fault(Fault f) {
  switch (f) {
    case Fault::Io:
      return CoreError::redis("injected: Connection reset by peer", DbErrorKind::Unavailable);
    case Fault::Busy:
      return CoreError::redis("injected: BUSY Redis is busy running a script", DbErrorKind::Busy);
    // The only one of the three listed refusals built without an error kind, so code that looks at
    // the kind sees neither an unavailable nor a busy server.
    case Fault::UniqueViolation:
      return CoreError::redis("injected: the write was refused");
    case Fault::LostAnswer:
      break;  // the seam refuses before sending (Capability::LosesAnswers)
  }
  return CoreError::redis("injected");
}

// Tests act on the store through storage(), while the other methods read and change its documents
// and indices behind its back. Methods that alter a document also have to mend the index entries
// derived from it, unless a broken layout is the point. Those returning void can stop with ASSERT;
// those returning a value must record the failure and return a fallback.
class RedisBackend final : public TestBackend {
 public:
  // A failure to connect is recorded and answered with a null pointer. ASSERT cannot be used here,
  // since the function returns a value.
  static std::unique_ptr<TestBackend> open() {
    std::string prefix = fresh_redis_prefix();
    auto redis = RedisStorage::open(redis_url(), prefix);
    if (!redis) {
      ADD_FAILURE() << "opening the Redis server at " << redis_address() << ": " << redis.error().message();
      return nullptr;
    }
    return std::unique_ptr<TestBackend>(new RedisBackend(std::move(prefix), std::move(*redis)));
  }

  ~RedisBackend() override {
    // The hook goes first, so that no injected fault outlives the test. Both handles are released
    // before the keys are deleted, which leaves this object nothing that could write under the
    // prefix afterwards.
    redis_->pool().set_fault_hook(nullptr);
    storage_.reset();
    redis_.reset();
    delete_redis_keys(prefix_);
  }

  const Storage& storage() const override { return *storage_; }

  // Opens a second store over the same prefix, so it works on the same jobs as the first. The keys
  // belong to this backend and go when it is destroyed.
  Result<Storage> open_other() const override {
    auto other = RedisStorage::open(redis_url(), prefix_);
    ORVANE_TRY(other);
    return Storage(std::move(*other));
  }

  // The only capability claimed. Sql and LosesAnswers are both false: there are no statements to
  // run or match, and an injected fault refuses a command before it is sent.
  bool has(Capability c) const override { return c == Capability::WritesBetweenAnEnqueuesCheckAndItsWrite; }

  // Marks the test as failed and returns no rows, instead of letting a case compare an empty
  // result by accident. exec goes through here and fails in the same way.
  TextRows query(const std::string& sql) const override {
    ADD_FAILURE() << "Redis has no SQL: this case reads the store with \"" << sql
                  << "\"; ask a question of TestBackend, or ORVANE_REQUIRE(Capability::Sql, why)";
    return {};
  }

  // Cells come back as a SQL read gives them: numbers as decimal text, booleans as "1" or "0". A
  // missing document and an unset field both read "NULL", so a caller that must tell them apart
  // has to check a field that is always set, such as status.
  std::string job_field(Place place, const std::string& id, std::string_view column) const override {
    auto doc = command({"GET", spelled_key(prefix_, {place == Place::Live ? "job" : "archived", id})});
    if (doc.is_nil()) return "NULL";
    auto job = Job::from_json(doc.text);
    if (!job) {
      ADD_FAILURE() << id << ": " << job.error().text();
      return "NULL";
    }
    auto num = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    auto txt = [](const std::optional<std::string>& v) { return v.value_or("NULL"); };
    // A stored job has no topic member of its own; the pair of topic and subscription is derived
    // from its notes, and both columns read "NULL" without one.
    const auto topic = metadata_topic_subscription(job->notes);
    if (column == "status") return std::to_string(job_status_number(job->status));
    if (column == "error") return txt(job->error);
    if (column == "result")
      return job->result ? std::string(job->result->begin(), job->result->end()) : std::string("NULL");
    if (column == "retry_count") return std::to_string(job->retry_count);
    if (column == "started_at") return num(job->started_at);
    if (column == "completed_at") return num(job->completed_at);
    if (column == "scheduled_at") return std::to_string(job->scheduled_at);
    if (column == "created_at") return std::to_string(job->created_at);
    if (column == "expires_at") return num(job->expires_at);
    if (column == "cancel_requested") return job->cancel_requested ? "1" : "0";
    if (column == "topic") return topic ? topic->first : "NULL";
    if (column == "subscription_name") return topic ? topic->second : "NULL";
    if (column == "unique_key") return txt(job->unique_key);
    if (column == "debounce_key") return txt(job->debounce_key);
    if (column == "queue") return job->queue;
    if (column == "task_name") return job->task_name;
    if (column == "priority") return std::to_string(job->priority);
    if (column == "max_retries") return std::to_string(job->max_retries);
    if (column == "timeout_ms") return std::to_string(job->timeout_ms);
    if (column == "metadata") return txt(job->metadata);
    if (column == "result_ttl_ms") return num(job->result_ttl_ms);
    if (column == "namespace") return txt(job->namespace_);
    if (column == "has_deps") return job->has_deps ? "1" : "0";
    if (column == "enqueued_by") return txt(job->enqueued_by);
    // A misspelt column fails the test here, where a plain "NULL" would look like an unset field.
    ADD_FAILURE() << "no field " << column << " of a stored job";
    return "NULL";
  }

  // Values are SQL literals, as the SQL arms take them: NULL, an integer, or text in single
  // quotes. The document is changed first, and then each index that depends on a changed field is
  // brought into line with it.
  void set_job_fields(const std::string& id,
                      const std::vector<std::pair<std::string, std::string>>& fields) const override {
    const std::string doc_key = spelled_key(prefix_, {"job", id});
    auto doc = command({"GET", doc_key});
    ASSERT_FALSE(doc.is_nil()) << "no live document for " << id;
    auto job = Job::from_json(doc.text);
    ASSERT_TRUE(job) << job.error().text();
    // The state before the change is needed at the end, to know which status set to leave and
    // whether the creation time moved.
    const Job old = *job;
    for (const auto& [column, literal] : fields) {
      const bool null = literal == "NULL";
      std::optional<int64_t> n;
      // Unquoted text is taken as a number, and std::stoll throws if it is not one.
      if (!null && !literal.starts_with('\'')) n = std::stoll(literal);
      // Drops the first and last characters, the quotes: 'boom' becomes boom.
      const std::optional<std::string> text =
          literal.starts_with('\'') ? std::optional<std::string>(literal.substr(1, literal.size() - 2)) : std::nullopt;
      // Columns that read *n need a number, since the job has no empty state for them. NULL is for
      // the optional ones: the completion, start and expiry times, the result lifetime and the
      // error.
      if (column == "status") {
        job->status = job_status_from_number(*n);
      } else if (column == "completed_at") {
        job->completed_at = n;
      } else if (column == "started_at") {
        job->started_at = n;
      } else if (column == "expires_at") {
        job->expires_at = n;
      } else if (column == "created_at") {
        job->created_at = *n;
      } else if (column == "scheduled_at") {
        job->scheduled_at = *n;
      } else if (column == "retry_count") {
        job->retry_count = static_cast<int32_t>(*n);
      } else if (column == "timeout_ms") {
        job->timeout_ms = *n;
      } else if (column == "result_ttl_ms") {
        job->result_ttl_ms = n;
      } else if (column == "cancel_requested") {
        job->cancel_requested = *n != 0;
      } else if (column == "error") {
        job->error = text;
      } else {
        FAIL() << "no field " << column << " to set on a stored job";
      }
    }
    // The empty last part leaves the key ending in ":", so status_key only has to append the
    // number of the status.
    const std::string status_set = spelled_key(prefix_, {"jobs", "status", ""});
    auto status_key = [&](JobStatus s) { return status_set + std::to_string(job_status_number(s)); };
    const std::string pending = spelled_key(prefix_, {"queue", job->queue, "pending"});
    command({"SET", doc_key, job->to_json()});
    // A job belongs to the set of one status. Adding it to the new set without leaving the old one
    // would list it under both.
    if (job->status != old.status) {
      command({"SREM", status_key(old.status), id});
      command({"SADD", status_key(job->status), id});
    }
    // Done even if the status did not change, because the score is made from the priority and the
    // scheduled time, and the latter may just have been set. ZADD replaces the score of a member
    // already there, and ZREM of an absent one does nothing.
    if (job->status == JobStatus::Pending) {
      command({"ZADD", pending, redis_backend::pending_score_text(job->priority, job->scheduled_at), id});
    } else {
      command({"ZREM", pending, id});
    }
    // The debounce index takes the plain creation time, unlike jobs:all, which takes it negated;
    // the two scores must not be mixed up.
    if (job->created_at != old.created_at) {
      command({"ZADD", spelled_key(prefix_, {"jobs", "all"}), std::to_string(-job->created_at), id});
      if (job->debounce_key)
        command({"ZADD", redis_backend::debounce_key(prefix_, job->namespace_, *job->debounce_key),
                 std::to_string(job->created_at), id});
    }
  }

  // Without `job` the whole family is counted, otherwise just what belongs to it. For families
  // that do not hang on a job the argument is another name: a lock, a worker, a queue, a setting
  // or a rate-limit key.
  int64_t family_count(Family family, const std::optional<std::string>& job) const override {
    // A key that does not exist has length 0 in Redis, so a family without records needs no
    // special case. A reply that is no integer counts as 0 too.
    auto sized = [&](std::string_view verb, const std::string& k) {
      return command({std::string(verb), k}).as_integer().value_or(0);
    };
    // For a single job one EXISTS answers 0 or 1. For the whole family the keys are scanned, and
    // id_of drops those that are not <family>:<id>.
    auto exists = [&](std::string_view family_name) -> int64_t {
      if (job) return sized("EXISTS", spelled_key(prefix_, {family_name, *job}));
      int64_t n = 0;
      for (const std::string& k : keys())
        if (id_of(k, family_name)) ++n;
      return n;
    };
    // Keys <family>:<id>[:<suffix>] summed by `verb` (their lengths).
    auto summed = [&](std::string_view family_name, std::string_view suffix, std::string_view verb) -> int64_t {
      if (job)
        return sized(verb, suffix.empty() ? spelled_key(prefix_, {family_name, *job})
                                          : spelled_key(prefix_, {family_name, *job, suffix}));
      int64_t n = 0;
      for (const std::string& k : keys()) {
        auto id = id_of(k, family_name, suffix);
        if (id && (!job || *id == *job)) n += sized(verb, k);
      }
      return n;
    };
    // Documents <family>:<id> whose member `member` names the job.
    auto docs = [&](std::string_view family_name, std::string_view member) -> int64_t {
      // The id in these keys is the record's own and not the job's, so finding a job's records
      // means reading each document of the family. Without a job the keys alone are enough.
      int64_t n = 0;
      for (const std::string& k : keys()) {
        if (!id_of(k, family_name)) continue;
        if (!job) {
          ++n;
          continue;
        }
        auto parsed = json::parse(command({"GET", k}).text);
        if (parsed && parsed->root().is_object() && parsed->root().get_string(member) == *job) ++n;
      }
      return n;
    };
    switch (family) {
      case Family::Live:
        return exists("job");
      case Family::Archived:
        return exists("archived");
      case Family::DeadLetters:
        return docs("dlq", "original_job_id");
      case Family::Claims:
        return exists("exec_claim");
      case Family::Dependencies:
        return summed("job", "depends_on", "SCARD");
      case Family::Dependents:
        return summed("job", "dependents", "SCARD");
      case Family::Steps: {
        // Positions only: the hash holds the key index and totals beside them.
        int64_t n = 0;
        for (const std::string& k : keys()) {
          auto id = id_of(k, "job_steps");
          if (!id || (job && *id != *job)) continue;
          // A field counts if it is not empty and holds digits only: "12" is a step, while "k:k12"
          // and "__total" are not.
          for (const auto& f : command({"HKEYS", k}).elements)
            if (!f.text.empty() && f.text.find_first_not_of("0123456789") == std::string::npos) ++n;
        }
        return n;
      }
      case Family::Errors:
        return summed("job_errors", "", "LLEN");
      case Family::Metrics:
        return docs("metric", "job_id");
      case Family::Logs:
        return docs("log", "job_id");
      case Family::Replays:
        return docs("replay", "original_job_id");
      case Family::Locks:
        return exists("lock");
      case Family::Workers:
        return job ? command({"SISMEMBER", spelled_key(prefix_, {"workers", "all"}), *job}).as_integer().value_or(0)
                   : sized("SCARD", spelled_key(prefix_, {"workers", "all"}));
      case Family::PausedQueues: {
        int64_t n = 0;
        // The key for no namespace is also the start of the namespaced ones. Asking for either the
        // exact key or the key followed by ":" finds both kinds and leaves out a key that merely
        // begins with the same letters.
        const std::string family = redis_backend::paused_queues_key(prefix_, std::nullopt);
        for (const std::string& k : keys())
          if (k == family || k.starts_with(family + ":"))
            n += job ? command({"SISMEMBER", k, *job}).as_integer().value_or(0) : sized("SCARD", k);
        return n;
      }
      case Family::Settings: {
        const std::string hash = spelled_key(prefix_, {"dashboard", "settings"});
        if (job) return command({"HEXISTS", hash, *job}).as_integer().value_or(0);
        return sized("HLEN", hash);
      }
      case Family::RateLimits: {
        int64_t n = 0;
        // Compared by prefix and not through id_of, because bucket keys are free text that may
        // hold ":" themselves, as in "quota::2:ns::enqueue".
        for (const std::string& k : keys())
          if (k.starts_with(prefix_ + "rate_limit:") && (!job || k == prefix_ + "rate_limit:" + *job)) ++n;
        return n;
      }
    }
    return 0;
  }

  // The claim time is 1 in the value and in the index score alike, a moment long past, so the
  // claim looks old from the start. The two must agree, since one can be read without the other.
  void add_execution_claim(const std::string& job, const std::string& owner,
                           std::optional<int64_t> epoch) const override {
    command({"SET", spelled_key(prefix_, {"exec_claim", job}), redis_backend::claim_value(owner, 1, epoch)});
    command({"ZADD", spelled_key(prefix_, {"exec_claims", "by_time"}), "1", job});
  }

  void age_execution_claim(const std::string& job) const override {
    // Owner and epoch are read from the present value and written back unchanged, so only the
    // claim's time moves, to 1. Without an existing claim there would be no owner to keep.
    auto value = command({"GET", spelled_key(prefix_, {"exec_claim", job})});
    ASSERT_FALSE(value.is_nil()) << "no execution claim of " << job;
    add_execution_claim(job, std::string(redis_backend::claim_owner_of(value.text)),
                        redis_backend::claim_epoch_of(value.text));
  }

  // The deadline has a key of its own, so the claim's value and its place in the time index are
  // not touched.
  void set_settle_deadline(const std::string& job, int64_t deadline_ms) const override {
    command({"SET", spelled_key(prefix_, {"claim_settle", job}), std::to_string(deadline_ms)});
  }
  void exec(const std::string& sql) const override { query(sql); }

  void set_created_at(const std::string& id, int64_t created_at) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    // The live document is tried first, then the archived one, and the loop ends at the first
    // found. A job present in both places therefore has only its live copy changed.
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
      } else {
        // Archived jobs are ordered by creation in one index per status, by the plain time, so the
        // key is chosen from the document's own status.
        ASSERT_TRUE(conn->command(
            {"ZADD", redis_backend::archived_by_created_key(prefix_, job->status), std::to_string(created_at), id}));
      }
      return;
    }
    // Reached only when neither place held a document, since a job that was found returns from the
    // loop.
    FAIL() << "no document for " << id;
  }

  // Takes away the marker of the finished backfill together with the orders it vouches for. If the
  // marker stayed, the store would have no sign that the orders are gone; the documents and other
  // indices are kept.
  void to_listing_layout_before_creation_order() const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    std::vector<std::string> del{"DEL", redis_backend::listing_order_backfilled_key(prefix_)};
    // One key for each status number from 0 to 5, removed by the same DEL as the marker, so no
    // reader can see one gone and the other still there.
    for (int32_t s = 0; s <= 5; ++s)
      del.push_back(redis_backend::archived_by_created_key(prefix_, static_cast<JobStatus>(s)));
    ASSERT_TRUE(conn->command(del));
  }

  // A dependency is held in three places: the flag in the job's document, the job's own set, and
  // the reverse set of the job it waits for. The dependency itself need not exist.
  void add_dependency(const std::string& job, const std::string& dependency) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    auto doc = conn->command({"GET", redis_backend::job_key(prefix_, job)});
    // A failed read is ruled out before is_nil is asked, because a failed result holds no reply to
    // look at.
    ASSERT_TRUE(doc && !doc->is_nil()) << "no live document for " << job;
    auto parsed = Job::from_json(doc->text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    parsed->has_deps = true;
    ASSERT_TRUE(conn->command({"SET", redis_backend::job_key(prefix_, job), parsed->to_json()}));
    ASSERT_TRUE(conn->command({"SADD", redis_backend::job_depends_on_key(prefix_, job), dependency}));
    ASSERT_TRUE(conn->command({"SADD", redis_backend::job_dependents_key(prefix_, dependency), job}));
  }

  void archive_without_cascade(const std::string& id, JobStatus status) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    // The result can fail in two ways: the read itself, or a read that finds no job. Both are
    // checked before the double dereference below.
    auto job = redis_backend::load_job(*conn, *redis_, id);
    ASSERT_TRUE(job && *job) << "no live document for " << id;
    Job ended = **job;
    ended.status = status;
    // The store's own transition does the move. It is given the status the job had, which the copy
    // named `ended` no longer holds.
    auto done = redis_backend::store_job_transition(*redis_, *conn, ended, (*job)->status);
    ASSERT_TRUE(done) << done.error().message();
  }

  void archive_as_previous_release(const std::string& id, JobStatus status) const override {
    archive_without_cascade(id, status);
    // Takes the job out of the creation order again and leaves its document and other index
    // entries, so the store holds an archived job that this index does not know.
    command({"ZREM", redis_backend::archived_by_created_key(prefix_, status), id});
  }

  void delete_archived_as_previous_release(const std::string& id) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    auto job = redis_backend::load_archived_job(*conn, *redis_, id);
    ASSERT_TRUE(job && *job) << "no archived document for " << id;
    const std::string order = redis_backend::archived_by_created_key(prefix_, (*job)->status);
    // Asked before the deletion, because afterwards there would be no telling whether the id had
    // been in the order.
    const bool ordered = !command({"ZSCORE", order, id}).is_nil();
    auto done = redis_backend::pipe_delete_archived(*redis_, *conn, **job, true);
    ASSERT_TRUE(done) << done.error().message();
    // Puts the entry back with its old score, which leaves the order pointing at a job whose
    // document is gone. A job that was never in the order is not added to it.
    if (ordered) command({"ZADD", order, std::to_string((*job)->created_at), id});
  }

  // A bucket that does not exist is a normal answer and gives no value; one that cannot be read as
  // an object also fails the test.
  std::optional<RateBucket> rate_bucket(const std::string& key) const override {
    auto doc = command({"GET", spelled_key(prefix_, {"rate_limit", key})});
    if (doc.is_nil()) return std::nullopt;
    auto parsed = json::parse(doc.text);
    if (!parsed || !parsed->root().is_object()) {
      ADD_FAILURE() << "rate limit " << key << ": " << doc.text;
      return std::nullopt;
    }
    // A member that is missing or not a number reads as -1, so that a comparison shows it instead
    // of taking it for an empty bucket's 0.
    auto number = [&](std::string_view name) {
      const json::Value* v = parsed->root().find(name);
      return v && v->is_number() ? v->as_double() : -1.0;
    };
    return RateBucket{number("tokens"), number("max_tokens"), number("refill_rate"),
                      static_cast<int64_t>(number("last_refill"))};
  }

  // Replaces the whole document, so what an earlier call left in the bucket does not mix with the
  // seeded values. A plain SET also leaves the key without an expiry.
  void seed_rate_bucket(const std::string& key, const RateBucket& b) const override {
    std::string doc;
    json::Writer(doc)
        .begin_object()
        .field("key", key)
        .field("tokens", b.tokens)
        .field("max_tokens", b.max_tokens)
        .field("refill_rate", b.refill_rate)
        .field("last_refill", b.last_refill)
        .end_object();
    command({"SET", spelled_key(prefix_, {"rate_limit", key}), doc});
  }

  // HSET changes one field and keeps the rest of the worker's hash. It would also create the hash
  // for an unknown id, so the worker should be registered first.
  void set_worker_heartbeat(const std::string& id, int64_t at) const override {
    command({"HSET", spelled_key(prefix_, {"worker", id}), "last_heartbeat", std::to_string(at)});
  }
  // The text is stored as given, which lets a test write a status that the store's own calls might
  // not produce.
  void set_worker_status_text(const std::string& id, const std::string& status) const override {
    command({"HSET", spelled_key(prefix_, {"worker", id}), "status", status});
  }

  // The lease lives in the hash; the key's own expiry stays as the take set it.
  void expire_lock(const std::string& name, int64_t at) const override {
    const std::string k = spelled_key(prefix_, {"lock", name});
    // HSET on a missing key would create a lock that nobody took, so the key has to be there
    // already.
    ASSERT_EQ(command({"EXISTS", k}).as_integer().value_or(0), 1) << "no lock " << name;
    command({"HSET", k, "expires_at", std::to_string(at)});
  }

  // Rewrites each record in place by its position, so the list keeps its order and length. All
  // records end up with the same failed_at; other members stay as they were.
  void stamp_job_errors(const std::string& job, int64_t at) const override {
    const std::string list = spelled_key(prefix_, {"job_errors", job});
    const auto records = command({"LRANGE", list, "0", "-1"}).elements;
    for (size_t i = 0; i < records.size(); ++i) {
      auto parsed = json::parse(records[i].text);
      ASSERT_TRUE(parsed && parsed->root().is_object()) << records[i].text;
      json::Value root = parsed->root();
      root.set("failed_at", json::Value(at));
      command({"LSET", list, std::to_string(i), root.dump()});
    }
  }

  // A record goes by its job's namespace: the index names the jobs.
  int64_t errors_in_namespace(const std::optional<std::string>& ns) const override {
    int64_t n = 0;
    const auto jobs =
        command({"SMEMBERS", spelled_key(prefix_, {"job_errors_by_ns", redis_backend::namespace_segment(ns)})});
    // A job that is in the index but has no list left adds 0.
    for (const auto& id : jobs.elements)
      n += command({"LLEN", spelled_key(prefix_, {"job_errors", id.text})}).as_integer().value_or(0);
    return n;
  }

  // The live document is read but not removed, so the job is in both places afterwards. A store
  // cannot be asked to do this in one call, so the archive's indices are filled by hand here.
  void copy_to_archive(const std::string& id, JobStatus status, const std::string& error) const override {
    auto doc = command({"GET", spelled_key(prefix_, {"job", id})});
    ASSERT_FALSE(doc.is_nil()) << "no live document for " << id;
    auto job = Job::from_json(doc.text);
    ASSERT_TRUE(job) << job.error().text();
    job->status = status;
    job->error = error;
    // The finish time, or the creation time for a job that never finished, so that the entry has a
    // score in either case.
    const std::string at = std::to_string(job->completed_at.value_or(job->created_at));
    command({"SET", spelled_key(prefix_, {"archived", id}), job->to_json()});
    command({"SADD", spelled_key(prefix_, {"archived", "status", std::to_string(job_status_number(status))}), id});
    command({"ZADD", spelled_key(prefix_, {"archived", "all"}), at, id});
    command({"ZADD", redis_backend::archived_by_ns_key(prefix_, job->namespace_), at, id});
    // This index is scored by creation, while the two before it are scored by the finish time
    // worked out above.
    command({"ZADD", redis_backend::archived_by_created_key(prefix_, status), std::to_string(job->created_at), id});
  }

  // The greatest id as text is taken for the newest, which needs ids that sort by the time they
  // were made. With no document in the family the result is empty.
  std::string newest_id(std::string_view table) const override {
    const std::string family = history_family(table);
    std::string newest;
    for (const std::string& k : keys()) {
      std::string_view rest(k);
      rest.remove_prefix(prefix_.size());
      // The colon belongs to the comparison: without it the family "log" would also match keys of
      // a family whose name merely starts with those letters.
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
    // A table other than task_logs and task_metrics is handled as the replay history.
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
      // Replay entries have no index listed here, so only the document changes and the loop over
      // `indices` does nothing.
      auto e = ReplayHistoryEntry::from_json(doc->text);
      ASSERT_TRUE(e) << e.error().text();
      e->replayed_at = at;
      text = e->to_json();
    }
    ASSERT_TRUE(conn->command({"SET", doc_key, text}));
    // The id is already a member of these sets, so ZADD moves it to the new score and does not add
    // a second entry.
    for (const std::string& index : indices) ASSERT_TRUE(conn->command({"ZADD", index, score, id}));
  }

  // Writes the step hash directly, which is much quicker than running thousands of steps through
  // the store. `len` goes into the recorded total only: the documents themselves have a null
  // result.
  void seed_run_steps(const std::string& job, int64_t n, int64_t len) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string hash = redis_backend::job_steps_key(prefix_, job);
    const std::string doc = R"({"step_key":"k","kind":"run","result":null,"wake_at":null})";
    // At most 1000 steps go into one command, to keep it to a moderate size. For n = 2500 the
    // batches start at 0, 1000 and 2000, and std::min ends the last one at 2500.
    for (int64_t from = 0; from < n; from += 1000) {
      std::vector<std::string> words{"HSET", hash};
      for (int64_t i = from; i < std::min(n, from + 1000); ++i) {
        const std::string at = std::to_string(i);
        // Two fields for each step: the position with its document, and the key index that leads
        // back to it. Step 7 gives "7" and "k:k7", the latter holding "7".
        words.insert(words.end(), {at, "1\n" + doc, "k:k" + at, at});
      }
      ASSERT_TRUE(conn->command(words));
    }
    // The total is stated and not measured: 3 steps with a len of 10 record 30, whatever the
    // documents hold.
    ASSERT_TRUE(conn->command({"HSET", hash, "__total", std::to_string(n * len), "__ns", ""}));
  }

  // Adds one sleep step whose wake_at is null, under its position and its key. The key is pasted
  // into the JSON as it is, so it must not need escaping, and the hash's recorded total is not
  // changed.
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
      // Keys under "dlq:" whose remainder is not an id, such as those of an index, are passed
      // over. The 4 is the length of "dlq:".
      if (rest.starts_with("dlq:") && is_dead_id(rest.substr(4))) out.emplace_back(rest.substr(4));
    }
    return out;
  }

  // Reads the dead letters one by one until the member matches, so it suits small stores. If a job
  // has several, which one is returned depends on the order of the scan. An empty text means none
  // was found or no connection was to be had.
  std::string dead_letter_of(const std::string& original_job_id) const override {
    auto conn = redis_->pool().get();
    if (!conn) return {};
    for (const std::string& id : dead_letter_ids()) {
      auto doc = conn->command({"GET", redis_backend::dlq_key(prefix_, id)});
      // A letter that fails to load is skipped here, and the search goes on with the next.
      if (!doc || doc->is_nil()) continue;
      auto parsed = json::parse(doc->text);
      if (parsed && parsed->root().get_string("original_job_id") == original_job_id) return id;
    }
    return {};
  }

  // The topic pair is read from the notes the dead letter keeps, as its
  // retry reads it.
  std::string dead_letter_field(const std::string& original_job_id, std::string_view column) const override {
    const std::string id = dead_letter_of(original_job_id);
    if (id.empty()) return "NULL";
    auto parsed = json::parse(command({"GET", spelled_key(prefix_, {"dlq", id})}).text);
    if (!parsed || !parsed->root().is_object()) return "NULL";
    const json::Value root = parsed->root();
    if (column == "topic" || column == "subscription_name") {
      auto notes = root.get_string("notes");
      auto pair = notes ? metadata_topic_subscription(*notes) : std::nullopt;
      if (!pair) return "NULL";
      return column == "topic" ? pair->first : pair->second;
    }
    // Absent and null both read "NULL". Strings come back without their quotes, booleans as "1" or
    // "0", and anything else as its JSON text, so the cells compare like those of a SQL read.
    const json::Value* v = root.find(column);
    if (!v || v->is_null()) return "NULL";
    if (v->is_string()) return v->as_string();
    if (v->is_bool()) return v->as_bool() ? "1" : "0";
    return v->dump();
  }

  // The values are JSON and not SQL as in set_job_fields: text needs double quotes, and null is in
  // lower case.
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
      // failed_at is also the score in the two dead-letter indices, and its literal is used as
      // that score, so it must be a number. The other fields touch no index here.
      if (name != "failed_at") continue;
      std::optional<std::string> ns;
      // Read from the edited document, so if the same call changes the namespace, the entry goes
      // into the index of the new one.
      if (auto n = root.get_string("namespace")) ns = std::string(*n);
      ASSERT_TRUE(conn->command({"ZADD", redis_backend::dlq_all_key(prefix_), literal, id}));
      ASSERT_TRUE(conn->command({"ZADD", redis_backend::dlq_by_ns_key(prefix_, ns), literal, id}));
    }
  }

  // Makes letters d1 to dn for the jobs j1 to jn with failed_at 1001 to 1000 + n, so d3 belongs to
  // j3 and failed at 1003. No two times are equal, which makes the order of a listing certain.
  void bulk_dead_letters(int n) const override {
    auto conn = redis_->pool().get();
    ASSERT_TRUE(conn) << conn.error().message();
    // Three commands for each letter, collected and sent together, so a large n does not cost a
    // round trip for each.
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
    // The finish time is the score in the overall order and in that of the namespace, so both have
    // to follow the document. The order by creation does not depend on it and is left alone.
    const std::string at = std::to_string(completed_at);
    ASSERT_TRUE(conn->command({"SET", k, job->to_json()}));
    ASSERT_TRUE(conn->command({"ZADD", redis_backend::archived_all_key(prefix_), at, id}));
    ASSERT_TRUE(conn->command({"ZADD", redis_backend::archived_by_ns_key(prefix_, job->namespace_), at, id}));
    const std::string expiry = redis_backend::archived_expiry_key(prefix_);
    // The expiry index holds the moment a result runs out: finished at 5000 with a lifetime of
    // 1000 gives 6000. Without a lifetime the id is removed, or an older entry would still let the
    // job expire.
    if (result_ttl_ms) {
      ASSERT_TRUE(conn->command({"ZADD", expiry, std::to_string(completed_at + *result_ttl_ms), id}));
    } else {
      ASSERT_TRUE(conn->command({"ZREM", expiry, id}));
    }
  }

  // Only the keys go; the connections stay open, so the same backend can be used on the emptied
  // prefix.
  void wipe() const override { delete_redis_keys(prefix_); }

  // Read key by key: the documents, not the indices, say where a job is.
  StoreRows store_rows() const override {
    StoreRows out;
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return out;
    }
    // A failed read marks the test as failed, while a key that is gone simply gives no value and
    // its row is left out.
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
      // Splits at the first colon only, so for "job:<id>:depends_on" the second part still holds
      // the suffix.
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view family = rest.substr(0, colon);
      const std::string id(rest.substr(colon + 1));
      // Has to come before the is_id check, which refuses anything with a colon and would drop
      // these keys. The set gives one row for each dependency.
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
          // In this order: id, status, retry count, queue and the size of the payload in bytes.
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
        // Cut at the last colon: "w:1:500.7" gives the owner "w:1".
        const std::string owner = last == std::string::npos ? *doc : doc->substr(0, last);
        const auto dot = doc->rfind('.');
        // A dot counts only after the last colon: "w:1:500.7" has the epoch "7". In "a.b:500" the
        // dot is part of the owner, so the epoch is empty.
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
  // The mode is passed as text and not as a TopicMode, so a test can store a word that the enum
  // has no value for.
  void set_topic_mode(const std::string& topic, const std::string& mode) const override {
    rewrite_topic(topic, [&](TopicEntry&, std::string& m) { m = mode; });
  }
  void set_subscription_created_at(const std::string& topic, const std::string& name,
                                   int64_t created_at) const override {
    // A subscription has a document under its own key, so it is read and written back here without
    // rewrite_topic. An unknown name fails the test and creates nothing.
    const std::string k = redis_backend::sub_key(prefix_, topic, name);
    auto doc = command({"GET", k});
    ASSERT_FALSE(doc.is_nil()) << "no subscription document " << k;
    auto sub = SubEntry::from_json(doc.text);
    ASSERT_TRUE(sub) << sub.error().text();
    sub->created_at = created_at;
    command({"SET", k, sub->to_json()});
  }
  std::vector<std::string> topic_message_ids(const std::string& topic) const override {
    // "-" and "+" stand for the two ends of a stream, so the whole of it is read, oldest entry
    // first. The first element of each entry is its id.
    std::vector<std::string> out;
    for (const auto& e : command({"XRANGE", redis_backend::topic_stream_key(prefix_, topic), "-", "+"}).elements)
      out.push_back(e.elements.at(0).text);
    return out;
  }
  int64_t delivery_count(const std::string& topic) const override {
    // Deliveries are kept in one hash for each remaining name under the topic. A key with a
    // further colon after that name is something else and is not counted.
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
    // A scan returns keys in no useful order, so the records are sorted by time, and by id where
    // the times are equal, to give the same sequence on each run.
    std::sort(out.begin(), out.end(), [](const AuditRecord& a, const AuditRecord& b) {
      return std::tie(a.at_ms, a.id) < std::tie(b.at_ms, b.id);
    });
    return out;
  }

  // The picker sees each command's verb, and "EVALSHA <digest>" for a script.
  void inject(FaultPicker pick) const override {
    // An empty picker takes the hook away. Storing a hook around it instead would call an empty
    // function at the next command.
    if (!pick) {
      redis_->pool().set_fault_hook(nullptr);
      return;
    }
    redis_->pool().set_fault_hook([pick = std::move(pick)](std::string_view what) -> std::optional<CoreError> {
      auto fault = pick(what);
      // No error from the hook means the command goes ahead, so a picker can single out one
      // command and let the rest pass.
      if (!fault) return std::nullopt;
      return redis_fault(*fault);
    });
  }

 private:
  // Members are initialised in the order of their declaration: redis_ is copied from the argument
  // before storage_ moves it away. Declaring storage_ first would leave redis_ a copy of a
  // moved-from object.
  RedisBackend(std::string prefix, RedisStorage redis)
      : prefix_(std::move(prefix)), redis_(redis), storage_(std::in_place, std::move(redis)) {}

  // Runs one command and records a failure in the test, but then returns an empty reply instead of
  // stopping. Callers that cannot go on without an answer have to check it themselves.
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
    // The declaration is read through the store but written back as raw JSON. It is built from
    // three members alone, so a member added to the stored form must be added here as well or it
    // will be lost.
    auto entry = redis_->get_topic(topic);
    ASSERT_TRUE(entry && *entry) << "no declaration of " << topic;
    TopicEntry e = (*entry)->second;
    std::string mode = e.mode == TopicMode::Log ? "log" : "fanout";
    // The mode is handed over as text beside the entry, because the text is what gets written;
    // changing e.mode would have no effect.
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

  // The id of a key <family>:<id>[:<suffix>] under the prefix (an id as
  // is_id says, or a job id of the suite's own short names), none for any
  // other key.
  std::optional<std::string> id_of(std::string_view k, std::string_view family, std::string_view suffix = "") const {
    // Strips the prefix, the family and its colon, then the suffix if one is asked for; what
    // remains must be a bare id. For family "job" and suffix "depends_on", the key
    // job:<id>:depends_on gives <id>.
    if (!k.starts_with(prefix_)) return std::nullopt;
    k.remove_prefix(prefix_.size());
    // The character after the family must be a colon, so that "job" does not take in the keys of
    // "job_errors" or "job_steps".
    if (!k.starts_with(family) || k.size() <= family.size() || k[family.size()] != ':') return std::nullopt;
    k.remove_prefix(family.size() + 1);
    if (!suffix.empty()) {
      if (!k.ends_with(suffix) || k.size() <= suffix.size() || k[k.size() - suffix.size() - 1] != ':')
        return std::nullopt;
      k.remove_suffix(suffix.size() + 1);
    }
    // Without a suffix, a key such as job:<id>:dependents still holds a colon at this point and is
    // refused, so it is not counted as a job.
    if (!is_id(k)) return std::nullopt;
    return std::string(k);
  }

  // A job, dead-letter or metric id: a 36-character UUID.
  static bool is_id(std::string_view s) { return s.size() == 36 && s[8] == '-' && s.find(':') == s.npos; }
  // A dead-letter id: a UUID, or the short ids of bulk_dead_letters.
  static bool is_dead_id(std::string_view s) {
    // "d12" passes; "d" alone is too short, and "dx" has something other than digits after the
    // first letter.
    return is_id(s) || (s.size() > 1 && s[0] == 'd' && s.find_first_not_of("0123456789", 1) == s.npos);
  }

  // Every key under the prefix (which holds no glob characters).
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    // Takes a connection of its own, also when the caller already holds one, as store_rows and
    // dead_letter_of do. The pool therefore has to be able to hand out two at once.
    auto conn = redis_->pool().get();
    if (!conn) {
      ADD_FAILURE() << "reading the keys of " << prefix_ << ": " << conn.error().message();
      return out;
    }
    std::string cursor = "0";
    // The scan is over when the server returns the cursor "0", not when a page is empty: a page
    // may hold no matching key while more are to come. COUNT is only a hint of how much to look at
    // for each call.
    do {
      auto page = conn->command({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "1000"});
      // A page consists of the next cursor and the list of keys. On anything else the test is
      // marked as failed and the keys found so far are returned.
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
  // Both handles are optional so that the destructor can release them before it deletes the keys,
  // rather than after its body has run.
  std::optional<RedisStorage> redis_;
  std::optional<Storage> storage_;
};

}  // namespace

BackendFactory redis_backend() { return {"redis", &RedisBackend::open}; }

}  // namespace orvane::storage::testing
