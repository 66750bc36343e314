// The documents this handle's claims wrote, kept until their jobs complete.
// A claim knows the exact text it stored for each job it took (the Running
// document and the execution claim); the completion of the same attempt
// can then have the server compare the stored text with it instead of
// reading the document's fields in Lua, and send the completed document
// built here (completion.cpp). The server's one thread spends most of a
// completion reading and patching the document as text; a comparison of two
// equal strings costs it next to nothing.
//
// What is kept is only ever a hint: the completion's script writes nothing
// unless the stored document and claim are still exactly the kept texts, so
// an entry that went stale (the job was rewritten, requeued, fenced out or
// taken by another worker) sends its batch down the general path instead.
//
//   claim script --add--> kept --take (the completion)--> gone
//   kept --a newer claim of the same job--> replaced
//   kept --past kMostKept entries or kMostBytes, oldest first--> gone
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime/mutex.hpp"

namespace orvane::storage::redis_backend {

struct ClaimedDoc {
  std::string text;   // the Running document as the claim stored it
  std::string claim;  // the exec_claim value it stored
  std::string owner;
  int64_t epoch = 0;
  int32_t attempt = 0;  // the document's retry_count
  std::optional<std::string> namespace_;
  std::string queue;
  std::string task_name;
  // No unique key, debounce window, result TTL or notes: nothing the
  // completion writes beyond the moves every job makes.
  bool plain = false;
};

class ClaimedDocs {
 public:
  // A job's documents are kept only up to this size: the completion sends
  // the claimed text and the completed one, which for a large payload costs
  // more than reading the fields does.
  static constexpr size_t kMostDocBytes = 8 * 1024;
  static constexpr size_t kMostKept = 4096;
  static constexpr size_t kMostBytes = 8 * 1024 * 1024;

  void add(std::string id, ClaimedDoc doc);
  // Takes the entry of `id` out; none when it is not kept.
  std::optional<ClaimedDoc> take(std::string_view id);

 private:
  struct Kept {
    ClaimedDoc doc;
    uint64_t seq = 0;
  };
  void trim() REQUIRES(mutex_);

  runtime::Mutex mutex_;
  std::unordered_map<std::string, Kept> kept_ GUARDED_BY(mutex_);
  // (id, seq) oldest first; also names entries taken or replaced since,
  // which trim() drops once they outnumber the kept ones.
  std::deque<std::pair<std::string, uint64_t>> order_ GUARDED_BY(mutex_);
  uint64_t next_seq_ GUARDED_BY(mutex_) = 0;
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvane::storage::redis_backend
