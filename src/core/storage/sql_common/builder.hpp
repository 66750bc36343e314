// The typed statement builder. A statement is put together from column
// references, bound values and conditions, and rendered for one dialect:
// identifiers quoted ("x" on PostgreSQL, `x` on SQLite), every comparison,
// null test, list test, sum and AND/OR in its own parentheses (so chained
// conditions nest to the left), $n against ? placeholders, list tests as
// = ANY($n) against IN (?, ...), with an empty list as 1=0 on SQLite.
//
// Builder objects are plain values; render() does not modify them, so a built
// statement may be rendered from several threads at once.
//
// A `slot` is a placeholder whose value the caller binds later: statements with
// a fixed text are rendered once from slots and then bound per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

namespace detail {
struct Node;
}

class Cond;

// A value expression: column reference, bound value, slot, sum, function call.
class Expr {
 public:
  static Expr column(std::string_view table, std::string_view column);
  static Expr value(Value v);
  static Expr slot(ValueType type);
  // (a + b)
  static Expr add(Expr a, Expr b);
  // fn(arg), the function name written as given (count, min, sum).
  static Expr call(std::string_view fn, Expr arg);
  // Fixed text such as COUNT(*) or 1; never caller input.
  static Expr raw(std::string_view text);
  // CASE WHEN (when) THEN (then) ELSE (otherwise) END
  static Expr case_when(const Cond& when, Expr then, Expr otherwise);

  const detail::Node& node() const { return *node_; }

 private:
  explicit Expr(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
  friend class Cond;
};

// Like renders as `a LIKE b ESCAPE '!'` (the same in both dialects).
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, Like };

// The LIKE pattern that finds `text` anywhere, with %, _ and the escape
// character ! in it matched as themselves.
std::string like_contains(std::string_view text);

class Cond {
 public:
  static Cond cmp(Expr left, CmpOp op, Expr right);
  static Cond is_null(Expr e);
  static Cond is_not_null(Expr e);
  // List test; `list` is a TextList or Int32List value.
  static Cond in_list(Expr column, Value list);
  static Cond both(Cond a, Cond b);    // (a AND b)
  static Cond either(Cond a, Cond b);  // (a OR b)
  static Cond negate(Cond a);          // NOT (a)
  // EXISTS (SELECT 1 FROM table WHERE where): `where` may name the columns
  // of the enclosing statement's table, which makes the test correlated.
  static Cond exists(std::string_view table, Cond where);

  const detail::Node& node() const { return *node_; }

 private:
  explicit Cond(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
  friend class Expr;
};

// Shorthands used throughout the statement files.
inline Expr col(std::string_view table, std::string_view column) { return Expr::column(table, column); }
inline Expr val(Value v) { return Expr::value(std::move(v)); }
inline Expr slot(ValueType t) { return Expr::slot(t); }
inline Cond eq(Expr a, Expr b) { return Cond::cmp(std::move(a), CmpOp::Eq, std::move(b)); }
inline Cond operator&&(Cond a, Cond b) { return Cond::both(std::move(a), std::move(b)); }
inline Cond operator||(Cond a, Cond b) { return Cond::either(std::move(a), std::move(b)); }

// Adds `c` to an optional condition: the first becomes the whole condition,
// each later one wraps what is there as (so far AND c).
void and_into(std::optional<Cond>& where, Cond c);

struct OrderTerm {
  Expr expr;
  bool descending = false;
};
inline OrderTerm asc(Expr e) { return {std::move(e), false}; }
inline OrderTerm desc(Expr e) { return {std::move(e), true}; }

// column = value in a SET list; an empty `value` is an absent optional value
// and leaves the assignment out.
struct Assignment {
  std::string column;
  std::optional<Expr> value;
};

class Select {
 public:
  Select(std::string_view table, std::vector<Expr> columns);
  Select& columns(std::vector<Expr> columns);
  // SELECT DISTINCT.
  Select& distinct();
  // FROM (table LEFT OUTER JOIN other ON (on)).
  Select& left_join(std::string_view other, Cond on);
  Select& where(Cond c);
  Select& and_where(Cond c);
  Select& where(std::optional<Cond> c);
  Select& group_by(std::vector<Expr> items);
  Select& order_by(std::vector<OrderTerm> items);
  Select& limit(Expr n);
  Select& limit(int64_t n) { return limit(val(Value::int64(n))); }
  Select& offset(Expr n);
  Select& offset(int64_t n) { return offset(val(Value::int64(n))); }
  // Trailing keywords (FOR UPDATE, FOR UPDATE SKIP LOCKED), fixed text only.
  Select& suffix(std::string_view keywords);

  Statement render(Dialect d) const;

 private:
  std::string table_;
  std::vector<Expr> columns_;
  bool distinct_ = false;
  std::string join_table_;
  std::optional<Cond> join_on_;
  std::optional<Cond> where_;
  std::vector<Expr> group_by_;
  std::vector<OrderTerm> order_by_;
  std::optional<Expr> limit_;
  std::optional<Expr> offset_;
  std::string suffix_;
};

class Update {
 public:
  explicit Update(std::string_view table);
  Update& set(std::string_view column, Expr value);
  Update& set(Assignment a);
  Update& where(Cond c);
  Update& and_where(Cond c);

  // Refused when no assignment is left: "There are no changes to save. This
  // query cannot be built" (as CoreError::Database).
  Result<Statement> render(Dialect d) const;

 private:
  std::string table_;
  std::vector<Assignment> set_;
  std::optional<Cond> where_;
};

class Delete {
 public:
  explicit Delete(std::string_view table);
  Delete& where(Cond c);
  Delete& and_where(Cond c);
  Statement render(Dialect d) const;

 private:
  std::string table_;
  std::optional<Cond> where_;
};

// One value of an INSERT row. `optional` cells may be absent: PostgreSQL then
// writes DEFAULT (no placeholder number), SQLite drops the column.
class Cell {
 public:
  static Cell of(Value v);
  static Cell optional(std::optional<Value> v);
  static Cell slot(ValueType t);

  bool is_optional() const { return optional_; }
  const std::optional<Expr>& expr() const { return expr_; }

 private:
  Cell(std::optional<Expr> e, bool optional) : expr_(std::move(e)), optional_(optional) {}
  std::optional<Expr> expr_;
  bool optional_;
};

// Optional values of the statement files: absent when `v` is, for a cell or
// an assignment that is left out rather than written NULL.
std::optional<Value> opt_text(std::optional<std::string_view> v);
std::optional<Value> opt_int32(std::optional<int32_t> v);
std::optional<Value> opt_int64(std::optional<int64_t> v);
std::optional<Value> opt_bytes(const std::optional<std::vector<uint8_t>>& v);
// The same as an INSERT cell (Cell::optional).
inline Cell opt_text_cell(std::optional<std::string_view> v) { return Cell::optional(opt_text(v)); }
inline Cell opt_int64_cell(std::optional<int64_t> v) { return Cell::optional(opt_int64(v)); }
inline Cell opt_bytes_cell(const std::optional<std::vector<uint8_t>>& v) { return Cell::optional(opt_bytes(v)); }

class Insert {
 public:
  Insert(std::string_view table, std::vector<std::string> columns);
  // REPLACE INTO (SQLite only).
  Insert& replace();
  Insert& row(std::vector<Cell> cells);
  Insert& on_conflict_do_nothing(std::vector<std::string> target = {});
  // Every assignment absent renders as DO NOTHING.
  Insert& on_conflict_do_update(std::vector<std::string> target, std::vector<Assignment> set);
  // DO UPDATE SET ... WHERE (where): a conflicting row that fails `where` is
  // left as it is and, with RETURNING, yields no row.
  Insert& on_conflict_do_update_where(std::vector<std::string> target, std::vector<Assignment> set, Cond where);
  Insert& returning(std::vector<Expr> refs);

  // PostgreSQL: one statement. SQLite: one statement, unless several rows
  // carry optional cells, which become one single-row INSERT each inside a
  // savepoint. No rows: SELECT 1 FROM table WHERE 1=0.
  StatementBatch render(Dialect d) const;
  // The single-statement form; only for inserts of at most one row.
  Statement render_one(Dialect d) const;

 private:
  Statement render_rows(Dialect d, size_t first, size_t count) const;

  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  bool replace_ = false;
  enum class Conflict { None, Nothing, Update } conflict_ = Conflict::None;
  std::vector<std::string> conflict_target_;
  std::vector<Assignment> conflict_set_;
  std::optional<Cond> conflict_where_;
  std::vector<Expr> returning_;
};

// Quotes one identifier for the dialect, doubling the quote character inside.
std::string quote_ident(Dialect d, std::string_view name);

}  // namespace orvane::storage::sql_common
