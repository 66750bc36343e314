// Parser bridge: simdjson on-demand -> owned Value tree, with the strict
// document rules. No shared state except one parser per thread.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"

namespace orvane::json {

namespace od = simdjson::ondemand;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Builds the tree from simdjson's lazy iterator. Offsets only ever grow while
// the tree is built, so line/column are tracked incrementally.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text),
        buf_(wrap(text)),
        max_depth_(std::min(options.max_depth, kMaxParseDepth)),
        out_of_range_(options.out_of_range) {}

  Expected<Document> run() {
    size_t start = 0;
    while (start < text_.size() && is_ws(text_[start])) ++start;
    if (start == text_.size()) return fail_at("EOF while parsing a value", text_.size());

    // The text is parsed as the one element of an array around it: the root
    // then needs no scalar-document special cases, and whatever follows the
    // root shows up as a second element (trailing characters) rather than as
    // an unbalanced document.
    static thread_local od::parser parser;
    od::document doc;
    if (auto err = parser.iterate(buf_).get(doc); err) return fail_err(err, start, "a value");
    od::array wrapper;
    if (auto err = doc.get_array().get(wrapper); err) return fail_err(err, start, "a value");

    Document out;
    bool have_root = false;
    for (auto item : wrapper) {
      od::value v;
      if (auto err = std::move(item).get(v); err) {
        if (!have_root) return fail_err(err, location(doc), "a value");
        // The root took the wrapper's closing bracket as its own: the text
        // ended inside the root.
        if (after_blank(root_end_) >= text_.size())
          return fail_at(out.root_.is_object() ? "EOF while parsing an object" : "EOF while parsing a list",
                         text_.size());
        return fail_at("trailing characters", after_blank(root_end_));
      }
      if (have_root) return fail_at("trailing characters", after_blank(root_end_));
      if (auto st = read_value(v, out.root_, 0, doc); !st) return std::unexpected(st.error());
      have_root = true;
      root_end_ = location(doc);
    }
    if (!have_root) return fail_at("expected value", start);
    // The loop above ends at the first closing bracket it meets at the top: a
    // stray one after the root (`{}]`) closes the wrapper early, and the rest
    // of the text, unread, is still ahead of the iterator.
    const char* unread = nullptr;
    if (!doc.current_location().get(unread)) return fail_at("trailing characters", after_blank(root_end_));
    return out;
  }

 private:
  static simdjson::padded_string wrap(std::string_view text) {
    simdjson::padded_string buf(text.size() + 2);
    buf.data()[0] = '[';
    std::copy(text.begin(), text.end(), buf.data() + 1);
    buf.data()[text.size() + 1] = ']';
    return buf;
  }

  // Offset in the caller's text (the wrapper's bracket sits before it).
  size_t offset(const char* p) const {
    const auto off = static_cast<size_t>(p - buf_.data());
    return off == 0 ? 0 : off - 1;
  }

  size_t after_blank(size_t off) const {
    while (off < text_.size() && is_ws(text_[off])) ++off;
    return off;
  }

  // Position (1-based line and column) of byte offset `off`.
  Pos pos(size_t off) {
    if (off > text_.size()) off = text_.size();
    if (off < scan_) {  // rare: restart the scan
      scan_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scan_ < off; ++scan_) {
      if (text_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
    }
    return Pos{line_, static_cast<uint32_t>(off - line_start_ + 1)};
  }

  // Offset of the iterator's next token; the end of the text once consumed.
  size_t location(od::document& doc) {
    const char* p = nullptr;
    if (doc.current_location().get(p) || p == nullptr) return text_.size();
    size_t off = offset(p);
    return off > text_.size() ? text_.size() : off;
  }

  // Offset of the closing bracket just consumed: the last `close` before the
  // next token.
  size_t closing(od::document& doc, char close) {
    size_t off = location(doc);
    if (off > text_.size()) off = text_.size();
    while (off > 0) {
      --off;
      if (text_[off] == close) return off;
    }
    return 0;
  }

  std::unexpected<Error> fail_at(std::string message, size_t off) {
    Pos p = pos(off);
    return std::unexpected(Error{std::move(message), p.line, p.column});
  }

  std::unexpected<Error> fail_err(simdjson::error_code err, size_t off, std::string_view inside) {
    if (off >= text_.size() && err != simdjson::error_code::DEPTH_ERROR)
      return fail_at(fmt::format("EOF while parsing {}", inside), text_.size());
    std::string message = syntax_message(err, inside);
    if (message == "expected value" && off < text_.size()) {
      // Name the two mistakes that the neighbouring characters give away.
      size_t p = off;
      while (p > 0 && is_ws(text_[p - 1])) --p;
      const char prev = p > 0 ? text_[p - 1] : '\0';
      const char c = text_[off];
      if (prev == ',' && (c == '}' || c == ']')) {
        message = "trailing comma";
      } else if (inside == "an object" && (prev == '{' || prev == ',') && c != '"') {
        message = "key must be a string";
      }
    }
    return fail_at(std::move(message), off);
  }

  static std::string syntax_message(simdjson::error_code err, std::string_view inside) {
    using simdjson::error_code;
    switch (err) {
      case error_code::EMPTY:
        return "EOF while parsing a value";
      case error_code::TRAILING_CONTENT:
        return "trailing characters";
      case error_code::INCOMPLETE_ARRAY_OR_OBJECT:
        return fmt::format("EOF while parsing {}", inside);
      case error_code::UNCLOSED_STRING:
        return "EOF while parsing a string";
      case error_code::STRING_ERROR:
        return "invalid escape";
      case error_code::UTF8_ERROR:
        return "invalid unicode code point";
      case error_code::UNESCAPED_CHARS:
        return "control character (\\u0000-\\u001F) found while parsing a string";
      case error_code::NUMBER_ERROR:
      case error_code::NUMBER_OUT_OF_RANGE:
        return "invalid number";
      case error_code::T_ATOM_ERROR:
      case error_code::F_ATOM_ERROR:
      case error_code::N_ATOM_ERROR:
        return "expected ident";
      case error_code::DEPTH_ERROR:
        return "recursion limit exceeded";
      case error_code::TAPE_ERROR:
      case error_code::INCORRECT_TYPE:
        return "expected value";
      default:
        return std::string(simdjson::error_message(err));
    }
  }

  Expected<void> read_value(od::value v, Value& out, int depth, od::document& doc) {
    const std::string_view tok = v.raw_json_token();
    size_t start = offset(tok.data());
    out.pos_ = pos(start);
    od::json_type type;
    if (auto err = v.type().get(type); err) return fail_err(err, start, "a value");
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj); err) return fail_err(err, start, "an object");
        return read_object(obj, out, depth + 1, doc);
      }
      case od::json_type::array: {
        od::array arr;
        if (auto err = v.get_array().get(arr); err) return fail_err(err, start, "a list");
        return read_array(arr, out, depth + 1, doc);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto err = v.get_string().get(s); err) return fail_err(err, start, "a string");
        out.kind_ = Kind::String;
        out.s_.assign(s);
        return {};
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto err = v.get_bool().get(b); err) return fail_err(err, start, "a value");
        out.kind_ = Kind::Bool;
        out.b_ = b;
        return {};
      }
      case od::json_type::null: {
        bool null = false;
        if (auto err = v.is_null().get(null); err || !null) return fail_at("expected ident", start);
        out.kind_ = Kind::Null;
        return {};
      }
      case od::json_type::number:
        return read_number(v, tok, out, start);
    }
    return fail_at("expected value", start);
  }

  template <class Src>
  Expected<void> read_number(Src& v, std::string_view tok, Value& out, size_t start) {
    od::number_type nt;
    if (auto err = v.get_number_type().get(nt); err) return big_number(tok, out, start);
    switch (nt) {
      case od::number_type::signed_integer: {
        int64_t i = 0;
        if (v.get_int64().get(i)) return big_number(tok, out, start);
        out.kind_ = Kind::Int;
        out.i_ = i;
        return {};
      }
      case od::number_type::unsigned_integer: {
        uint64_t u = 0;
        if (v.get_uint64().get(u)) return big_number(tok, out, start);
        out.kind_ = u > static_cast<uint64_t>(INT64_MAX) ? Kind::UInt : Kind::Int;
        out.u_ = u;
        out.i_ = static_cast<int64_t>(u);
        return {};
      }
      case od::number_type::floating_point_number: {
        double d = 0;
        if (v.get_double().get(d)) return big_number(tok, out, start);
        out.kind_ = Kind::Float;
        out.d_ = d;
        return {};
      }
    }
    return big_number(tok, out, start);
  }

  // Where simdjson gives no number: an integer beyond the 64-bit range, which
  // reads as a floating-point number, or a token outside the JSON grammar
  // (simdjson's message for those is not ours, and a few, such as "1." or a
  // digit followed by a NUL byte, must not be read as their valid prefix).
  Expected<void> big_number(std::string_view tok, Value& out, size_t start) {
    while (!tok.empty() && is_ws(tok.back())) tok.remove_suffix(1);
    if (number_length(tok) != tok.size()) return fail_at("invalid number", start);
    const std::string digits(tok);
    const double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) return fail_at(std::string(out_of_range_), start);
    out.kind_ = Kind::Float;
    out.d_ = d;
    return {};
  }

  // Length of the longest prefix of `s` that is a JSON number
  // (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), or 0 when none is.
  static size_t number_length(std::string_view s) {
    size_t i = 0;
    const auto digits = [&] {
      const size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
      return 0;
    }
    if (i < s.size() && s[i] == '.') {
      const size_t dot = i++;
      if (!digits()) return dot;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      const size_t e = i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return e;
    }
    return i;
  }

  Expected<void> read_object(od::object& obj, Value& out, int depth, od::document& doc) {
    if (depth > max_depth_) return fail_at("recursion limit exceeded", location(doc));
    out.kind_ = Kind::Object;
    // The documents read most (a job's, at every claim) have some thirty
    // fields at their root: room for them at once, not five regrowths that
    // move every member parsed so far.
    if (depth == 1) out.obj_.reserve(kRootMembers);
    for (auto item : obj) {
      od::field f;
      if (auto err = std::move(item).get(f); err) return fail_err(err, location(doc), "an object");
      Member m;
      const char* raw = f.key().raw();
      m.key_pos = pos(offset(raw) - 1);
      std::string_view key;
      if (auto err = f.unescaped_key().get(key); err) return fail_err(err, offset(raw) - 1, "a string");
      m.key.assign(key);
      if (auto st = read_value(f.value(), m.value, depth, doc); !st) return st;
      out.obj_.push_back(std::move(m));
    }
    out.end_ = pos(closing(doc, '}'));
    return {};
  }

  Expected<void> read_array(od::array& arr, Value& out, int depth, od::document& doc) {
    if (depth > max_depth_) return fail_at("recursion limit exceeded", location(doc));
    out.kind_ = Kind::Array;
    out.packed_ = true;  // until an element is not a byte value
    Value e;
    for (auto item : arr) {
      od::value v;
      if (auto err = std::move(item).get(v); err) return fail_err(err, location(doc), "a list");
      e = Value();
      if (auto st = read_value(v, e, depth, doc); !st) return st;
      if (out.packed_ && e.kind_ == Kind::Int && e.i_ >= 0 && e.i_ <= 255) {
        out.s_.push_back(static_cast<char>(e.i_));
        continue;
      }
      out.unpack();
      out.arr_.push_back(std::move(e));
    }
    if (out.packed_ && out.s_.empty()) out.packed_ = false;
    out.end_ = pos(closing(doc, ']'));
    return {};
  }

  std::string_view text_;
  simdjson::padded_string buf_;
  size_t root_end_ = 0;
  size_t scan_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  static constexpr size_t kRootMembers = 32;
  int max_depth_;
  std::string_view out_of_range_;
};

Expected<Document> parse(std::string_view text) { return Parser(text, ParseOptions{}).run(); }

Expected<Document> parse(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

Expected<Document> parse_object(std::string_view text, std::string_view expected) {
  auto doc = parse(text);
  if (!doc) return doc;
  if (!doc->root().is_object()) return std::unexpected(invalid_type(doc->root(), expected));
  return doc;
}

}  // namespace orvane::json
