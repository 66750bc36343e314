// Status counts and admission counters on Redis. Where an index answers the
// question the count runs on the server (SCARD, SINTERCARD: Redis 7.0 or
// later); no index is keyed by namespace and status together, so the
// namespaced statistics load the documents and count them here.
//
// The counts of one call come from one moment: the index counts run in one
// MULTI/EXEC, which the server executes without interleaving another
// client's archive move (itself one MULTI/EXEC), so a job finishing meanwhile
// counts once, under either status. The document loads drop a live copy
// whose archived copy was read too (listing_reads.hpp).
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <array>

#include "core/storage/redis_backend/listing_reads.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {
namespace {

// The six status sets of QueueStats, in its order.
std::array<std::string, 6> status_set_keys(std::string_view prefix) {
  return {status_key(prefix, JobStatus::Pending),           status_key(prefix, JobStatus::Running),
          archived_status_key(prefix, JobStatus::Complete), archived_status_key(prefix, JobStatus::Failed),
          archived_status_key(prefix, JobStatus::Dead),     archived_status_key(prefix, JobStatus::Cancelled)};
}

// The counts of a queue: its live index against the live status sets, its
// archive index against the archived ones.
void add_queue_counts(Pipeline& pipe, std::string_view prefix, std::string_view queue) {
  const std::string live = jobs_by_queue_key(prefix, queue);
  const std::string archived = archived_by_queue_key(prefix, queue);
  const auto sets = status_set_keys(prefix);
  for (size_t i = 0; i < sets.size(); ++i) pipe.add({"SINTERCARD", "2", i < 2 ? live : archived, sets[i]});
}

Result<int64_t> count_reply(const Reply& r) {
  if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  auto n = r.kind == Reply::Kind::Integer ? std::optional<int64_t>(r.integer) : std::nullopt;
  if (!n) return std::unexpected(CoreError::redis("unexpected reply to a count"));
  return *n;
}

Result<int64_t> single_count(Connection& conn, std::initializer_list<std::string_view> words) {
  auto r = conn.command(words);
  ORVANE_TRY(r);
  return count_reply(*r);
}

// Runs groups of six counts in one transaction; one QueueStats per group.
Result<std::vector<QueueStats>> counted(Connection& conn, const Pipeline& pipe) {
  auto replies = conn.run_transaction(pipe);
  ORVANE_TRY(replies);
  if (!*replies || (*replies)->size() != pipe.size()) {
    return std::unexpected(CoreError::redis("the status counts' transaction returned no replies"));
  }
  std::vector<QueueStats> out(pipe.size() / 6);
  for (size_t i = 0; i < pipe.size(); ++i) {
    auto n = count_reply((**replies)[i]);
    ORVANE_TRY(n);
    out[i / 6].set(static_cast<int64_t>(i % 6), *n);
  }
  return out;
}

Result<QueueStats> queue_stats_from_indices(Connection& conn, std::string_view prefix, std::string_view queue) {
  Pipeline pipe;
  add_queue_counts(pipe, prefix, queue);
  auto stats = counted(conn, pipe);
  ORVANE_TRY(stats);
  return stats->front();
}

// Every live and archived job of the namespace, as listing copies.
Result<std::vector<Job>> load_namespace_jobs(Connection& conn, const RedisStorage& store, const std::string& ns) {
  auto all = load_listing_candidates(conn, store, std::nullopt);
  ORVANE_TRY(all);
  std::erase_if(*all, [&](const Job& j) { return !(j.namespace_ && *j.namespace_ == ns); });
  return all;
}

void count_status(QueueStats& stats, const Job& j) {
  QueueStats one;
  one.set(job_status_number(j.status), 1);
  stats.pending += one.pending;
  stats.running += one.running;
  stats.completed += one.completed;
  stats.failed += one.failed;
  stats.dead += one.dead;
  stats.cancelled += one.cancelled;
}

// A SCAN MATCH pattern that takes the prefix literally.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The queue names that have a live or an archived index, sorted, each once.
Result<std::vector<std::string>> indexed_queues(Connection& conn, std::string_view prefix) {
  std::vector<std::string> names;
  for (const std::string& strip : {jobs_by_queue_prefix(prefix), archived_by_queue_prefix(prefix)}) {
    const std::string pattern = glob_escaped(strip) + "*";
    std::string cursor = "0";
    do {
      auto page = conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
      ORVANE_TRY(page);
      if (page->kind != Reply::Kind::Array || page->elements.size() != 2 || !page->elements[0].as_text()) {
        return std::unexpected(CoreError::redis("unexpected SCAN reply"));
      }
      cursor = std::string(*page->elements[0].as_text());
      for (const Reply& k : page->elements[1].elements) {
        auto text = k.as_text();
        if (text && text->starts_with(strip)) names.emplace_back(text->substr(strip.size()));
      }
    } while (cursor != "0");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace
}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

namespace rb = redis_backend;

Result<QueueStats> RedisStorage::stats(const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  if (ns) {
    auto jobs = rb::load_namespace_jobs(*conn, *this, *ns);
    ORVANE_TRY(jobs);
    QueueStats out;
    for (const Job& j : *jobs) rb::count_status(out, j);
    return out;
  }
  rb::Pipeline pipe;
  for (const std::string& set : rb::status_set_keys(prefix())) pipe.add({"SCARD", set});
  auto stats = rb::counted(*conn, pipe);
  ORVANE_TRY(stats);
  return stats->front();
}

Result<QueueStats> RedisStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  if (!ns) return rb::queue_stats_from_indices(*conn, prefix(), queue);
  auto jobs = rb::load_namespace_jobs(*conn, *this, *ns);
  ORVANE_TRY(jobs);
  QueueStats out;
  for (const Job& j : *jobs)
    if (j.queue == queue) rb::count_status(out, j);
  return out;
}

Result<QueueStatsMap> RedisStorage::stats_all_queues(const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  QueueStatsMap out;
  if (ns) {
    auto jobs = rb::load_namespace_jobs(*conn, *this, *ns);
    ORVANE_TRY(jobs);
    for (const Job& j : *jobs) rb::count_status(out[j.queue], j);
    return out;
  }
  auto names = rb::indexed_queues(*conn, prefix());
  ORVANE_TRY(names);
  if (names->empty()) return out;
  // Every queue in one transaction: the totals add up to the jobs that exist.
  rb::Pipeline pipe;
  for (const std::string& name : *names) rb::add_queue_counts(pipe, prefix(), name);
  auto stats = rb::counted(*conn, pipe);
  ORVANE_TRY(stats);
  for (size_t i = 0; i < names->size(); ++i) out.emplace((*names)[i], (*stats)[i]);
  return out;
}

Result<int64_t> RedisStorage::count_running_by_task(std::string_view task_name,
                                                    const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string by_task = rb::jobs_by_task_key(prefix(), task_name);
  const std::string running = rb::status_key(prefix(), JobStatus::Running);
  if (!ns) return rb::single_count(*conn, {"SINTERCARD", "2", by_task, running});
  auto ids = rb::member_texts(conn->command({"SINTER", by_task, running}));
  ORVANE_TRY(ids);
  auto jobs = rb::load_jobs_for_listing(*conn, *this, *ids);
  ORVANE_TRY(jobs);
  return static_cast<int64_t>(
      std::count_if(jobs->begin(), jobs->end(), [&](const Job& j) { return j.namespace_ && *j.namespace_ == *ns; }));
}

Result<int64_t> RedisStorage::count_pending_by_queue(std::string_view queue,
                                                     const std::optional<std::string>& ns) const {
  ORVANE_TRY(rb::refuse_nul({queue, ns}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string by_queue = rb::jobs_by_queue_key(prefix(), queue);
  const std::string pending = rb::status_key(prefix(), JobStatus::Pending);
  // The queue set holds every namespace's jobs of that name: a namespace
  // counts only its own.
  if (ns) return rb::single_count(*conn, {"SINTERCARD", "3", by_queue, pending, rb::by_ns_key(prefix(), ns)});
  return rb::single_count(*conn, {"SINTERCARD", "2", by_queue, pending});
}

}  // namespace orvane::storage
