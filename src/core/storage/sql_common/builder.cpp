// Rendering of builder values into dialect text plus bound values. Every
// render call owns its output; the builder values are never modified, so
// rendering is safe from any thread.
#include "core/storage/sql_common/builder.hpp"

#include <fmt/format.h>

namespace orvane::storage::sql_common {

namespace detail {

// Turns trees of expressions and conditions, and the statements built around them, into SQL text
// with its bound values. Expr and Cond each wrap a shared pointer to one of these immutable nodes,
// so a subtree can appear in several statements without being copied. Select, Update, Delete and
// Insert only collect parts; their render calls walk the parts with a Renderer of their own. The
// Renderer appends text and binds in the same pass, so the order of the walk decides which value
// belongs to which placeholder.
struct Node {
  enum class Kind : uint8_t {
    Column,
    Bound,
    Slot,
    Add,
    Call,
    Raw,
    Case,
    Cmp,
    IsNull,
    IsNotNull,
    InList,
    And,
    Or,
    Not,
    Exists,
  };
  // Decides which of the fields below are read. Column uses `a` and `b`, Bound and InList use
  // `value`, and Case uses all three children; a factory that leaves out a field its kind needs
  // would make the renderer dereference an empty optional or pointer.
  Kind kind;
  std::string a;  // table, function name or fixed text
  std::string b;  // column
  CmpOp op = CmpOp::Eq;
  std::optional<Value> value;
  ValueType slot_type = ValueType::Text;
  std::shared_ptr<const Node> left;
  std::shared_ptr<const Node> right;
  std::shared_ptr<const Node> otherwise;  // Case: the ELSE value
};

}  // namespace detail

using detail::Node;
using Kind = detail::Node::Kind;

namespace {

std::shared_ptr<const Node> make(Node n) { return std::make_shared<const Node>(std::move(n)); }

std::string_view op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Eq:
      return " = ";
    case CmpOp::Ne:
      return " != ";
    case CmpOp::Lt:
      return " < ";
    case CmpOp::Le:
      return " <= ";
    case CmpOp::Gt:
      return " > ";
    case CmpOp::Ge:
      return " >= ";
    case CmpOp::Like:
      return " LIKE ";
  }
  // Reached when `op` matches no case above; a function that returns a value must not run off its
  // end.
  return " = ";
}

// Accumulates one statement. Create one per render and call take() last, since it moves the text
// and binds out.
class Renderer {
 public:
  explicit Renderer(Dialect d) : d_(d) {}

  // Appends the text verbatim, without quoting. Names belong in ident() and values in
  // placeholder().
  void raw(std::string_view s) { out_.sql += s; }
  void ident(std::string_view n) { out_.sql += quote_ident(d_, n); }

  void placeholder(Value v) {
    // The value is pushed before the number is formatted, so the new size is its 1-based position:
    // the first bind becomes $1. SQLite's plain ? is matched by order alone.
    out_.binds.push_back(std::move(v));
    if (d_ == Dialect::Postgres) {
      out_.sql += fmt::format("${}", out_.binds.size());
    } else {
      out_.sql += '?';
    }
  }

  void node(const Node& n) {
    switch (n.kind) {
      case Kind::Column:
        ident(n.a);
        raw(".");
        ident(n.b);
        return;
      case Kind::Bound:
        placeholder(*n.value);
        return;
      case Kind::Slot:
        // A slot takes up a bind position with a null of its declared type, so the binds after it
        // keep their places.
        placeholder(Value::null(n.slot_type));
        return;
      case Kind::Add:
        raw("(");
        node(*n.left);
        raw(" + ");
        node(*n.right);
        raw(")");
        return;
      case Kind::Call:
        raw(n.a);
        raw("(");
        node(*n.left);
        raw(")");
        return;
      case Kind::Raw:
        raw(n.a);
        return;
      case Kind::Case:
        raw("CASE WHEN (");
        node(*n.left);
        raw(") THEN (");
        node(*n.right);
        raw(") ELSE (");
        node(*n.otherwise);
        raw(") END");
        return;
      case Kind::Cmp:
        raw("(");
        node(*n.left);
        raw(op_text(n.op));
        node(*n.right);
        // Pairs with like_contains, which escapes with '!'. Without this clause the '!' would be
        // matched as an ordinary character and the wildcard after it would stay active.
        if (n.op == CmpOp::Like) raw(" ESCAPE '!'");
        raw(")");
        return;
      case Kind::IsNull:
      case Kind::IsNotNull:
        raw("(");
        node(*n.left);
        raw(n.kind == Kind::IsNull ? " IS NULL)" : " IS NOT NULL)");
        return;
      case Kind::InList:
        list_test(n);
        return;
      case Kind::And:
      case Kind::Or:
        // The parentheses keep the shape of the tree whatever SQL's operator precedence:
        // both(either(a, b), c) renders as ((a OR b) AND c), not as a OR b AND c.
        raw("(");
        node(*n.left);
        raw(n.kind == Kind::And ? " AND " : " OR ");
        node(*n.right);
        raw(")");
        return;
      case Kind::Not:
        raw("NOT (");
        node(*n.left);
        raw(")");
        return;
      case Kind::Exists:
        raw("EXISTS (SELECT 1 FROM ");
        ident(n.a);
        raw(" WHERE ");
        node(*n.left);
        raw(")");
        return;
    }
  }

  template <class T>
  void list(const std::vector<T>& items, std::string_view sep, auto each) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) raw(sep);
      each(items[i]);
    }
  }

  Statement take() { return std::move(out_); }
  Dialect dialect() const { return d_; }

 private:
  // PostgreSQL binds the whole list as one array; SQLite spells out one ?
  // per element, and an empty IN () is not valid SQL there, hence 1=0.
  void list_test(const Node& n) {
    const Value& v = *n.value;
    if (d_ == Dialect::Postgres) {
      raw("(");
      node(*n.left);
      raw(" = ANY(");
      placeholder(v);
      raw("))");
      return;
    }
    // A null list counts as empty. Any type other than TextList is read as an int32 list, so these
    // are the two list types a caller may pass.
    size_t count = v.is_null()                       ? 0
                   : v.type() == ValueType::TextList ? v.as_text_list().size()
                                                     : v.as_int32_list().size();
    if (count == 0) {
      raw("(1=0)");
      return;
    }
    raw("(");
    // The tested expression is rendered before the elements, so any binds of its own come first.
    // Two ids tested against jobs.id give (`jobs`.`id` IN (?, ?)) with two binds.
    node(*n.left);
    raw(" IN (");
    for (size_t i = 0; i < count; ++i) {
      if (i) raw(", ");
      if (v.type() == ValueType::TextList) {
        placeholder(Value::text(v.as_text_list()[i]));
      } else {
        placeholder(Value::int32(v.as_int32_list()[i]));
      }
    }
    raw("))");
  }

  Dialect d_;
  Statement out_;
};

void render_where(Renderer& r, const std::optional<Cond>& where) {
  if (!where) return;
  r.raw(" WHERE ");
  r.node(where->node());
}

void render_idents(Renderer& r, const std::vector<std::string>& names) {
  r.list(names, ", ", [&](const std::string& n) { r.ident(n); });
}

void render_exprs(Renderer& r, const std::vector<Expr>& items) {
  r.list(items, ", ", [&](const Expr& e) { r.node(e.node()); });
}

// Returns false when every assignment is absent (nothing rendered).
bool render_assignments(Renderer& r, const std::vector<Assignment>& set) {
  // Tracks whether something was written, not the index, because leading assignments may be
  // absent: {absent, x, y} must render x without a comma before it.
  bool any = false;
  for (const Assignment& a : set) {
    if (!a.value) continue;
    if (any) r.raw(", ");
    r.ident(a.column);
    r.raw(" = ");
    r.node(a.value->node());
    any = true;
  }
  return any;
}

// Lets callers find out before writing SET whether anything would follow it.
bool has_any_assignment(const std::vector<Assignment>& set) {
  for (const Assignment& a : set)
    if (a.value) return true;
  return false;
}

}  // namespace

// Doubles a quote character found inside the name so that it cannot end the identifier early: on
// SQLite a`b becomes `a``b`.
std::string quote_ident(Dialect d, std::string_view name) {
  const char q = d == Dialect::Postgres ? '"' : '`';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

// ---- expressions and conditions

Expr Expr::column(std::string_view table, std::string_view column) {
  return Expr(make({.kind = Kind::Column, .a = std::string(table), .b = std::string(column)}));
}
Expr Expr::value(Value v) { return Expr(make({.kind = Kind::Bound, .value = std::move(v)})); }
Expr Expr::slot(ValueType type) { return Expr(make({.kind = Kind::Slot, .slot_type = type})); }
Expr Expr::add(Expr a, Expr b) {
  return Expr(make({.kind = Kind::Add, .left = std::move(a.node_), .right = std::move(b.node_)}));
}
Expr Expr::call(std::string_view fn, Expr arg) {
  return Expr(make({.kind = Kind::Call, .a = std::string(fn), .left = std::move(arg.node_)}));
}
Expr Expr::raw(std::string_view text) { return Expr(make({.kind = Kind::Raw, .a = std::string(text)})); }
Expr Expr::case_when(const Cond& when, Expr then, Expr otherwise) {
  return Expr(make({.kind = Kind::Case,
                    .left = when.node_,
                    .right = std::move(then.node_),
                    .otherwise = std::move(otherwise.node_)}));
}

Cond Cond::cmp(Expr left, CmpOp op, Expr right) {
  return Cond(make({.kind = Kind::Cmp, .op = op, .left = std::move(left.node_), .right = std::move(right.node_)}));
}
Cond Cond::is_null(Expr e) { return Cond(make({.kind = Kind::IsNull, .left = std::move(e.node_)})); }
Cond Cond::is_not_null(Expr e) { return Cond(make({.kind = Kind::IsNotNull, .left = std::move(e.node_)})); }
Cond Cond::in_list(Expr column, Value list) {
  return Cond(make({.kind = Kind::InList, .value = std::move(list), .left = std::move(column.node_)}));
}
Cond Cond::both(Cond a, Cond b) {
  return Cond(make({.kind = Kind::And, .left = std::move(a.node_), .right = std::move(b.node_)}));
}
Cond Cond::either(Cond a, Cond b) {
  return Cond(make({.kind = Kind::Or, .left = std::move(a.node_), .right = std::move(b.node_)}));
}
Cond Cond::negate(Cond a) { return Cond(make({.kind = Kind::Not, .left = std::move(a.node_)})); }
// The subquery selects from `table` alone, but `where` may also name columns of the outer
// statement. Columns render with their table name, which is what ties the two together.
Cond Cond::exists(std::string_view table, Cond where) {
  return Cond(make({.kind = Kind::Exists, .a = std::string(table), .left = std::move(where.node_)}));
}

// The first condition is stored as it is; later ones nest to the left, so a, b, c become ((a AND
// b) AND c) and binds keep the order of the calls.
void and_into(std::optional<Cond>& where, Cond c) {
  if (where) {
    where = Cond::both(std::move(*where), std::move(c));
  } else {
    where = std::move(c);
  }
}

// ---- SELECT

Select::Select(std::string_view table, std::vector<Expr> columns) : table_(table), columns_(std::move(columns)) {}

Select& Select::columns(std::vector<Expr> columns) {
  columns_ = std::move(columns);
  return *this;
}
Select& Select::distinct() {
  distinct_ = true;
  return *this;
}
// Holds a single join: a second call replaces the first.
Select& Select::left_join(std::string_view other, Cond on) {
  join_table_ = other;
  join_on_ = std::move(on);
  return *this;
}
// Replaces any condition set earlier; and_where is the call that adds to it.
Select& Select::where(Cond c) {
  where_ = std::move(c);
  return *this;
}
// Passing nullopt removes the filter, and the select then covers the whole table.
Select& Select::where(std::optional<Cond> c) {
  where_ = std::move(c);
  return *this;
}
Select& Select::and_where(Cond c) {
  and_into(where_, std::move(c));
  return *this;
}
Select& Select::group_by(std::vector<Expr> items) {
  group_by_ = std::move(items);
  return *this;
}
Select& Select::order_by(std::vector<OrderTerm> items) {
  order_by_ = std::move(items);
  return *this;
}
Select& Select::limit(Expr n) {
  limit_ = std::move(n);
  return *this;
}
Select& Select::offset(Expr n) {
  offset_ = std::move(n);
  return *this;
}
Select& Select::suffix(std::string_view keywords) {
  suffix_ = keywords;
  return *this;
}

// Clauses are rendered in the order SQL requires, which is also the bind order: columns, join
// condition, WHERE, GROUP BY, ORDER BY, LIMIT, OFFSET. Code that fills binds by position depends
// on this.
Statement Select::render(Dialect d) const {
  Renderer r(d);
  r.raw(distinct_ ? "SELECT DISTINCT " : "SELECT ");
  render_exprs(r, columns_);
  r.raw(" FROM ");
  if (join_on_) {
    r.raw("(");
    r.ident(table_);
    r.raw(" LEFT OUTER JOIN ");
    r.ident(join_table_);
    r.raw(" ON ");
    r.node(join_on_->node());
    r.raw(")");
  } else {
    r.ident(table_);
  }
  render_where(r, where_);
  if (!group_by_.empty()) {
    r.raw(" GROUP BY ");
    render_exprs(r, group_by_);
  }
  if (!order_by_.empty()) {
    r.raw(" ORDER BY ");
    r.list(order_by_, ", ", [&](const OrderTerm& t) {
      r.node(t.expr.node());
      r.raw(t.descending ? " DESC" : " ASC");
    });
  }
  if (limit_) {
    r.raw(" LIMIT ");
    r.node(limit_->node());
  } else if (offset_ && d == Dialect::Sqlite) {
    // SQLite takes no OFFSET without a LIMIT; -1 means no limit there.
    r.raw(" LIMIT -1");
  }
  if (offset_) {
    r.raw(" OFFSET ");
    r.node(offset_->node());
  }
  // Written verbatim for both dialects, so the caller must set a suffix only where the target
  // dialect accepts it.
  if (!suffix_.empty()) {
    r.raw(" ");
    r.raw(suffix_);
  }
  return r.take();
}

// ---- UPDATE

Update::Update(std::string_view table) : table_(table) {}

Update& Update::set(std::string_view column, Expr value) {
  set_.push_back({std::string(column), std::move(value)});
  return *this;
}
Update& Update::set(Assignment a) {
  set_.push_back(std::move(a));
  return *this;
}
Update& Update::where(Cond c) {
  where_ = std::move(c);
  return *this;
}
Update& Update::and_where(Cond c) {
  and_into(where_, std::move(c));
  return *this;
}

Result<Statement> Update::render(Dialect d) const {
  // An assignment without a value is skipped while rendering, so a list holding only such entries
  // would leave SET with nothing after it. That case returns an error before any text is built.
  if (!has_any_assignment(set_)) {
    return fail(CoreError::database("There are no changes to save. This query cannot be built"));
  }
  Renderer r(d);
  r.raw("UPDATE ");
  r.ident(table_);
  r.raw(" SET ");
  // The SET values are bound before those of the condition, whatever order set() and where() were
  // called in.
  render_assignments(r, set_);
  render_where(r, where_);
  return r.take();
}

// ---- DELETE

Delete::Delete(std::string_view table) : table_(table) {}

Delete& Delete::where(Cond c) {
  where_ = std::move(c);
  return *this;
}
Delete& Delete::and_where(Cond c) {
  and_into(where_, std::move(c));
  return *this;
}

// Without a condition no WHERE is written, and the statement deletes every row of the table.
Statement Delete::render(Dialect d) const {
  Renderer r(d);
  r.raw("DELETE FROM ");
  r.ident(table_);
  render_where(r, where_);
  return r.take();
}

// ---- INSERT

Cell Cell::of(Value v) { return Cell(Expr::value(std::move(v)), false); }
// The cell stays marked optional even when it holds a value, because Insert::render looks at the
// mark to decide whether SQLite rows must be split.
Cell Cell::optional(std::optional<Value> v) {
  if (!v) return Cell(std::nullopt, true);
  return Cell(Expr::value(std::move(*v)), true);
}
Cell Cell::slot(ValueType t) { return Cell(Expr::slot(t), false); }

std::optional<Value> opt_text(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return Value::text(*v);
}
std::optional<Value> opt_int32(std::optional<int32_t> v) {
  if (!v) return std::nullopt;
  return Value::int32(*v);
}
std::optional<Value> opt_int64(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return Value::int64(*v);
}
std::optional<Value> opt_bytes(const std::optional<std::vector<uint8_t>>& v) {
  if (!v) return std::nullopt;
  return Value::bytes(std::span<const uint8_t>(*v));
}

Insert::Insert(std::string_view table, std::vector<std::string> columns)
    : table_(table), columns_(std::move(columns)) {}

Insert& Insert::replace() {
  replace_ = true;
  return *this;
}
// Cells match the column names by position, so a row needs as many cells as there are columns;
// render_rows indexes the cells by column number.
Insert& Insert::row(std::vector<Cell> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}
Insert& Insert::on_conflict_do_nothing(std::vector<std::string> target) {
  conflict_ = Conflict::Nothing;
  conflict_target_ = std::move(target);
  return *this;
}
Insert& Insert::on_conflict_do_update(std::vector<std::string> target, std::vector<Assignment> set) {
  conflict_ = Conflict::Update;
  conflict_target_ = std::move(target);
  conflict_set_ = std::move(set);
  return *this;
}
// The condition limits which conflicting rows are updated. It is rendered only together with DO
// UPDATE SET, so it has no effect when every assignment is absent.
Insert& Insert::on_conflict_do_update_where(std::vector<std::string> target, std::vector<Assignment> set, Cond where) {
  on_conflict_do_update(std::move(target), std::move(set));
  conflict_where_ = std::move(where);
  return *this;
}
Insert& Insert::returning(std::vector<Expr> refs) {
  returning_ = std::move(refs);
  return *this;
}

Statement Insert::render_rows(Dialect d, size_t first, size_t count) const {
  Renderer r(d);
  // An INSERT needs at least one row, so an empty batch becomes a query that is valid to run and
  // returns no rows.
  if (count == 0) {
    r.raw("SELECT 1 FROM ");
    r.ident(table_);
    r.raw(" WHERE 1=0");
    return r.take();
  }
  // PostgreSQL keeps every column and writes DEFAULT for an absent value;
  // SQLite (one row per statement here) names only the present columns.
  const bool drop_absent = d == Dialect::Sqlite && count == 1;
  // The column list consults this row only when absent columns are dropped, and then it is the
  // only row in the statement.
  const std::vector<Cell>& head = rows_[first];
  r.raw(replace_ ? "REPLACE INTO " : "INSERT INTO ");
  r.ident(table_);
  r.raw(" (");
  bool any = false;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (drop_absent && !head[c].expr()) continue;
    if (any) r.raw(", ");
    r.ident(columns_[c]);
    any = true;
  }
  r.raw(") VALUES ");
  for (size_t i = first; i < first + count; ++i) {
    if (i != first) r.raw(", ");
    r.raw("(");
    bool any_value = false;
    for (const Cell& cell : rows_[i]) {
      // Must be the same test as in the column list above, or values would shift against their
      // names. With b absent from a, b, c, the text is (`a`, `c`) VALUES (?, ?).
      if (drop_absent && !cell.expr()) continue;
      if (any_value) r.raw(", ");
      if (cell.expr()) {
        r.node(cell.expr()->node());
      } else {
        r.raw("DEFAULT");
      }
      any_value = true;
    }
    r.raw(")");
  }
  if (conflict_ != Conflict::None) {
    r.raw(" ON CONFLICT");
    // Without a target, the clause applies to a conflict on any unique constraint of the table.
    if (!conflict_target_.empty()) {
      r.raw(" (");
      render_idents(r, conflict_target_);
      r.raw(")");
    }
    // An update whose assignments are all absent falls through to DO NOTHING, since SET cannot be
    // empty.
    if (conflict_ == Conflict::Update && has_any_assignment(conflict_set_)) {
      r.raw(" DO UPDATE SET ");
      render_assignments(r, conflict_set_);
      render_where(r, conflict_where_);
    } else {
      r.raw(" DO NOTHING");
    }
  }
  // A row skipped by DO NOTHING is not returned, so the result can hold fewer rows than were
  // given.
  if (!returning_.empty()) {
    r.raw(" RETURNING ");
    render_exprs(r, returning_);
  }
  return r.take();
}

namespace {

// Whether two single-row SQLite inserts render the same text: the same
// columns present, each one a bound value (one placeholder) in both.
bool same_text(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  if (a.size() != b.size()) return false;
  for (size_t c = 0; c < a.size(); ++c) {
    const bool present = a[c].expr().has_value();
    if (present != b[c].expr().has_value()) return false;
    // Only bound values qualify: other kinds can differ in text from row to row, and the reuse in
    // Insert::render reads the value straight from the node, which a Bound node holds.
    if (present && (a[c].expr()->node().kind != Kind::Bound || b[c].expr()->node().kind != Kind::Bound)) return false;
  }
  return true;
}

}  // namespace

// Yields one statement, except on SQLite with several rows and some optional cell, where each row
// gets its own. The optional mark counts, not an actual gap, so rows with every value present are
// split too.
StatementBatch Insert::render(Dialect d) const {
  StatementBatch batch;
  bool optional_cells = false;
  for (const auto& row : rows_)
    for (const Cell& c : row) optional_cells = optional_cells || c.is_optional();
  if (d == Dialect::Sqlite && rows_.size() > 1 && optional_cells) {
    // Each row names its own columns, so the rows cannot share one VALUES list.
    // A row that names the same columns as the one before, with values only,
    // has its text: only its values are taken, not the text rendered again.
    batch.savepoint = true;
    batch.statements.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      // Comparing with the previous row is enough, because the last statement in the batch always
      // holds that row's text. Rows naming (a, b), (a, b), (a) render the first, reuse its text
      // for the second and render the third.
      if (i == 0 || !same_text(rows_[i - 1], rows_[i])) {
        batch.statements.push_back(render_rows(d, i, 1));
        continue;
      }
      Statement st{batch.statements.back().sql, {}};
      st.binds.reserve(batch.statements.back().binds.size());
      // Absent cells are skipped here as in render_rows, which keeps the binds in line with the
      // placeholders of the reused text.
      for (const Cell& cell : rows_[i])
        if (cell.expr()) st.binds.push_back(*cell.expr()->node().value);
      batch.statements.push_back(std::move(st));
    }
    return batch;
  }
  batch.statements.push_back(render_rows(d, 0, rows_.size()));
  return batch;
}

// Puts all rows into a single statement and never splits them, unlike render().
Statement Insert::render_one(Dialect d) const { return render_rows(d, 0, rows_.size()); }

// Builds a LIKE pattern that finds `text` literally anywhere: "50%" becomes "%50!%%". The escape
// character itself is escaped as well, so "a!b" becomes "%a!!b%". An empty text gives "%%", which
// matches any non-null string.
std::string like_contains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace orvane::storage::sql_common
