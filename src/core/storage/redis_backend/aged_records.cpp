/*
 * Walks a time index page by page and deletes or counts the records that match a namespace. Both
 * walks read through read_batch, which pairs each id with its decoded document, and both decide
 * through ours, so they apply one rule. They page differently because deleting shifts the index
 * under the walk and counting does not.
 */
#include "core/storage/redis_backend/aged_records.hpp"

#include <vector>

#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/pipeline.hpp"

namespace orvane::storage::redis_backend {

namespace {

constexpr int64_t kBatch = 500;

struct Batch {
  std::vector<std::string> ids;
  std::vector<std::optional<AgedRecord>> records;  // by position in `ids`
};

// The members from `offset` on, with what their documents read as.
Result<Batch> read_batch(Connection& conn, const AgedRecords& records, const std::string& below, int64_t offset) {
  auto r = conn.command(
      {"ZRANGEBYSCORE", records.time_index, "-inf", below, "LIMIT", std::to_string(offset), std::to_string(kBatch)});
  ORVANE_TRY(r);
  auto ids = texts_reply(*r);
  ORVANE_TRY(ids);
  Batch batch{std::move(*ids), {}};
  if (batch.ids.empty()) return batch;
  std::vector<std::string> words{"MGET"};
  for (const std::string& id : batch.ids) words.push_back(records.document_key(id));
  auto docs = conn.command(words);
  ORVANE_TRY(docs);
  // Documents are matched to ids by position, so a reply of another length could pair an id with
  // the wrong record.
  if (docs->elements.size() != batch.ids.size()) return fail(CoreError::redis("unexpected MGET reply"));
  batch.records.reserve(batch.ids.size());
  for (const Reply& doc : docs->elements) {
    auto text = doc.as_text();
    batch.records.push_back(text ? records.read(*text) : std::nullopt);
  }
  return batch;
}

bool ours(const std::optional<AgedRecord>& record, const std::optional<std::string>& ns) {
  return record ? record->namespace_ == ns : !ns;
}

}  // namespace

Result<uint64_t> purge_aged_records(Connection& conn, const AgedRecords& records, int64_t cutoff,
                                    const std::optional<std::string>& ns) {
  // The "(" makes the bound exclusive: cutoff 1000 becomes "(1000", which leaves a member scored
  // exactly 1000.
  const std::string below = "(" + std::to_string(cutoff);
  uint64_t purged = 0;
  // Members this purge leaves stay at the front of the range; the offset
  // steps over them.
  int64_t kept = 0;
  for (;;) {
    auto batch = read_batch(conn, records, below, kept);
    ORVANE_TRY(batch);
    if (batch->ids.empty()) return purged;
    Pipeline pipe;
    for (size_t i = 0; i < batch->ids.size(); ++i) {
      const std::string& id = batch->ids[i];
      const std::optional<AgedRecord>& record = batch->records[i];
      if (!ours(record, ns)) {
        // If 200 of 500 members are kept and 300 deleted, the next read at offset 200 starts at
        // the first unseen one.
        ++kept;
        continue;
      }
      // The owner index is named only inside the document, so this step needs a record that was
      // read.
      if (record) pipe.add({"ZREM", record->owner_index, id});
      pipe.add({"DEL", records.document_key(id)});
      pipe.add({"ZREM", records.time_index, id});
      ++purged;
    }
    if (!pipe.empty()) {
      auto done = conn.run(pipe);
      ORVANE_TRY(done);
      ORVANE_TRY(first_error(*done));
    }
    // A short page ends the range; after exactly 500 members one more read comes back empty and
    // returns above.
    if (static_cast<int64_t>(batch->ids.size()) < kBatch) return purged;
  }
}

Result<uint64_t> count_aged_records(Connection& conn, const AgedRecords& records, int64_t cutoff,
                                    const std::optional<std::string>& ns) {
  const std::string below = "(" + std::to_string(cutoff);
  uint64_t due = 0;
  // Nothing is removed, so the offset moves by whole pages: 1200 members are read at 0, 500 and
  // 1000.
  for (int64_t offset = 0;; offset += kBatch) {
    auto batch = read_batch(conn, records, below, offset);
    ORVANE_TRY(batch);
    for (const auto& record : batch->records) due += ours(record, ns) ? 1 : 0;
    if (static_cast<int64_t>(batch->ids.size()) < kBatch) return due;
  }
}

}  // namespace orvane::storage::redis_backend
