// The dashboard audit trail on Redis: one document `audit:rec:<id>` per
// record, written once, and sorted-set indexes scored by the record's time:
// `audit:all:<ns>`, `audit:token:<ns>:<token_id>`, `audit:target:<ns>:<kind>:
// <target>` (records naming a target) and `audit:read:<ns>` (read accesses).
// The namespace enters each key as its segment and so does the target kind,
// so no namespace or kind can pose as another and two namespaces never share
// a key. Nothing expires: records leave only through purge_audit.
//
// Thread-safety: as RedisStorage; the recorder's one writer thread calls both.
#include <algorithm>

#include "core/log/log.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using namespace redis_backend;

namespace {

constexpr std::string_view kAuditLogTarget = "orvane_core::storage::redis_backend::audit";
constexpr int64_t kPurgeBatch = 500;

// KEYS: per record, its document key and then its index keys. ARGV: per
// record, the number of its keys, the document, its time and its id. The
// whole batch is one script run, so it is stored whole; a record whose
// document exists already is skipped with its index entries.
const Script kAuditInsert{R"lua(
local k = 1
local stored = 0
for a = 1, #ARGV, 4 do
  local n = tonumber(ARGV[a])
  if redis.call('SET', KEYS[k], ARGV[a + 1], 'NX') then
    for i = k + 1, k + n - 1 do redis.call('ZADD', KEYS[i], ARGV[a + 2], ARGV[a + 3]) end
    stored = stored + 1
  end
  k = k + n
end
return stored
)lua"};

std::string rec_key(const RedisStorage& store, std::string_view id) { return audit_record_key(store.prefix(), id); }
std::string all_key(const RedisStorage& store, std::string_view ns) { return audit_all_key(store.prefix(), ns); }
std::string read_key(const RedisStorage& store, std::string_view ns) { return audit_read_key(store.prefix(), ns); }
std::string token_key(const RedisStorage& store, std::string_view ns, std::string_view token) {
  return audit_token_key(store.prefix(), ns, token);
}
std::string target_key(const RedisStorage& store, std::string_view ns, std::string_view kind, std::string_view target) {
  return audit_target_key(store.prefix(), ns, kind, target);
}

}  // namespace

Status RedisStorage::append_audit(const std::vector<AuditRecord>& records) const {
  if (records.empty()) return {};
  std::vector<std::string> keys;
  std::vector<std::string> args;
  for (const AuditRecord& r : records) {
    const size_t first = keys.size();
    keys.push_back(rec_key(*this, r.id));
    keys.push_back(all_key(*this, r.namespace_));
    keys.push_back(token_key(*this, r.namespace_, r.token_id));
    if (r.target_kind && r.target) keys.push_back(target_key(*this, r.namespace_, *r.target_kind, *r.target));
    if (r.access == "read") keys.push_back(read_key(*this, r.namespace_));
    args.push_back(std::to_string(keys.size() - first));
    args.push_back(r.to_json());
    args.push_back(std::to_string(r.at_ms));
    args.push_back(r.id);
  }
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->eval(kAuditInsert, keys, args);
  ORVANE_TRY(reply);
  ORVANE_TRY(integer_reply(*reply));
  return {};
}

Result<uint64_t> RedisStorage::purge_audit(std::string_view ns, int64_t cutoff,
                                           std::optional<std::string_view> access) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // Read records have an index of their own; any other access is judged
  // record by record on the namespace's whole index.
  const bool by_read_index = access && *access == "read";
  const std::string index = by_read_index ? read_key(*this, ns) : all_key(*this, ns);
  const std::string max = "(" + std::to_string(cutoff);
  uint64_t removed = 0;
  int64_t skipped = 0;  // kept entries below the cutoff: the next batch starts after them
  for (;;) {
    auto ids_reply = conn->command(
        {"ZRANGEBYSCORE", index, "-inf", max, "LIMIT", std::to_string(skipped), std::to_string(kPurgeBatch)});
    ORVANE_TRY(ids_reply);
    auto ids = texts_reply(*ids_reply);
    ORVANE_TRY(ids);
    if (ids->empty()) break;
    Pipeline gets;
    for (const std::string& id : *ids) gets.add({"GET", rec_key(*this, id)});
    auto docs = conn->run(gets);
    ORVANE_TRY(docs);
    Pipeline dels;
    for (size_t i = 0; i < ids->size(); ++i) {
      const std::string& id = (*ids)[i];
      auto text = text_reply((*docs)[i]);
      ORVANE_TRY(text);
      if (*text) {
        auto record = AuditRecord::from_json(**text);
        if (!record) {
          ORVANE_LOG_WARN(kAuditLogTarget, "audit purge: unreadable record {}: {}", id, record.error().text());
        } else {
          if (access && record->access != *access) {
            ++skipped;
            continue;
          }
          dels.add({"ZREM", token_key(*this, ns, record->token_id), id});
          if (record->target_kind && record->target)
            dels.add({"ZREM", target_key(*this, ns, *record->target_kind, *record->target), id});
        }
      }
      dels.add({"DEL", rec_key(*this, id)});
      dels.add({"ZREM", all_key(*this, ns), id});
      dels.add({"ZREM", read_key(*this, ns), id});
      ++removed;
    }
    if (!dels.empty()) {
      auto done = conn->run(dels);
      ORVANE_TRY(done);
      ORVANE_TRY(first_error(*done));
    }
    if (static_cast<int64_t>(ids->size()) < kPurgeBatch) break;
  }
  return removed;
}

}  // namespace orvane::storage
