// The periodic task document; see periodic_doc.hpp.
#include "core/storage/redis_backend/periodic_doc.hpp"

namespace orvane::storage::redis_backend {
namespace {

// The position of a name here is the index read_periodic_document passes for it: 5 is queue, 8 is
// next_run. Moving or inserting a name means renumbering those calls too.
constexpr std::string_view kPeriodicFields[] = {"name",    "task_name", "cron_expr", "args",     "kwargs",   "queue",
                                                "enabled", "last_run",  "next_run",  "timezone", "namespace"};

}  // namespace

// Callers that write this text also set the due index score from the same next_run, so the two
// must be stored together.
std::string periodic_document(const PeriodicEntry& e) {
  std::string out;
  // A starting capacity only; a longer document grows the string.
  out.reserve(128);
  json::Writer(out)
      .begin_object()
      .field("name", e.name)
      .field("task_name", e.task_name)
      .field("cron_expr", e.cron_expr)
      .field("args", e.args)
      .field("kwargs", e.kwargs)
      .field("queue", e.queue)
      .field("enabled", e.enabled)
      .field("last_run", e.last_run)
      .field("next_run", e.next_run)
      .field("timezone", e.timezone)
      .field("namespace", e.namespace_)
      .end_object();
  return out;
}

// Fills a local entry field by field and hands it out only once finish() reports no error, so a
// partly read entry never reaches a caller.
json::Expected<PeriodicEntry> read_periodic_document(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  PeriodicEntry e;
  json::Fields f(doc->root(), "struct PeriodicEntry", kPeriodicFields);
  f.req(0, e.name).req(1, e.task_name).req(2, e.cron_expr).opt(3, e.args).opt(4, e.kwargs);
  f.req(5, e.queue).req(6, e.enabled).opt(7, e.last_run).req(8, e.next_run).opt(9, e.timezone);
  // The namespace alone has a fallback value, nullopt.
  f.dflt(10, e.namespace_, std::nullopt);
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return e;
}

// Used by read_task and advance_periodic; scanned_task wraps the same reading error as
// CoreError::json instead.
CoreError malformed_periodic(const json::Error& error) {
  return CoreError::redis("malformed periodic task document - Parse: " + error.text());
}

}  // namespace orvane::storage::redis_backend
