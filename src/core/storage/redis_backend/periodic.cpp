// Periodic tasks on Redis: one document per task at periodic:<seg>:<name>
// (periodic_doc.hpp) and the due index periodic:due, whose members are the
// tasks' whole keys scored by their next run. A task is in the index while
// it is enabled; every change writes the document and its member together
// in one MULTI/EXEC.
//
// Declaring and pausing decide on a fresh read of the document under WATCH.
// Advancing is a compare-and-set on the stored next run: the scheduler that
// fires an occurrence advances it first and enqueues only when its advance
// won, with the occurrence's unique key derived from the next run it found
// stored. The script writes the advanced document only while the stored one
// is still the one read; when it changed, the read is made again and the
// advance answers false once the next run moved. So two schedulers that see
// one occurrence due fire it once. The due scan reads the index and then
// each document, so it lists a task only while the document it read is still
// due: one advanced in between would otherwise fire its next occurrence early.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/periodic_doc.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/script.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Reply;

namespace {

// KEYS[1] the task, KEYS[2] periodic:due; ARGV[1] the document read, ARGV[2]
// the advanced one, ARGV[3] the next run, ARGV[4] "1" when enabled.
constexpr std::string_view kAdvance = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 'changed' end
redis.call('SET', KEYS[1], ARGV[2])
if ARGV[4] == '1' then
  redis.call('ZADD', KEYS[2], ARGV[3], KEYS[1])
else
  redis.call('ZREM', KEYS[2], KEYS[1])
end
return 'ok'
)lua";

// Rounds of an advance whose document keeps changing while its next run
// stays the expected one (pauses and resumes in between).
constexpr int kAdvanceRounds = 16;

std::string due_key(const RedisStorage& store) { return redis_backend::periodic_due_key(store.prefix()); }

std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  return ns ? std::optional<std::string_view>(*ns) : std::nullopt;
}

// The stored document, none when absent; a document that does not read is
// the codec's failure.
Result<std::optional<PeriodicEntry>> read_task(Connection& conn, const std::string& key) {
  auto r = conn.command({"GET", key});
  ORVANE_TRY(r);
  auto text = r->as_text();
  if (!text) return std::optional<PeriodicEntry>{};
  auto entry = redis_backend::read_periodic_document(*text);
  if (!entry) return fail(redis_backend::malformed_periodic(entry.error()));
  return std::optional<PeriodicEntry>(std::move(*entry));
}

Pipeline task_writes(const RedisStorage& store, const std::string& key, const PeriodicEntry& entry) {
  Pipeline pipe;
  pipe.add({"SET", key, redis_backend::periodic_document(entry)});
  if (entry.enabled) {
    pipe.add({"ZADD", due_key(store), std::to_string(entry.next_run), key});
  } else {
    pipe.add({"ZREM", due_key(store), key});
  }
  return pipe;
}

// A document read by a listing or the due scan; CoreError::Json when it does
// not read. Kept only when it is stored under its own key.
Result<std::optional<PeriodicEntry>> scanned_task(const RedisStorage& store, Connection& conn, const std::string& key) {
  auto r = conn.command({"GET", key});
  ORVANE_TRY(r);
  auto text = r->as_text();
  if (!text) return std::optional<PeriodicEntry>{};
  auto entry = redis_backend::read_periodic_document(*text);
  if (!entry) return fail(CoreError::json(entry.error().text()));
  if (redis_backend::periodic_key(store.prefix(), entry->namespace_, entry->name) != key) {
    return std::optional<PeriodicEntry>{};
  }
  return std::optional<PeriodicEntry>(std::move(*entry));
}

}  // namespace

Status RedisStorage::register_periodic(const NewPeriodic& declaration) const {
  return declare_periodic(declaration, [&]() -> Status {
    auto conn = pool().get();
    ORVANE_TRY(conn);
    const std::string key = redis_backend::periodic_key(prefix(), declaration.namespace_, declaration.name);
    auto done = redis_backend::watched_write(
        *conn, {key},
        [&](Connection& c) -> Result<std::optional<Pipeline>> {
          auto stored = read_task(c, key);
          ORVANE_TRY(stored);
          PeriodicEntry e{declaration.name,
                          declaration.task_name,
                          declaration.cron_expr,
                          declaration.args,
                          std::nullopt,
                          declaration.queue,
                          true,
                          std::nullopt,
                          declaration.next_run,
                          declaration.timezone,
                          declaration.namespace_};
          if (*stored) {
            e.enabled = (*stored)->enabled;
            e.last_run = (*stored)->last_run;
            // An unchanged schedule keeps its next run, so a worker that
            // starts again neither skips nor repeats an occurrence.
            if ((*stored)->cron_expr == declaration.cron_expr && (*stored)->timezone == declaration.timezone) {
              e.next_run = (*stored)->next_run;
            }
          }
          return std::optional<Pipeline>(task_writes(*this, key, e));
        },
        "register_periodic");
    ORVANE_TRY(done);
    return {};
  });
}

Result<bool> RedisStorage::set_periodic_enabled(std::string_view name, bool enabled,
                                                const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string key = redis_backend::periodic_key(prefix(), ns, name);
  bool found = false;
  auto done = redis_backend::watched_write(
      *conn, {key},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto stored = read_task(c, key);
        ORVANE_TRY(stored);
        found = stored->has_value();
        if (!found) return std::optional<Pipeline>{};
        (*stored)->enabled = enabled;
        return std::optional<Pipeline>(task_writes(*this, key, **stored));
      },
      "set_periodic_enabled");
  ORVANE_TRY(done);
  return found;
}

Result<bool> RedisStorage::advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                            int64_t expected_next_run, const std::optional<std::string>& ns) const {
  static const redis_backend::Script kScript{kAdvance};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string keys[] = {redis_backend::periodic_key(prefix(), ns, name), due_key(*this)};
  for (int round = 0; round < kAdvanceRounds; ++round) {
    auto r = conn->command({"GET", keys[0]});
    ORVANE_TRY(r);
    auto text = r->as_text();
    if (!text) return false;
    auto entry = redis_backend::read_periodic_document(*text);
    if (!entry) return fail(redis_backend::malformed_periodic(entry.error()));
    // Another scheduler fired this occurrence, or the task was declared anew.
    if (entry->next_run != expected_next_run) return false;
    entry->last_run = last_run;
    entry->next_run = next_run;
    const std::string args[] = {std::string(*text), redis_backend::periodic_document(*entry), std::to_string(next_run),
                                entry->enabled ? "1" : "0"};
    auto ran = conn->eval(kScript, keys, args);
    ORVANE_TRY(ran);
    if (ran->as_text() == std::optional<std::string_view>("ok")) return true;
  }
  return fail(
      CoreError::redis(fmt::format("advance_periodic: the data kept changing during {} attempts", kAdvanceRounds)));
}

Result<bool> RedisStorage::delete_periodic(std::string_view name, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string key = redis_backend::periodic_key(prefix(), ns, name);
  Pipeline pipe;
  pipe.add({"DEL", key});
  pipe.add({"ZREM", due_key(*this), key});
  auto done = conn->run(pipe);
  ORVANE_TRY(done);
  ORVANE_TRY(redis_backend::first_error(*done));
  auto removed = redis_backend::integer_reply(done->front());
  ORVANE_TRY(removed);
  return *removed > 0;
}

Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic(const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string due = due_key(*this);
  std::vector<PeriodicEntry> out;
  std::string cursor = "0";
  do {
    auto page =
        conn->command({"SCAN", cursor, "MATCH", redis_backend::periodic_key_prefix(prefix()) + "*", "COUNT", "100"});
    ORVANE_TRY(page);
    if (page->elements.size() != 2) return fail(CoreError::redis("unexpected SCAN reply"));
    cursor = page->elements[0].text;
    auto keys = redis_backend::texts_reply(page->elements[1]);
    ORVANE_TRY(keys);
    for (const std::string& key : *keys) {
      if (key == due) continue;
      auto entry = scanned_task(*this, *conn, key);
      ORVANE_TRY(entry);
      if (*entry && ns_view((*entry)->namespace_) == ns_view(ns)) out.push_back(std::move(**entry));
    }
  } while (cursor != "0");
  return out;
}

Result<std::vector<PeriodicEntry>> RedisStorage::due_periodic_tasks(int64_t now,
                                                                    const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string due = due_key(*this);
  auto r = conn->command({"ZRANGEBYSCORE", due, "-inf", std::to_string(now)});
  ORVANE_TRY(r);
  auto members = redis_backend::texts_reply(*r);
  ORVANE_TRY(members);
  const std::string stem = redis_backend::periodic_key_prefix(prefix());
  std::vector<std::string> foreign{"ZREM", due};
  std::vector<PeriodicEntry> out;
  for (const std::string& member : *members) {
    if (!member.starts_with(stem)) {
      foreign.push_back(member);
      continue;
    }
    auto entry = scanned_task(*this, *conn, member);
    ORVANE_TRY(entry);
    if (!*entry || !(*entry)->enabled) continue;
    if (ns && (*entry)->namespace_ != ns) continue;
    // Another scheduler may have fired the task between the range read and
    // this read; listed anyway, its next occurrence would fire early, under
    // the key of that occurrence, and then again once it is due.
    if ((*entry)->next_run > now) continue;
    out.push_back(std::move(**entry));
  }
  if (foreign.size() > 2) {
    auto removed = conn->command(foreign);
    ORVANE_TRY(removed);
  }
  return out;
}

}  // namespace orvane::storage
