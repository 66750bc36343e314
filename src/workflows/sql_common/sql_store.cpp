// The SQL workflow stores' operations. Each runs the steps: the guard where
// the operation has one (its own session, given back), one session for the
// statement, the binds in placeholder order, the rows into records.
// Thread-safety: see sql_store.hpp.
#include "workflows/sql_common/sql_store.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "core/quota/quota_gate.hpp"
#include "workflows/errors.hpp"
#include "workflows/migrations/workflow_migrations.hpp"
#include "workflows/sql_common/placeholders.hpp"
#include "workflows/sql_common/rows.hpp"
#include "workflows/sql_common/statements.hpp"

namespace orvane::workflows::sql_common {
namespace {

using storage::SqlParam;
using storage::SqlRow;

// The order is the one in which read_node_row reads the columns back, from id to
// compensation_error. Both the single insert and the batch insert bind from here, so a new node
// column is added in this one place for writing.
std::vector<SqlParam> node_params(const WorkflowNode& n) {
  return {SqlParam::text(n.id),
          SqlParam::text(n.run_id),
          SqlParam::text(n.node_name),
          SqlParam::nullable_text(n.job_id),
          SqlParam::text(as_str(n.status)),
          SqlParam::nullable_text(n.result_hash),
          SqlParam::nullable_int32(n.fan_out_count),
          SqlParam::nullable_int64(n.started_at),
          SqlParam::nullable_int64(n.completed_at),
          SqlParam::nullable_text(n.error),
          SqlParam::nullable_text(n.compensation_job_id),
          SqlParam::nullable_int64(n.compensation_started_at),
          SqlParam::nullable_int64(n.compensation_completed_at),
          SqlParam::nullable_text(n.compensation_error)};
}

}  // namespace

// The dialect has to be the one the storage's sessions speak: text() and fan_out_progress go by
// this field, while insert_nodes_tx and set_workflow_node_jobs ask the session itself.
SqlWorkflowStore::SqlWorkflowStore(storage::Storage storage, OptText scope, storage::SqlDialect dialect)
    : storage_(std::move(storage)), scope_(std::move(scope)), dialect_(dialect) {}

// The caller owns the session through the pointer and gives it back when that goes out of scope.
// Steps that must share a transaction or a lock therefore have to keep one session and not call
// execute() or query() in turn.
Result<std::unique_ptr<storage::SqlSession>> SqlWorkflowStore::session() const { return storage_.sql_session(); }

// For PostgreSQL "a = ? AND b = ?" becomes "a = $1 AND b = $2". A repeated "?" gets a new number,
// so a value used twice must be bound twice, on both databases; that is why scope_param() appears
// in pairs below.
std::string SqlWorkflowStore::text(const std::string& sql) const {
  return dialect_ == storage::SqlDialect::Postgres ? number_placeholders(sql) : sql;
}

// Returns the number of rows changed, which the callers read as found, won or refused. No
// transaction is opened here, so this suits a single statement.
Result<int64_t> SqlWorkflowStore::execute(const std::string& sql, std::span<const SqlParam> params) const {
  auto s = session();
  ORVANE_TRY(s);
  return (*s)->execute(text(sql), params);
}

// The rows come back as a complete vector, so they remain usable after the session is given back
// on return.
Result<std::vector<SqlRow>> SqlWorkflowStore::query(const std::string& sql, std::span<const SqlParam> params) const {
  auto s = session();
  ORVANE_TRY(s);
  return (*s)->query(text(sql), params);
}

// One unreadable row fails the whole list; no shortened list is returned that a caller could take
// for complete.
Result<std::vector<WorkflowRun>> SqlWorkflowStore::runs(const std::string& sql,
                                                        std::span<const SqlParam> params) const {
  auto rows = query(sql, params);
  ORVANE_TRY(rows);
  std::vector<WorkflowRun> out;
  out.reserve(rows->size());
  for (const SqlRow& r : *rows) {
    auto row = read_run_row(r);
    ORVANE_TRY(row);
    out.push_back(run_from_row(std::move(*row)));
  }
  return out;
}

// Works as runs() does for node rows, with the same rule that a single unreadable row ends the
// read.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::nodes(const std::string& sql,
                                                          std::span<const SqlParam> params) const {
  auto rows = query(sql, params);
  ORVANE_TRY(rows);
  std::vector<WorkflowNode> out;
  out.reserve(rows->size());
  for (const SqlRow& r : *rows) {
    auto row = read_node_row(r);
    ORVANE_TRY(row);
    out.push_back(node_from_row(std::move(*row)));
  }
  return out;
}

// No row is an empty optional and not an error. A bad column and bad metadata fail at separate
// steps, the first as a Database error and the second as a Serialization error.
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::definition(const std::string& sql,
                                                                       std::span<const SqlParam> params) const {
  auto rows = query(sql, params);
  ORVANE_TRY(rows);
  if (rows->empty()) return std::optional<WorkflowDefinition>();
  auto row = read_definition_row(rows->front());
  ORVANE_TRY(row);
  auto def = decode_step_metadata(std::move(*row));
  ORVANE_TRY(def);
  return std::optional<WorkflowDefinition>(std::move(*def));
}

Result<std::vector<std::string>> SqlWorkflowStore::migrate() const {
  auto s = session();
  ORVANE_TRY(s);
  return (*s)->run_migrations(migrations::kWorkflowLedger, migrations::workflow_migrations());
}

Status SqlWorkflowStore::insert_nodes_tx(storage::SqlSession& session, std::span<const WorkflowNode> nodes) {
  // Inside a caller's transaction the batch is a savepoint, so that its
  // failure undoes the batch and leaves the caller's transaction usable.
  const bool nested = session.in_transaction();
  // A savepoint or a transaction, chosen once: the value of nested also picks the matching
  // rollback and the matching end, so the three must stay paired.
  ORVANE_TRY(nested ? session.savepoint_open() : session.begin());
  // The method is lent a session, so it asks that session for the dialect. The text is numbered
  // once before the loop, as the same statement serves the whole batch.
  const std::string sql =
      session.dialect() == storage::SqlDialect::Postgres ? number_placeholders(insert_node_sql()) : insert_node_sql();
  for (const WorkflowNode& node : nodes) {
    const auto params = node_params(node);
    if (auto n = session.execute(sql, params); !n) {
      // When the undo itself fails, its error is returned in place of the insert's, because the
      // batch may then not have been undone.
      if (auto r = nested ? session.savepoint_rollback() : session.rollback(); !r) return r;
      return fail(std::move(n.error()));
    }
  }
  // Releasing the savepoint leaves the rows inside the caller's transaction, so they last only if
  // the caller commits. Without an outer transaction they are committed here.
  return nested ? session.savepoint_release() : session.commit();
}

// The guard for node operations, whose binds carry no scope of their own. A store without a scope
// answers false without a query, so false does not prove that the run exists.
Result<bool> SqlWorkflowStore::run_outside_scope(std::string_view run_id) const {
  if (!scope_) return false;
  const SqlParam params[] = {SqlParam::text(run_id), SqlParam::text(*scope_)};
  auto rows = query(run_outside_scope_sql(), params);
  ORVANE_TRY(rows);
  // A missing row or cell counts as outside, so an unexpected answer denies access to the run
  // instead of granting it.
  if (rows->empty() || rows->front().empty()) return true;
  const storage::SqlCell& n = rows->front().front();
  // The first cell must be a nonzero integer for the run to be inside: 1 gives false, while 0 or a
  // NULL gives true.
  return n.kind != storage::SqlCell::Kind::Integer || n.integer == 0;
}

// ---- Definitions ------------------------------------------------------------

Status SqlWorkflowStore::insert_workflow_definition(const WorkflowDefinition& d) const {
  // Encoded before a session is opened, so metadata that cannot be written costs no database work
  // and leaves nothing behind.
  auto metadata = StepMetadata::serialize_map(d.step_metadata);
  if (!metadata) return fail(CoreError::serialization("failed to serialize step_metadata: " + metadata.error()));
  const SqlParam params[] = {SqlParam::text(d.id),       SqlParam::text(d.name),
                             SqlParam::int32(d.version), SqlParam::bytes(std::span<const uint8_t>(d.dag_data)),
                             SqlParam::text(*metadata),  SqlParam::int64(d.created_at)};
  ORVANE_TRY(execute(insert_definition_sql(), params));
  return {};
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_workflow_definition(std::string_view id) const {
  const SqlParam params[] = {SqlParam::text(id)};
  return definition(definition_by_id_sql(), params);
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  // A given version is looked up exactly; if it is not stored the answer is none, with no second
  // try for the latest.
  if (version) {
    const SqlParam params[] = {SqlParam::text(name), SqlParam::int32(*version)};
    return definition(definition_by_name_version_sql(), params);
  }
  const SqlParam params[] = {SqlParam::text(name)};
  return definition(latest_definition_by_name_sql(), params);
}

// ---- Runs -------------------------------------------------------------------

Status SqlWorkflowStore::insert_workflow_run(const WorkflowRun& run) const {
  // A child run may not be hung under a parent outside the store's scope, and such a parent is
  // reported as not found. The new run itself is bound with this store's scope below, not with one
  // from the record.
  if (run.parent_run_id) {
    auto outside = run_outside_scope(*run.parent_run_id);
    ORVANE_TRY(outside);
    if (*outside) return fail(parent_run_not_found(*run.parent_run_id));
  }
  // A run id already in use is refused by the primary key (CoreError::Database).
  const SqlParam params[] = {SqlParam::text(run.id),
                             SqlParam::text(run.definition_id),
                             SqlParam::nullable_text(run.params),
                             SqlParam::text(as_str(run.state)),
                             SqlParam::nullable_int64(run.started_at),
                             SqlParam::nullable_int64(run.completed_at),
                             SqlParam::nullable_text(run.error),
                             SqlParam::nullable_text(run.parent_run_id),
                             SqlParam::nullable_text(run.parent_node_name),
                             SqlParam::int64(run.created_at),
                             scope_param(),
                             SqlParam::nullable_text(run.traceparent),
                             SqlParam::nullable_text(run.tracestate)};
  ORVANE_TRY(execute(insert_run_sql(), params));
  return {};
}

// The scope is bound within the statement itself, so this read needs no separate guard query,
// unlike the node reads further down.
Result<std::optional<WorkflowRun>> SqlWorkflowStore::get_workflow_run(std::string_view id) const {
  const SqlParam params[] = {SqlParam::text(id), scope_param(), scope_param()};
  auto found = runs(run_by_id_sql(), params);
  ORVANE_TRY(found);
  if (found->empty()) return std::optional<WorkflowRun>();
  return std::optional<WorkflowRun>(std::move(found->front()));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_workflow_runs(const OptText& definition_name,
                                                                      std::optional<WorkflowRunState> state,
                                                                      int64_t limit, int64_t offset) const {
  // The binds are built to match the text: the filters pushed here must be the ones flagged to
  // list_runs_sql, in the same order. With a name and no state there are five: name, scope twice,
  // limit, offset; with both filters there are six.
  std::vector<SqlParam> params;
  if (definition_name) params.push_back(SqlParam::text(*definition_name));
  if (state) params.push_back(SqlParam::text(as_str(*state)));
  params.push_back(scope_param());
  params.push_back(scope_param());
  params.push_back(SqlParam::int64(limit));
  params.push_back(SqlParam::int64(offset));
  return runs(list_runs_sql({definition_name.has_value(), state.has_value()}), params);
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_workflow_runs_after(
    const OptText& definition_name, std::optional<WorkflowRunState> state, int64_t limit,
    const std::optional<RunCursor>& cursor) const {
  // Without a cursor the page starts above every run: the largest time and
  // the empty id (a run stamped with the largest time itself never shows).
  const RunCursor at = cursor.value_or(RunCursor{std::numeric_limits<int64_t>::max(), ""});
  std::vector<SqlParam> params;
  if (definition_name) params.push_back(SqlParam::text(*definition_name));
  if (state) params.push_back(SqlParam::text(as_str(*state)));
  params.push_back(scope_param());
  params.push_back(scope_param());
  // The time is bound twice and the id once, as a comparison by time with the id breaking ties
  // needs them. A cursor at time 100 with id "b" binds 100, 100, "b", so runs stamped with the
  // same time can be split between two pages.
  params.push_back(SqlParam::int64(at.created_at));
  params.push_back(SqlParam::int64(at.created_at));
  params.push_back(SqlParam::text(at.id));
  params.push_back(SqlParam::int64(limit));
  return runs(list_runs_after_sql({definition_name.has_value(), state.has_value()}), params);
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::get_child_workflow_runs(std::string_view parent_run_id) const {
  const SqlParam params[] = {SqlParam::text(parent_run_id), scope_param(), scope_param()};
  return runs(child_runs_sql(), params);
}

// The statement is chosen by the target state, while the binds stay the same six. False means that
// no row was changed; that is an answer and not an error, so the caller has to look at it.
Result<bool> SqlWorkflowStore::set_workflow_run_state(std::string_view run_id, WorkflowRunState state,
                                                      const OptText& error, std::optional<int64_t> completed_at) const {
  const SqlParam params[] = {SqlParam::text(as_str(state)),
                             SqlParam::nullable_text(error),
                             SqlParam::nullable_int64(completed_at),
                             SqlParam::text(run_id),
                             scope_param(),
                             scope_param()};
  auto changed = execute(set_run_state_sql(state), params);
  ORVANE_TRY(changed);
  return *changed != 0;
}

// The changed count is dropped here, so success says that the statement ran and not that a run was
// stamped.
Status SqlWorkflowStore::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at) const {
  const SqlParam params[] = {SqlParam::int64(completed_at), SqlParam::text(run_id), scope_param(), scope_param()};
  ORVANE_TRY(execute(set_run_completed_at_sql(), params));
  return {};
}

// ---- Nodes ------------------------------------------------------------------

Status SqlWorkflowStore::insert_workflow_node(const WorkflowNode& node) const {
  // A node is scoped through its run, so the run is tested first. An outside run is reported as
  // not found, which does not reveal that it exists.
  auto outside = run_outside_scope(node.run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(WorkflowError::run_not_found(node.run_id).into_core());
  ORVANE_TRY(execute(insert_node_sql(), node_params(node)));
  return {};
}

Status SqlWorkflowStore::insert_workflow_nodes(const std::vector<WorkflowNode>& list) const {
  // The set holds views into the list's run ids, which stay valid because the list is not changed
  // while the set lives.
  std::unordered_set<std::string_view> checked;
  for (const WorkflowNode& node : list) {
    // Each distinct run is tested once: ten nodes of one run cost one guard query, not ten.
    if (!checked.insert(node.run_id).second) continue;
    auto outside = run_outside_scope(node.run_id);
    ORVANE_TRY(outside);
    if (*outside) return fail(WorkflowError::run_not_found(node.run_id).into_core());
  }
  // Opened after the guards have passed for the whole list, so an outside run among the last nodes
  // still prevents the first from being written.
  auto s = session();
  ORVANE_TRY(s);
  return insert_nodes_tx(**s, list);
}

// A node of an outside run and a node that does not exist both answer none, so the caller cannot
// tell them apart.
Result<std::optional<WorkflowNode>> SqlWorkflowStore::get_workflow_node(std::string_view run_id,
                                                                        std::string_view node_name) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::optional<WorkflowNode>();
  const SqlParam params[] = {SqlParam::text(run_id), SqlParam::text(node_name)};
  auto found = nodes(node_by_name_sql(), params);
  ORVANE_TRY(found);
  if (found->empty()) return std::optional<WorkflowNode>();
  return std::optional<WorkflowNode>(std::move(found->front()));
}

// An outside run gives an empty list and not an error, the same as a run without nodes.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::get_workflow_nodes(std::string_view run_id) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::vector<WorkflowNode>();
  const SqlParam params[] = {SqlParam::text(run_id)};
  return nodes(nodes_of_run_sql(), params);
}

Result<std::vector<WorkflowNode>> SqlWorkflowStore::get_workflow_nodes_by_prefix(std::string_view run_id,
                                                                                 std::string_view prefix) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::vector<WorkflowNode>();
  // The prefix fills two placeholders of the statement and is therefore bound twice, after the run
  // id.
  const SqlParam params[] = {SqlParam::text(run_id), SqlParam::text(prefix), SqlParam::text(prefix)};
  return nodes(nodes_by_prefix_sql(), params);
}

// ---- Node updates -----------------------------------------------------------

Status SqlWorkflowStore::update_node(std::string_view run_id, std::string_view node_name, const std::string& sql,
                                     std::vector<SqlParam> own) const {
  // The shared path of the updates that must find their node. An outside run passes 0 to
  // ensure_node_found and so gets the same error as a node that is not there.
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return ensure_node_found(0, run_id, node_name);
  // The operation's own values come first and the key last, so a statement used here must place
  // its run id and node name after its other placeholders. Completing a node binds completed_at,
  // result_hash, run_id, node_name.
  own.push_back(SqlParam::text(run_id));
  own.push_back(SqlParam::text(node_name));
  auto changed = execute(sql, own);
  ORVANE_TRY(changed);
  // No changed row is taken to mean no such node. A statement that also tests the node's status
  // does not belong on this path, since a refused change would be reported as a missing node; such
  // operations return a bool instead.
  return ensure_node_found(*changed, run_id, node_name);
}

Status SqlWorkflowStore::set_workflow_node_job(std::string_view run_id, std::string_view node_name,
                                               std::string_view job_id) const {
  return update_node(run_id, node_name, set_node_job_sql(), {SqlParam::text(job_id)});
}

Status SqlWorkflowStore::set_workflow_node_jobs(std::string_view run_id,
                                                std::span<const std::pair<std::string, std::string>> jobs) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  // The error names the first node of the list. An empty list is no error even for an outside run:
  // it goes on to open and commit a transaction without statements.
  if (*outside && !jobs.empty()) return ensure_node_found(0, run_id, jobs.front().first);
  auto s = session();
  ORVANE_TRY(s);
  storage::SqlSession& session = **s;
  const std::string sql =
      session.dialect() == storage::SqlDialect::Postgres ? number_placeholders(set_node_job_sql()) : set_node_job_sql();
  // One transaction for the whole list, so that a failure on the third node also takes back the
  // jobs set on the first two.
  ORVANE_TRY(session.begin());
  for (const auto& [node_name, job_id] : jobs) {
    const SqlParam params[] = {SqlParam::text(job_id), SqlParam::text(run_id), SqlParam::text(node_name)};
    auto changed = session.execute(sql, params);
    // A statement that ran but matched no node is made a failure here, so it takes the same
    // rollback as a database error.
    Status st = changed ? ensure_node_found(*changed, run_id, node_name) : fail(std::move(changed.error()));
    if (!st) {
      if (auto r = session.rollback(); !r) return r;
      return st;
    }
  }
  return session.commit();
}

Status SqlWorkflowStore::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                   int64_t started_at) const {
  return update_node(run_id, node_name, set_node_running_sql(), {SqlParam::int64(started_at)});
}

Result<bool> SqlWorkflowStore::start_pending_workflow_node(std::string_view run_id, std::string_view node_name,
                                                           std::string_view job_id, int64_t started_at) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  // The job id is bound twice, once among the values before the key and once after it, so both
  // uses must get the same id.
  const SqlParam params[] = {SqlParam::int64(started_at), SqlParam::text(job_id), SqlParam::text(run_id),
                             SqlParam::text(node_name), SqlParam::text(job_id)};
  auto changed = execute(start_pending_node_sql(), params);
  ORVANE_TRY(changed);
  // False covers an outside run, a missing node and a node that the statement's conditions
  // excluded. A caller that needs the reason has to read the node.
  return *changed > 0;
}

// The test for pending and the change are one statement, so no other writer can move the node
// between them. False says that this call changed nothing.
Result<bool> SqlWorkflowStore::set_pending_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                                WorkflowNodeStatus status) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  const SqlParam params[] = {SqlParam::text(as_str(status)), SqlParam::text(run_id), SqlParam::text(node_name)};
  auto changed = execute(set_pending_node_status_sql(), params);
  ORVANE_TRY(changed);
  return *changed > 0;
}

// Answers as the pending update above does: false when the run is outside the scope or no row was
// changed, without an error.
Result<bool> SqlWorkflowStore::skip_unstarted_workflow_node(std::string_view run_id, std::string_view node_name) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  const SqlParam params[] = {SqlParam::text(run_id), SqlParam::text(node_name)};
  auto changed = execute(skip_unstarted_node_sql(), params);
  ORVANE_TRY(changed);
  return *changed > 0;
}

Result<bool> SqlWorkflowStore::decide_waiting_gate(std::string_view run_id, std::string_view node_name,
                                                   GateDecision decision, std::string_view error,
                                                   int64_t completed_at) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  const bool approve = decision == GateDecision::Approve;
  // The two statements differ in their first bind alone: approving takes the time and rejecting
  // takes the error text. The argument that the chosen decision does not need is left unused. The
  // run id is bound again after the key.
  const SqlParam params[] = {approve ? SqlParam::int64(completed_at) : SqlParam::text(error), SqlParam::text(run_id),
                             SqlParam::text(node_name), SqlParam::text(run_id)};
  auto changed = execute(approve ? approve_waiting_gate_sql() : reject_waiting_gate_sql(), params);
  ORVANE_TRY(changed);
  // When two decisions race, the loser gets false here and must read the gate to learn what was
  // decided.
  return *changed > 0;
}

Status SqlWorkflowStore::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                                int64_t completed_at, const OptText& result_hash) const {
  return update_node(run_id, node_name, complete_node_sql(),
                     {SqlParam::int64(completed_at), SqlParam::nullable_text(result_hash)});
}

Status SqlWorkflowStore::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                            std::string_view error) const {
  return update_node(run_id, node_name, fail_node_sql(), {SqlParam::text(error)});
}

Status SqlWorkflowStore::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                  WorkflowNodeStatus status) const {
  return update_node(run_id, node_name, set_node_status_sql(), {SqlParam::text(as_str(status))});
}

Status SqlWorkflowStore::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                         int32_t count) const {
  return update_node(run_id, node_name, set_node_fan_out_count_sql(), {SqlParam::int32(count)});
}

Status SqlWorkflowStore::set_workflow_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                            std::string_view job_id, int64_t started_at) const {
  return update_node(run_id, node_name, set_node_compensation_job_sql(),
                     {SqlParam::text(job_id), SqlParam::int64(started_at)});
}

Status SqlWorkflowStore::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                       int64_t completed_at) const {
  return update_node(run_id, node_name, set_node_compensated_sql(), {SqlParam::int64(completed_at)});
}

// The binds run time first and error second, the reverse of the arguments. They follow the
// statement's placeholders, so they must not be reordered to match the signature.
Status SqlWorkflowStore::set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                               std::string_view error, int64_t completed_at) const {
  return update_node(run_id, node_name, set_node_compensation_failed_sql(),
                     {SqlParam::int64(completed_at), SqlParam::text(error)});
}

Result<bool> SqlWorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                     FanOutOutcome outcome, const OptText& error,
                                                     int64_t completed_at) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  // The status test sits in the UPDATE itself, so the check and the change
  // are one atomic step: of concurrent finishers exactly one changes the row.
  Result<int64_t> changed = [&] {
    // Each outcome has its own statement and binds. Success records the time, while failure binds
    // the error text and does not pass completed_at.
    if (outcome == FanOutOutcome::Succeeded) {
      const SqlParam params[] = {SqlParam::int64(completed_at), SqlParam::text(run_id), SqlParam::text(node_name)};
      return execute(finish_fan_out_succeeded_sql(), params);
    }
    // A failure without a text gets kFanOutChildFailed, so the parent is not left failed with an
    // empty reason.
    const SqlParam params[] = {SqlParam::text(error.value_or(std::string(kFanOutChildFailed))), SqlParam::text(run_id),
                               SqlParam::text(node_name)};
    return execute(finish_fan_out_failed_sql(), params);
  }();
  ORVANE_TRY(changed);
  return *changed != 0;
}

namespace {

// The parent's count and settled number from its row; none without a count.
struct ProgressRow {
  std::optional<int32_t> count;
  // None when the stored number is NULL, which is what sends fan_out_progress to count the
  // children.
  std::optional<int32_t> settled;
};

// NULL, like a cell of another kind, reads as none and not as an error, because a NULL number is
// an expected case for the caller.
std::optional<int32_t> int_cell(const storage::SqlCell& c) {
  if (c.kind != storage::SqlCell::Kind::Integer) return std::nullopt;
  return static_cast<int32_t>(c.integer);
}

}  // namespace

// A parent stored before the settled number was kept (NULL) gets it counted
// from its children in the statement that writes it: on SQLite that one
// statement holds the write lock; on PostgreSQL the parent's row is locked
// first, and every child's trigger updates that row, so the count (a
// statement of its own, after the lock) sees a child's write, or the child's
// trigger waits for the count's commit and adds to it.
Result<std::optional<FanOutProgress>> SqlWorkflowStore::fan_out_progress(std::string_view run_id,
                                                                         std::string_view parent, bool recount) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::optional<FanOutProgress>();
  // One session serves the reads, the lock and the count. The row lock belongs to this session's
  // transaction, so the count has to run on it as well.
  auto s = session();
  ORVANE_TRY(s);
  storage::SqlSession& session = **s;
  const SqlParam key[] = {SqlParam::text(run_id), SqlParam::text(parent)};
  const auto read = [&]() -> Result<std::optional<ProgressRow>> {
    auto rows = session.query(text(fan_out_progress_sql()), key);
    ORVANE_TRY(rows);
    if (rows->empty() || rows->front().size() < 2) return std::optional<ProgressRow>();
    return std::optional<ProgressRow>(ProgressRow{int_cell(rows->front()[0]), int_cell(rows->front()[1])});
  };
  auto row = read();
  ORVANE_TRY(row);
  // A node without a count has no progress to report, and recount does not change that: the check
  // comes before the counting.
  if (!*row || !(*row)->count) return std::optional<FanOutProgress>();
  if (recount || !(*row)->settled) {
    // The bracket is part of the prefix so that names which merely begin alike stay out: parent
    // "a" gives "a[", which matches "a[0]" but not "ab[0]".
    const std::string prefix = std::string(parent) + "[";
    std::vector<SqlParam> params = {SqlParam::text(run_id)};
    // The prefix fills five placeholders, between the run id and the parent's key, for eight binds
    // in all. A change to either counting statement has to keep this number and order, or change
    // it here for both.
    for (int i = 0; i < 5; ++i) params.push_back(SqlParam::text(prefix));
    params.push_back(SqlParam::text(run_id));
    params.push_back(SqlParam::text(parent));
    const std::string& sql = recount ? recount_fan_out_sql() : count_fan_out_if_absent_sql();
    if (dialect_ == storage::SqlDialect::Postgres) {
      ORVANE_TRY(session.begin());
      auto counted = session.query(text(lock_node_sql()), key);
      // A failed lock is folded into the same result as a failed count, so that one rollback below
      // serves both. The rows of the lock query are not used.
      Result<int64_t> changed = counted ? session.execute(text(sql), params) : fail(std::move(counted.error()));
      if (!changed) {
        if (auto r = session.rollback(); !r) return fail(std::move(r.error()));
        return fail(std::move(changed.error()));
      }
      ORVANE_TRY(session.commit());
    } else {
      ORVANE_TRY(session.execute(text(sql), params));
    }
    // The statement returned how many rows it changed and not the number it counted, so the row is
    // read again. The node may have been removed by then, which gives none.
    row = read();
    ORVANE_TRY(row);
    if (!*row || !(*row)->count) return std::optional<FanOutProgress>();
  }
  // A settled number that is still absent after the count is reported as 0.
  return std::optional<FanOutProgress>(FanOutProgress{*(*row)->count, (*row)->settled.value_or(0)});
}

// The claim runs inside the job's own write transaction (the facade's tied
// enqueue): the job is written only when the claim tied the node to it.
Result<CompensationTie> SqlWorkflowStore::create_compensation_job(std::string_view run_id, std::string_view node_name,
                                                                  NewJob job, int64_t started_at) const {
  using Outcome = CompensationTie::Outcome;
  // The guard runs and gives its session back before the job's transaction begins, so an outside
  // run ends here without a job being prepared.
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core());
  // Carries the reason for a refusal out of the callback. The callback holds it, and the other
  // locals, by reference, so it must not be kept beyond this call.
  std::optional<Outcome> refusal;
  storage::JobTie tie;
  tie.sql = [&](storage::SqlSession& s, std::string_view job_id) -> Result<storage::TieAnswer> {
    using Kind = storage::TieAnswer::Kind;
    const SqlParam claim[] = {SqlParam::text(job_id), SqlParam::int64(started_at), SqlParam::text(run_id),
                              SqlParam::text(node_name), SqlParam::text(run_id)};
    // Runs on the session that is passed in and not through execute(), which would take another
    // session and so leave the job's transaction.
    auto changed = s.execute(text(claim_node_compensation_sql()), claim);
    ORVANE_TRY(changed);
    // One changed row means that this call won the node, and the answer names the new job.
    // Otherwise the code below reads the node to find out why the claim failed.
    if (*changed == 1) return storage::TieAnswer{Kind::Tied, std::string(job_id), false, 0};
    const SqlParam key[] = {SqlParam::text(run_id), SqlParam::text(node_name)};
    auto rows = s.query(text(node_compensation_state_sql()), key);
    ORVANE_TRY(rows);
    if (rows->empty())
      return fail(WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core());
    const SqlRow& row = rows->front();
    // A job id already stored makes a repeated call find the earlier job instead of creating a
    // second one. This is tested before the status, so an existing job takes precedence over a
    // refusal.
    if (row[1].kind == storage::SqlCell::Kind::Text)
      return storage::TieAnswer{Kind::AlreadyTied, row[1].bytes, false, 0};
    // With no job tied, the status tells the two reasons apart: a completed node was itself ready,
    // so the run was not compensating; for a node in another status, such as running, the node is
    // the reason.
    refusal =
        row[0].bytes == as_str(WorkflowNodeStatus::Completed) ? Outcome::RunNotCompensating : Outcome::NodeNotCompleted;
    return storage::TieAnswer{};
  };
  auto out = storage_.enqueue_tied(std::move(job), tie);
  ORVANE_TRY(out);
  // A made or found job is returned as it is; what remains is a refusal, answered with the reason
  // the callback left and without a job.
  if (auto answer = made_or_found(out->answer)) return std::move(*answer);
  return CompensationTie{refusal.value_or(Outcome::NodeNotCompleted), std::nullopt, false};
}

Result<NodeJobTie> SqlWorkflowStore::create_node_job(std::string_view run_id, std::string_view node_name,
                                                     NewJob job) const {
  // An outside run is reported as a missing node, the same error the callback gives when the node
  // has no row.
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core());
  storage::JobTie tie;
  tie.sql = [&](storage::SqlSession& s, std::string_view job_id) -> Result<storage::TieAnswer> {
    using Kind = storage::TieAnswer::Kind;
    const SqlParam claim[] = {SqlParam::text(job_id), SqlParam::text(run_id), SqlParam::text(node_name)};
    // The claim and the job's write share this session's transaction, so a node is not left
    // pointing at a job that was not written.
    auto changed = s.execute(text(claim_node_job_sql()), claim);
    ORVANE_TRY(changed);
    if (*changed == 1) return storage::TieAnswer{Kind::Tied, std::string(job_id), false, 0};
    const SqlParam key[] = {SqlParam::text(run_id), SqlParam::text(node_name)};
    auto rows = s.query(text(node_job_sql()), key);
    ORVANE_TRY(rows);
    // The claim changed nothing, so the node is expected to hold a job already. Without a row or a
    // job id there is nothing to return, and the error ends the enqueue.
    if (rows->empty() || rows->front()[0].kind != storage::SqlCell::Kind::Text)
      return fail(WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core());
    // Answers with the stored id and not the new one, so of two callers creating a job for one
    // node the second receives the first one's job.
    return storage::TieAnswer{Kind::AlreadyTied, rows->front()[0].bytes, false, 0};
  };
  // Goes through the quota gate, whereas create_compensation_job hands its job straight to the
  // storage. A change to the tie's contract has to suit both ways in.
  auto out = quota_gate::enqueue_tied(storage_, std::move(job), tie);
  ORVANE_TRY(out);
  return node_job_tie(std::move(out->answer));
}

}  // namespace orvane::workflows::sql_common
