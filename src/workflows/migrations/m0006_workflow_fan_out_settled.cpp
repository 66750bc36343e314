// "0006_workflow_fan_out_settled": how many of a fan-out parent's children
// ("parent[i]") have settled, kept on the parent's row by triggers in the
// same statement as each child's insert and status write, so that a child's
// outcome tells whether the fan-out is over without reading its siblings.
// The first child's insert starts the count at 0; a parent whose children
// were stored before this version keeps a NULL count, which the store counts
// once from the children when it is first asked (fan_out_progress). On
// PostgreSQL the trigger always updates the parent's row, NULL or not, so
// that it takes the row's lock: a count taken under that lock sees every
// child's write either in its count or after it. Stateless.
#include <fmt/format.h>

#include "workflows/migrations/workflow_migrations_internal.hpp"
#include "workflows/states.hpp"

namespace orvane::migrations::workflow {
namespace {

std::string settled_list() {
  std::string out;
  for (const auto s : orvane::workflows::kSettledNodeStatuses) {
    out += fmt::format("{}'{}'", out.empty() ? "" : ", ", orvane::workflows::as_str(s));
  }
  return out;
}

// SQLite has no regular expressions: a child's name is its parent's, "[",
// digits and "]"; `x` is the name without its last "]" and the digits
// before it.
std::string sqlite_x(std::string_view row) {
  return fmt::format("rtrim(substr({0}.node_name, 1, length({0}.node_name) - 1), '0123456789')", row);
}
std::string sqlite_is_child(std::string_view row) {
  const std::string x = sqlite_x(row);
  return fmt::format(
      "substr({0}.node_name, -1) = ']' AND length({1}) < length({0}.node_name) - 1 AND "
      "substr({1}, -1) = '[' AND length({1}) > 1",
      row, x);
}
std::string sqlite_parent(std::string_view row) {
  const std::string x = sqlite_x(row);
  return fmt::format("substr({0}, 1, length({0}) - 1)", x);
}

std::vector<MigrationStatement> sqlite_statements() {
  const std::string settled = settled_list();
  return {
      add_column(false, "workflow_nodes", col("fan_out_settled", ColumnKind::Integer)),
      plain(fmt::format("CREATE TRIGGER IF NOT EXISTS trg_wf_fan_out_child_insert AFTER INSERT ON workflow_nodes "
                        "WHEN {0} BEGIN UPDATE workflow_nodes SET fan_out_settled = COALESCE(fan_out_settled, 0) + "
                        "(CASE WHEN NEW.status IN ({1}) THEN 1 ELSE 0 END) WHERE run_id = NEW.run_id AND "
                        "node_name = {2}; END",
                        sqlite_is_child("NEW"), settled, sqlite_parent("NEW"))),
      plain(fmt::format("CREATE TRIGGER IF NOT EXISTS trg_wf_fan_out_child_status AFTER UPDATE OF status ON "
                        "workflow_nodes WHEN {0} AND (OLD.status IN ({1})) <> (NEW.status IN ({1})) BEGIN "
                        "UPDATE workflow_nodes SET fan_out_settled = fan_out_settled + (CASE WHEN NEW.status IN "
                        "({1}) THEN 1 ELSE -1 END) WHERE run_id = NEW.run_id AND node_name = {2}; END",
                        sqlite_is_child("NEW"), settled, sqlite_parent("NEW"))),
  };
}

std::vector<MigrationStatement> postgres_statements() {
  const std::string settled = settled_list();
  return {
      add_column(true, "workflow_nodes", col("fan_out_settled", ColumnKind::Integer)),
      plain(fmt::format("CREATE OR REPLACE FUNCTION wf_fan_out_settled_count() RETURNS trigger LANGUAGE plpgsql AS $$\n"
                        "DECLARE parent text; delta integer;\n"
                        "BEGIN\n"
                        "  parent := substring(NEW.node_name from '^(.*)\\[[0-9]+\\]$');\n"
                        "  IF parent IS NULL THEN RETURN NULL; END IF;\n"
                        "  IF TG_OP = 'INSERT' THEN\n"
                        "    delta := CASE WHEN NEW.status IN ({0}) THEN 1 ELSE 0 END;\n"
                        "    UPDATE workflow_nodes SET fan_out_settled = COALESCE(fan_out_settled, 0) + delta\n"
                        "      WHERE run_id = NEW.run_id AND node_name = parent;\n"
                        "  ELSE\n"
                        "    delta := (CASE WHEN NEW.status IN ({0}) THEN 1 ELSE 0 END)\n"
                        "           - (CASE WHEN OLD.status IN ({0}) THEN 1 ELSE 0 END);\n"
                        "    IF delta <> 0 THEN\n"
                        "      UPDATE workflow_nodes SET fan_out_settled = fan_out_settled + delta\n"
                        "        WHERE run_id = NEW.run_id AND node_name = parent;\n"
                        "    END IF;\n"
                        "  END IF;\n"
                        "  RETURN NULL;\n"
                        "END $$",
                        settled)),
      plain("DROP TRIGGER IF EXISTS trg_wf_fan_out_child ON workflow_nodes"),
      plain("CREATE TRIGGER trg_wf_fan_out_child AFTER INSERT OR UPDATE OF status ON workflow_nodes "
            "FOR EACH ROW EXECUTE FUNCTION wf_fan_out_settled_count()"),
  };
}

std::vector<MigrationStatement> up_statements(bool pg) { return pg ? postgres_statements() : sqlite_statements(); }

}  // namespace

ORVANE_DEFINE_MIGRATION(m0006_workflow_fan_out_settled, "0006_workflow_fan_out_settled", up_statements)

}  // namespace orvane::migrations::workflow
