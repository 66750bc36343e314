// The JSON module of the core: an owned document tree with source positions,
// a compact writer, and a record reader that applies the strict document rules
// (keys in any order, unknown keys skipped, a repeated key refused, missing keys
// settled by each field's kind, no conversion between JSON kinds).
//
// Parsing is done by simdjson's on-demand parser; this layer only copies the
// result into `Value` trees and words the errors. Every type here is a plain
// value with no shared state; use one from one thread at a time (see Value).
//
// Typical record reader:
//
//   static constexpr std::string_view kNames[] = {"id", "attempt", "extra"};
//   auto doc = json::parse(text);
//   if (!doc) return std::unexpected(doc.error());
//   json::Fields f(doc->root(), "struct Thing", kNames);
//   f.req(0, out.id);                 // required key
//   f.dflt(1, out.attempt, 0);        // may be absent: takes the default
//   f.opt(2, out.extra);              // std::optional: absent reads as none
//   if (auto st = f.finish(); !st) return std::unexpected(st.error());
//
// Typical writer:
//
//   std::string s;
//   json::Writer w(s);
//   w.begin_object().field("id", id).field("extra", extra_opt).end_object();
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::json {

// ---------------------------------------------------------------------------
// Errors

// A reading error: the message plus the position where reading stopped. Its
// text, as callers show it, is "<message> at line <L> column <C>" (both counted
// from 1); a position of 0 (a value built in memory) shows the message alone.
struct Error {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  std::string text() const;
};

template <class T>
using Expected = std::expected<T, Error>;
using Ok = std::expected<void, Error>;

// ---------------------------------------------------------------------------
// Document tree

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in source order; a repeated key stays repeated (the record reader
// refuses it; `find` sees the last one, as a keyed map would).
using Object = std::vector<Member>;

// Where a value starts in its source text (0/0 for values built in memory).
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

class Value {
 public:
  Value() = default;  // null
  // These are defined after Member: a constructor body destroys the members
  // on unwind, which needs Member complete (clang checks where it is written).
  Value(std::nullptr_t);
  Value(bool b);
  // Every integer type: negative or small values are Int, values above the
  // int64 range are UInt.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  bool is_number() const { return is_int() || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; calling one for another kind is a programming error (asserts).
  bool as_bool() const;
  int64_t as_int() const;    // Kind::Int
  uint64_t as_uint() const;  // Kind::UInt, or a non-negative Int
  double as_double() const;  // any number
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers (the value must be an object). `find` gives the last
  // member with the key or nullptr; `set` replaces that member's value or
  // appends the key at the end; `erase` removes every member with the key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The string under `key`, or none when missing or not a string.
  std::optional<std::string_view> get_string(std::string_view key) const;
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);
  // Orders members by key (byte order), recursively; of repeated keys the
  // last one stays. This is the form in which a keyed map re-serialises, and
  // the one metadata objects are written back in.
  void sort_members();

  // Position of the value's first character in the source text.
  Pos pos() const { return pos_; }
  // For arrays and objects: position of the closing bracket or brace.
  Pos end_pos() const { return end_; }

  // Compact JSON text of this value (members in order, as stored).
  std::string dump() const;

  // Deep equality of kinds and contents (positions ignored; Int 1 != Float 1).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  friend Ok decode(const Value& v, std::vector<uint8_t>& out);
  friend class Writer;
  void unpack() const;

  Kind kind_ = Kind::Null;
  bool b_ = false;
  // An array of integers 0..255 (a byte string) is held as bytes in s_ until
  // someone asks for its elements: a payload of N bytes then costs N bytes
  // instead of N Values. Unpacking is lazy even through const access, so a
  // Value must not be shared between threads without a copy.
  mutable bool packed_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  mutable std::string s_;
  mutable std::vector<Value> arr_;
  std::vector<Member> obj_;
  Pos pos_;
  Pos end_;
};

struct Member {
  std::string key;
  Value value;
  Pos key_pos;  // position of the key's opening quote
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::Bool), b_(b) {}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    kind_ = Kind::Int;
    i_ = static_cast<int64_t>(i);
  } else if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX)) {
    kind_ = Kind::UInt;
    u_ = static_cast<uint64_t>(i);
  } else {
    kind_ = Kind::Int;
    i_ = static_cast<int64_t>(i);
  }
}
inline Value::Value(double d) : kind_(Kind::Float), d_(d) {}
inline Value::Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::String), s_(s) {}
inline Value::Value(const char* s) : kind_(Kind::String), s_(s) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// Nesting deeper than this is refused ("recursion limit exceeded"); the
// outermost array or object is level 1. Every JSON reader of the system,
// the wire header reader included, holds to the same limit.
inline constexpr int kMaxDepth = 127;

// A parsed text. The tree owns its strings; the source is not kept.
class Document {
 public:
  const Value& root() const { return root_; }
  Value& root() { return root_; }
  Value take() && { return std::move(root_); }

 private:
  friend class Parser;
  Value root_;
};

// Parses one JSON text (RFC 8259: leading/trailing whitespace allowed,
// nothing else after the value, numbers and strings by the grammar, UTF-8
// only). Syntax errors carry the reader's own wording, e.g. "EOF while
// parsing a value", "trailing characters", "expected value", "invalid
// number", "recursion limit exceeded", with the position.
Expected<Document> parse(std::string_view text);

// For a document whose reader counts nesting itself or words a number out of
// range as its own readers do. `max_depth` may not exceed kMaxParseDepth, the
// bound below the parser's own structural limit.
inline constexpr int kMaxParseDepth = 1000;
struct ParseOptions {
  int max_depth = kMaxDepth;
  // The message for a number beyond the double range (by default worded as
  // any other malformed number).
  std::string_view out_of_range = "invalid number";
};
Expected<Document> parse(std::string_view text, const ParseOptions& options);

// Parses and requires a JSON object; other kinds give "invalid type: <found>,
// expected <expected>".
Expected<Document> parse_object(std::string_view text, std::string_view expected = "a map");

// ---------------------------------------------------------------------------
// Writer

// Appends compact JSON (no whitespace) to a string; commas are placed
// automatically. Strings are escaped as JSON requires (the quotation mark,
// the backslash and control characters; everything else, non-ASCII included,
// goes out as its UTF-8 bytes, and a byte that starts no well-formed UTF-8
// sequence, which no reader would take back, as U+FFFD). Doubles use the
// shortest text that reads back to the same value; a non-finite double is
// written as null.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool b);
  Writer& value(int64_t i);
  Writer& value(uint64_t u);
  Writer& value(int32_t i) { return value(static_cast<int64_t>(i)); }
  Writer& value(uint32_t u) { return value(static_cast<uint64_t>(u)); }
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const Value& v);
  // A byte string as an array of decimal byte values, e.g. [104,105].
  Writer& bytes(std::span<const uint8_t> b);
  Writer& bytes(const std::vector<uint8_t>& b) { return bytes(std::span<const uint8_t>(b)); }
  // Already-encoded JSON, inserted as one value.
  Writer& raw(std::string_view json);

  Writer& value(const std::vector<std::string>& list);
  Writer& value(const std::vector<uint8_t>& b) { return bytes(b); }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // key(k) followed by value(v).
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes) to `out`.
void append_string(std::string& out, std::string_view s);
// Shortest round-trip text of a finite double ("null" for a non-finite one).
std::string format_double(double d);

// ---------------------------------------------------------------------------
// Typed reading of values (no conversion between JSON kinds)

// How a value is described in "invalid type"/"invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `5.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// Error builders; each takes the position of `at`.
Error invalid_type(const Value& at, std::string_view expected);
Error invalid_value(const Value& at, std::string_view expected);
Error error_at(const Value& at, std::string message);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Error unknown_variant(const Value& at, std::string_view got, std::span<const std::string_view> names);
std::string expected_names(std::span<const std::string_view> names);

// Reads one value into `out`. Expected texts: "a string", "a boolean", "i32",
// "i64", "u8", "u32", "u64", "f64", "a sequence". An integer outside the
// target width is an invalid value; a fraction or exponent is an invalid type.
// std::optional<T> takes null as none; std::vector<uint8_t> is a byte array;
// Value copies the subtree as it is.
Ok decode(const Value& v, std::string& out);
Ok decode(const Value& v, bool& out);
Ok decode(const Value& v, int32_t& out);
Ok decode(const Value& v, int64_t& out);
Ok decode(const Value& v, uint8_t& out);
Ok decode(const Value& v, uint32_t& out);
Ok decode(const Value& v, uint64_t& out);
Ok decode(const Value& v, double& out);
Ok decode(const Value& v, std::vector<uint8_t>& out);
Ok decode(const Value& v, std::vector<std::string>& out);
Ok decode(const Value& v, Value& out);
template <class T>
Ok decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = decode(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

// A unit-variant name: a string equal to one of `names`, or a one-member
// object {"Name":null}. Gives the index into `names`.
Expected<size_t> decode_unit_variant(const Value& v, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Record reader

// Reads a record from its object form ({"name":value,...}) or its array form
// ([value,...] in field order). The field calls record errors instead of
// returning them, so that `finish` reports the one the document order
// dictates: the earliest value error or repeated key in the text first, then
// the first missing field in declaration order ("missing field `x`" in the object form,
// "invalid length N, expected <name> with K elements" in the array form).
//
// Field kinds:
//   req  - the key must be present (an optional<T> target takes null).
//   opt  - optional<T>: absent in the object form reads as none; in the array
//          form the element must be present.
//   dflt - may be absent in both forms and then takes the default.
class Fields {
 public:
  // `name` is the record's display name ("struct Job"); a document that is
  // neither an object nor an array is "invalid type: <found>, expected <name>".
  // `names` must outlive the reader.
  Fields(const Value& doc, std::string_view name, std::span<const std::string_view> names);

  template <class T>
  Fields& req(size_t i, T& out) {
    return req(i, out, [](const Value& v, T& o) { return decode(v, o); });
  }
  template <class T, class F>
  Fields& req(size_t i, T& out, F&& read) {
    if (const Value* v = slot(i, Need::Required)) note(*v, read(*v, out));
    return *this;
  }

  template <class T>
  Fields& opt(size_t i, std::optional<T>& out) {
    out.reset();
    if (const Value* v = slot(i, Need::Optional)) note(*v, decode(*v, out));
    return *this;
  }
  template <class T, class F>
  Fields& opt(size_t i, std::optional<T>& out, F&& read) {
    out.reset();
    if (const Value* v = slot(i, Need::Optional)) {
      if (!v->is_null()) {
        T inner{};
        auto st = read(*v, inner);
        if (st) out = std::move(inner);
        note(*v, std::move(st));
      }
    }
    return *this;
  }

  template <class T, class D>
  Fields& dflt(size_t i, T& out, D&& def) {
    if (const Value* v = slot(i, Need::Defaulted)) {
      note(*v, decode(*v, out));
    } else {
      out = std::forward<D>(def);
    }
    return *this;
  }
  template <class T, class D, class F>
  Fields& dflt(size_t i, T& out, D&& def, F&& read) {
    if (const Value* v = slot(i, Need::Defaulted)) {
      note(*v, read(*v, out));
    } else {
      out = std::forward<D>(def);
    }
    return *this;
  }

  // The raw value of field i, or nullptr when absent (no error recorded).
  const Value* peek(size_t i) const;
  bool array_form() const { return array_form_; }

  // The first error by the rules above, or success.
  Ok finish() const;

 private:
  enum class Need { Required, Optional, Defaulted };
  const Value* slot(size_t i, Need need);
  void note(const Value& v, Ok st);
  void note_error(Error e, uint64_t order);

  const Value& doc_;
  std::string_view name_;
  std::span<const std::string_view> names_;
  bool array_form_ = false;
  std::vector<const Value*> values_;  // per field, nullptr when absent
  std::vector<uint64_t> order_;       // per field: document order of its value
  std::optional<Error> first_;        // earliest error in document order
  uint64_t first_order_ = UINT64_MAX;
  std::optional<Error> missing_;  // first missing field in declaration order
  size_t missing_index_ = SIZE_MAX;
};

}  // namespace orvane::json
