// Parser bridge (simdjson on-demand -> owned Value tree), the writer and the
// typed readers. No shared state except one parser per thread.
#include "core/json/json.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "core/json/utf8.hpp"

namespace orvane::json {

namespace od = simdjson::ondemand;

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------
// Value

Value::Value(Array a) : kind_(Kind::Array), arr_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::Object), obj_(std::move(o)) {}

// The kind is checked by assert alone, here and in the accessors below, so callers test the kind
// before they ask for the content.
bool Value::as_bool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
int64_t Value::as_int() const {
  assert(kind_ == Kind::Int);
  return i_;
}
// A non-negative Int is accepted as well, because the parser stores integers up to INT64_MAX as
// Int.
uint64_t Value::as_uint() const {
  assert(kind_ == Kind::UInt || (kind_ == Kind::Int && i_ >= 0));
  return kind_ == Kind::UInt ? u_ : static_cast<uint64_t>(i_);
}
// Works for the three numeric kinds; integers beyond 2^53 may be rounded by the conversion.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(i_);
    case Kind::UInt:
      return static_cast<double>(u_);
    default:
      assert(kind_ == Kind::Float);
      return d_;
  }
}
const std::string& Value::as_string() const {
  assert(kind_ == Kind::String);
  return s_;
}
std::string& Value::as_string() {
  assert(kind_ == Kind::String);
  return s_;
}
// Turns the packed bytes into one Int value each, and does nothing when the array is already
// expanded. It is const but rewrites the storage, which is why reading a packed array through a
// const reference can still change its inner form.
void Value::unpack() const {
  if (!packed_) return;
  // Element positions are not kept for packed bytes; they take the array's.
  arr_.reserve(s_.size());
  // Reading as unsigned char keeps bytes above 127 positive: the byte 0xFF becomes 255, not -1.
  for (unsigned char c : s_) {
    Value e(static_cast<int64_t>(c));
    e.pos_ = pos_;
    arr_.push_back(std::move(e));
  }
  // From here on arr_ holds the content; s_ gives its memory back and the flag drops, so the two
  // forms do not exist side by side.
  s_.clear();
  s_.shrink_to_fit();
  packed_ = false;
}
// Expands a packed array before returning it. Code that can work on the bytes checks packed_ first
// to avoid that cost.
const Array& Value::as_array() const {
  assert(kind_ == Kind::Array);
  unpack();
  return arr_;
}
Array& Value::as_array() {
  assert(kind_ == Kind::Array);
  unpack();
  return arr_;
}
const Object& Value::as_object() const {
  assert(kind_ == Kind::Object);
  return obj_;
}
Object& Value::as_object() {
  assert(kind_ == Kind::Object);
  return obj_;
}

// The last member wins, as in a keyed map built from the text.
const Value* Value::find(std::string_view key) const {
  // Searching from the back finds the last duplicate without removing the others. The object is
  // not indexed, so each lookup is a linear scan.
  const auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}
// The pointer leads into the member list, so adding or erasing members can invalidate it.
Value* Value::find(std::string_view key) {
  auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}
// An absent key and a value of another kind both give nullopt. The view points into the stored
// string and lasts as long as that string is left alone.
std::optional<std::string_view> Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}
// With duplicate keys this replaces the last one, the same member that find returns, so a later
// find sees the new value.
void Value::set(std::string_view key, Value v) {
  if (Value* slot = find(key)) {
    *slot = std::move(v);
    return;
  }
  // A new key goes to the end, which keeps the existing members in their order.
  as_object().push_back(Member{std::string(key), std::move(v), {}});
}
// Removes every member with the key. Taking out just the last one would let find bring up an
// earlier duplicate.
bool Value::erase(std::string_view key) {
  auto& o = as_object();
  auto n = std::erase_if(o, [&](const Member& m) { return m.key == key; });
  return n > 0;
}

// Sorts objects by key at all depths, comparing keys byte by byte, while array elements keep their
// order.
void Value::sort_members() {
  if (kind_ == Kind::Array) {
    // Goes through arr_ directly and not through as_array, so a packed array stays packed; its
    // bytes have no members to sort.
    for (auto& e : arr_) e.sort_members();
    return;
  }
  if (kind_ != Kind::Object) return;
  // A later duplicate replaces an earlier one, as a keyed map would.
  std::map<std::string, Member, std::less<>> sorted;
  for (auto& m : obj_) {
    m.value.sort_members();
    // The map needs a key of its own, since the member is moved in together with the key it holds.
    auto key = m.key;
    sorted.insert_or_assign(std::move(key), std::move(m));
  }
  // What remains in the list are moved-from members; they are dropped before the sorted ones are
  // put back.
  obj_.clear();
  for (auto& [k, m] : sorted) obj_.push_back(std::move(m));
}

// The writer appends to the local string as it walks the tree, so the text is complete when value
// returns.
std::string Value::dump() const {
  std::string out;
  Writer w(out);
  w.value(*this);
  return out;
}

// Kinds must match before contents are compared, so the integer 1 and the float 1.0 are unequal.
// Arrays and objects compare in order, which makes two objects with the same members in a
// different order unequal unless sort_members ran on both.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Int:
      return a.i_ == b.i_;
    case Kind::UInt:
      return a.u_ == b.u_;
    case Kind::Float:
      return a.d_ == b.d_;
    case Kind::String:
      return a.s_ == b.s_;
    case Kind::Array:
      // Two packed arrays compare as byte strings. If just one is packed, as_array expands it
      // first so that both sides have elements to compare.
      if (a.packed_ && b.packed_) return a.s_ == b.s_;
      return a.as_array() == b.as_array();
    case Kind::Object:
      return a.obj_ == b.obj_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Builds the tree from simdjson's lazy iterator. Offsets only ever grow while
// the tree is built, so line/column are tracked incrementally.
class Parser {
 public:
  // Keeps a view of the caller's text for positions and messages, and a wrapped copy for simdjson.
  // The requested depth can lower the limit but not raise it above kMaxParseDepth.
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text),
        buf_(wrap(text)),
        max_depth_(std::min(options.max_depth, kMaxParseDepth)),
        out_of_range_(options.out_of_range) {}

  Expected<Document> run() {
    size_t start = 0;
    while (start < text_.size() && is_ws(text_[start])) ++start;
    // Blank text is caught before wrapping, because the added brackets would turn it into a valid
    // empty array.
    if (start == text_.size()) return fail_at("EOF while parsing a value", text_.size());

    // The text is parsed as the one element of an array around it: the root
    // then needs no scalar-document special cases, and whatever follows the
    // root shows up as a second element (trailing characters) rather than as
    // an unbalanced document.
    static thread_local od::parser parser;
    od::document doc;
    // The parser is reused by later calls on the same thread, so whatever is kept from this
    // document must be copied out before run returns.
    if (auto err = parser.iterate(buf_).get(doc); err) return fail_err(err, start, "a value");
    od::array wrapper;
    if (auto err = doc.get_array().get(wrapper); err) return fail_err(err, start, "a value");

    Document out;
    bool have_root = false;
    for (auto item : wrapper) {
      od::value v;
      if (auto err = std::move(item).get(v); err) {
        // Without a root the error lies in the value itself; once there is a root, the same
        // failure means something follows it.
        if (!have_root) return fail_err(err, location(doc), "a value");
        // The root took the wrapper's closing bracket as its own: the text
        // ended inside the root.
        if (after_blank(root_end_) >= text_.size())
          return fail_at(out.root_.is_object() ? "EOF while parsing an object" : "EOF while parsing a list",
                         text_.size());
        return fail_at("trailing characters", after_blank(root_end_));
      }
      // For the text `1,2` the root ends at the comma, so the error is placed there, at column 2.
      if (have_root) return fail_at("trailing characters", after_blank(root_end_));
      if (auto st = read_value(v, out.root_, 0, doc); !st) return std::unexpected(st.error());
      have_root = true;
      // Records where the next token starts after the root. The checks for trailing text use it,
      // as by then the iterator may have moved on.
      root_end_ = location(doc);
    }
    // A text such as `]` closes the wrapper before any element was read.
    if (!have_root) return fail_at("expected value", start);
    // The loop above ends at the first closing bracket it meets at the top: a
    // stray one after the root (`{}]`) closes the wrapper early, and the rest
    // of the text, unread, is still ahead of the iterator.
    const char* unread = nullptr;
    if (!doc.current_location().get(unread)) return fail_at("trailing characters", after_blank(root_end_));
    return out;
  }

 private:
  // Makes room for the two brackets; padded_string itself adds the spare bytes that simdjson may
  // read past the end.
  static simdjson::padded_string wrap(std::string_view text) {
    simdjson::padded_string buf(text.size() + 2);
    buf.data()[0] = '[';
    std::copy(text.begin(), text.end(), buf.data() + 1);
    buf.data()[text.size() + 1] = ']';
    return buf;
  }

  // Offset in the caller's text (the wrapper's bracket sits before it).
  size_t offset(const char* p) const {
    // Buffer index 1 is offset 0 in the caller's text. The opening bracket at index 0 is also
    // mapped to 0, so the subtraction cannot wrap around.
    const auto off = static_cast<size_t>(p - buf_.data());
    return off == 0 ? 0 : off - 1;
  }

  size_t after_blank(size_t off) const {
    while (off < text_.size() && is_ws(text_[off])) ++off;
    return off;
  }

  // Position (1-based line and column) of byte offset `off`.
  Pos pos(size_t off) {
    // The wrapper's closing bracket lies beyond the text; clamping places errors there just after
    // the last character.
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
    // simdjson reports an error here when no token is left, which is read as the end of the text.
    if (doc.current_location().get(p) || p == nullptr) return text_.size();
    size_t off = offset(p);
    return off > text_.size() ? text_.size() : off;
  }

  // Offset of the closing bracket just consumed: the last `close` before the
  // next token.
  size_t closing(od::document& doc, char close) {
    size_t off = location(doc);
    if (off > text_.size()) off = text_.size();
    // The offset is lowered before the comparison, so the next token itself is not taken for the
    // match. In `{"a":{}}` the token after the inner object is the outer brace at 7, and the
    // search finds the inner one at 6.
    while (off > 0) {
      --off;
      if (text_[off] == close) return off;
    }
    return 0;
  }

  // Turns a byte offset into a positioned error. The result converts to the failure side of the
  // various Expected types used by the callers.
  std::unexpected<Error> fail_at(std::string message, size_t off) {
    Pos p = pos(off);
    return std::unexpected(Error{std::move(message), p.line, p.column});
  }

  // Translates a simdjson error into the messages used here; `inside` names the construct being
  // read and ends up in the end-of-text messages.
  std::unexpected<Error> fail_err(simdjson::error_code err, size_t off, std::string_view inside) {
    // Reaching the added bracket means the text ran out, whatever code simdjson gives for it. Too
    // much nesting keeps its own message.
    if (off >= text_.size() && err != simdjson::error_code::DEPTH_ERROR)
      return fail_at(fmt::format("EOF while parsing {}", inside), text_.size());
    std::string message = syntax_message(err, inside);
    if (message == "expected value" && off < text_.size()) {
      // Name the two mistakes that the neighbouring characters give away.
      size_t p = off;
      while (p > 0 && is_ws(text_[p - 1])) --p;
      // This is the last character before the error that is not blank. For `[1, ]` with the error
      // at offset 4, the search steps over the blank and finds the comma at 2.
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
        // The construct being read decides the wording, for example "EOF while parsing a list".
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
        // Codes without a wording of their own fall back to simdjson's text.
        return std::string(simdjson::error_message(err));
    }
  }

  // Reads one value of whatever type and recurses for containers. The depth passed in counts the
  // containers already open, so scalars do not add to it.
  Expected<void> read_value(od::value v, Value& out, int depth, od::document& doc) {
    // The raw token is taken before the value is consumed: its address gives the position, and its
    // text is needed later if the number has to be read by hand.
    const std::string_view tok = v.raw_json_token();
    size_t start = offset(tok.data());
    out.pos_ = pos(start);
    od::json_type type;
    if (auto err = v.type().get(type); err) return fail_err(err, start, "a value");
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj); err) return fail_err(err, start, "an object");
        // The depth grows by one on entering a container; the limit itself is checked by the
        // callee.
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
        // The view points into the parser's string buffer, which the next parse reuses, so the
        // characters are copied.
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
        // A token that starts like null but is not null ends up here, either as an error or as a
        // false result.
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
    // A failure at this point is not final: big_number decides from the raw token whether it is a
    // large integer or malformed.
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
        // Keeps one representation per integer: 9223372036854775807 is stored as Int and
        // 9223372036854775808 as UInt. Comparison depends on this, since it treats the two kinds
        // as different.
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
    // The whole token must match. For "01" the length is 1 out of 2 characters, so it is refused
    // and not read as 0.
    if (number_length(tok) != tok.size()) return fail_at("invalid number", start);
    // strtod needs a terminating NUL, which a view into the buffer does not have.
    const std::string digits(tok);
    const double d = std::strtod(digits.c_str(), nullptr);
    // A value such as 1e999 overflows to infinity; it is refused with the message the caller chose
    // in the options.
    if (!std::isfinite(d)) return fail_at(std::string(out_of_range_), start);
    out.kind_ = Kind::Float;
    out.d_ = d;
    return {};
  }

  // Length of the longest prefix of `s` that is a JSON number
  // (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), or 0 when none is.
  static size_t number_length(std::string_view s) {
    // The index moves through sign, integer part, fraction and exponent in turn. An incomplete
    // fraction or exponent is left out of the length.
    size_t i = 0;
    const auto digits = [&] {
      const size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      // A leading zero stands alone, so digits after it are not counted.
      ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
      return 0;
    }
    if (i < s.size() && s[i] == '.') {
      // Remembers the dot so that "1." yields 1, the length of the valid part before it.
      const size_t dot = i++;
      if (!digits()) return dot;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // Works like the dot above: "1.5e" yields 3, without the dangling exponent.
      const size_t e = i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return e;
    }
    return i;
  }

  Expected<void> read_object(od::object& obj, Value& out, int depth, od::document& doc) {
    // The root container has depth 1. With a limit of 2, `[[1]]` is read and `[[[1]]]` is refused.
    if (depth > max_depth_) return fail_at("recursion limit exceeded", location(doc));
    out.kind_ = Kind::Object;
    for (auto item : obj) {
      od::field f;
      if (auto err = std::move(item).get(f); err) return fail_err(err, location(doc), "an object");
      Member m;
      // The raw key is fetched first because unescaped_key consumes it.
      const char* raw = f.key().raw();
      // raw points behind the opening quote, so one is taken off to place the key at its quote.
      // Doing this before reading the value keeps offsets growing and spares pos a rescan.
      m.key_pos = pos(offset(raw) - 1);
      std::string_view key;
      if (auto err = f.unescaped_key().get(key); err) return fail_err(err, offset(raw) - 1, "a string");
      m.key.assign(key);
      if (auto st = read_value(f.value(), m.value, depth, doc); !st) return st;
      // Duplicate keys are kept in text order; find, sort_members and the record reader each apply
      // their own rule to them.
      out.obj_.push_back(std::move(m));
    }
    // The end position is where a missing field is reported later, so it has to point at this
    // object's own brace.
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
      // The variable is reused and may have been moved from, so it is reset before each element.
      e = Value();
      if (auto st = read_value(v, e, depth, doc); !st) return st;
      // Bytes are appended to s_ as long as every element so far was an integer from 0 to 255.
      if (out.packed_ && e.kind_ == Kind::Int && e.i_ >= 0 && e.i_ <= 255) {
        out.s_.push_back(static_cast<char>(e.i_));
        continue;
      }
      // For [1,300,2] the 1 is packed, 300 expands the array to hold 1 as an element, and both 300
      // and 2 are then appended as elements. Once expanded, the call returns at once.
      out.unpack();
      out.arr_.push_back(std::move(e));
    }
    // An empty array is stored in the ordinary form, as no element has shown it to be bytes.
    if (out.packed_ && out.s_.empty()) out.packed_ = false;
    out.end_ = pos(closing(doc, ']'));
    return {};
  }

  std::string_view text_;
  simdjson::padded_string buf_;
  size_t root_end_ = 0;
  // scan_, line_ and line_start_ belong together: they describe the line at the offset that pos
  // reached last, and are reset together when it starts over.
  size_t scan_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  int max_depth_;
  // A view, like text_, so the options' message must live until run returns.
  std::string_view out_of_range_;
};

Expected<Document> parse(std::string_view text) { return Parser(text, ParseOptions{}).run(); }

Expected<Document> parse(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

// Parses with the default options and then insists on an object at the root; `expected` completes
// the error text for other kinds.
Expected<Document> parse_object(std::string_view text, std::string_view expected) {
  auto doc = parse(text);
  if (!doc) return doc;
  if (!doc->root().is_object()) return std::unexpected(invalid_type(doc->root(), expected));
  return doc;
}

// ---------------------------------------------------------------------------
// Writer

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the current run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const size_t n = utf8_sequence(s, i); n != 0) {
        // Skips the rest of a valid multi-byte sequence; the loop's own increment accounts for the
        // last byte.
        i += n - 1;
        continue;
      }
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    // Writes the run up to, but not including, the current byte and starts the next one behind it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x80) {
          // The readers refuse text that is not UTF-8; what is written must
          // read back, so each such byte becomes U+FFFD.
          out += kReplacementCharacter;
          break;
        }
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string format_double(double d) {
  // JSON has no notation for infinity or NaN, so they are written as null and read back as null,
  // not as a number.
  if (!std::isfinite(d)) return "null";
  std::string s = fmt::format("{}", d);
  // Keep a float a float when read back: 1.0 is written "1.0", not "1".
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Runs ahead of every key and value and decides about the comma. A value right after a key gets
// none, as the key has already dealt with it.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container there is nothing to separate, so values written there follow one another
  // without a comma.
  if (first_.empty()) return;
  // first_ holds one flag per open container. For {"a":1,"b":2} the flag is true at "a", which
  // adds no comma and clears it, so "b" gets one.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

// separate must run before the push, because the comma belongs to the enclosing container and not
// to the new one.
Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
// Must pair with begin_object: it pops the flag of the innermost container without checking that
// one is open or what type it is.
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
// After a key exactly one value must follow, since after_key_ suppresses the separator for the
// next item.
Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::value(int64_t i) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}
Writer& Writer::value(uint64_t u) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}
Writer& Writer::value(double d) {
  separate();
  out_ += format_double(d);
  return *this;
}
Writer& Writer::value(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}
// Writes an array of numbers in one go. It places its own commas and therefore pushes no flag.
Writer& Writer::bytes(std::span<const uint8_t> b) {
  separate();
  out_.push_back('[');
  // A byte takes at most three digits and a comma, hence four characters each, plus one for the
  // bracket.
  out_.reserve(out_.size() + b.size() * 4 + 1);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out_.push_back(',');
    // Payloads can be large: write the 1-3 digits without a formatter call.
    const unsigned v = b[i];
    if (v >= 100) out_.push_back(static_cast<char>('0' + v / 100));
    // The test looks at the whole number, so inner zeros survive: 207 gives 2, then 0, then 7,
    // while 7 gives a single digit.
    if (v >= 10) out_.push_back(static_cast<char>('0' + v / 10 % 10));
    out_.push_back(static_cast<char>('0' + v % 10));
  }
  out_.push_back(']');
  return *this;
}
// The text goes in unchecked, with just the separator handled, so the caller must supply one
// complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}
Writer& Writer::value(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) value(std::string_view(s));
  return end_array();
}
// Walks the tree recursively and sends each value to the overload for its kind; separators come
// from those calls.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return value(v.as_bool());
    case Kind::Int:
      return value(v.as_int());
    case Kind::UInt:
      return value(v.as_uint());
    case Kind::Float:
      return value(v.as_double());
    case Kind::String:
      return value(std::string_view(v.as_string()));
    case Kind::Array:
      // Packed arrays are written straight from their bytes, which gives the same text as the loop
      // below without expanding the value.
      if (v.packed_) return bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.s_.data()), v.s_.size()));
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Typed reading

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Kind::UInt:
      return fmt::format("integer `{}`", v.as_uint());
    case Kind::Float:
      return fmt::format("floating point `{}`", format_double(v.as_double()));
    // The string is quoted and escaped as in JSON, so control characters in the input do not reach
    // the message as they are.
    case Kind::String: {
      std::string s = "string ";
      append_string(s, v.as_string());
      return s;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error error_at(const Value& at, std::string message) {
  return Error{std::move(message), at.pos().line, at.pos().column};
}
Error invalid_type(const Value& at, std::string_view expected) {
  return error_at(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}
Error invalid_value(const Value& at, std::string_view expected) {
  return error_at(at, fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

// Lists the accepted names for an error text, with separate wording for none, one and two names.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(const Value& at, std::string_view got, std::span<const std::string_view> names) {
  return error_at(at, fmt::format("unknown variant `{}`, expected {}", got, expected_names(names)));
}

namespace {

// Shared by the integer overloads. A number of the right kind but out of range is an invalid
// value; anything that is not an integer is an invalid type, including a float such as 1.0.
template <class I>
Ok decode_int(const Value& v, I& out, std::string_view name) {
  if (v.kind() == Kind::Int) {
    const int64_t i = v.as_int();
    if constexpr (std::is_signed_v<I>) {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
        return std::unexpected(invalid_value(v, name));
    } else {
      // Negative numbers are ruled out before the cast, which would map -1 to the largest
      // uint64_t.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<I>::max())
        return std::unexpected(invalid_value(v, name));
    }
    out = static_cast<I>(i);
    return {};
  }
  if (v.kind() == Kind::UInt) {
    // Decided at compile time: for the other integer types the assignment is not even compiled,
    // and a UInt is reported as out of range.
    if constexpr (std::is_same_v<I, uint64_t>) {
      out = v.as_uint();
      return {};
    }
    return std::unexpected(invalid_value(v, name));
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

Ok decode(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}
Ok decode(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}
Ok decode(const Value& v, int32_t& out) { return decode_int(v, out, "i32"); }
Ok decode(const Value& v, int64_t& out) { return decode_int(v, out, "i64"); }
Ok decode(const Value& v, uint8_t& out) { return decode_int(v, out, "u8"); }
Ok decode(const Value& v, uint32_t& out) { return decode_int(v, out, "u32"); }
Ok decode(const Value& v, uint64_t& out) { return decode_int(v, out, "u64"); }
Ok decode(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}
Ok decode(const Value& v, std::vector<uint8_t>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  // Copies the stored bytes directly; calling as_array here would first expand each byte into a
  // full value.
  if (v.packed_) {
    out.assign(v.s_.begin(), v.s_.end());
    return {};
  }
  // Collecting in a local vector leaves the caller's output unchanged if a later element fails.
  std::vector<uint8_t> bytes;
  bytes.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    uint8_t b = 0;
    // Each element goes through the u8 overload, so [1,256] fails at 256 with that element's
    // position.
    if (auto st = decode(e, b); !st) return st;
    bytes.push_back(b);
  }
  out = std::move(bytes);
  return {};
}
Ok decode(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    // The error is raised for the element, so its position and description are those of the
    // element and not of the list.
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    list.push_back(e.as_string());
  }
  out = std::move(list);
  return {};
}
Ok decode(const Value& v, Value& out) {
  out = v;
  return {};
}

// Returns an index into `names`, from either a plain string or an object with a single null
// member.
Expected<size_t> decode_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto index = [&](std::string_view s) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto i = index(v.as_string())) return *i;
    return std::unexpected(unknown_variant(v, v.as_string(), names));
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    // There is no key to point at in an empty object, so the error goes to its closing brace.
    if (o.empty()) return std::unexpected(Error{"expected value", v.end_pos().line, v.end_pos().column});
    if (o.size() > 1) {
      const Pos p = o[1].key_pos;
      return std::unexpected(Error{"expected value", p.line, p.column});
    }
    auto i = index(o[0].key);
    if (!i) {
      const Pos p = o[0].key_pos;
      return std::unexpected(
          Error{fmt::format("unknown variant `{}`, expected {}", o[0].key, expected_names(names)), p.line, p.column});
    }
    // The name is checked before the content, so an unknown name is reported even if its value is
    // wrong too.
    if (!o[0].value.is_null()) return std::unexpected(invalid_type(o[0].value, "unit"));
    return *i;
  }
  return std::unexpected(error_at(v, "expected value"));
}

// ---------------------------------------------------------------------------
// Record reader

namespace {
uint64_t order_of(Pos p) { return (static_cast<uint64_t>(p.line) << 32) | p.column; }
}  // namespace

// Resolves the fields up front. Afterwards values_[i] points at the value for names[i], or is null
// if the document has none.
Fields::Fields(const Value& doc, std::string_view name, std::span<const std::string_view> names)
    : doc_(doc), name_(name), names_(names), values_(names.size(), nullptr) {
  if (doc.is_object()) {
    for (const auto& m : doc.as_object()) {
      size_t i = 0;
      while (i < names.size() && names[i] != m.key) ++i;
      if (i == names.size()) continue;  // unknown keys are skipped
      // Unlike find, the reader treats a repeated field as an error and keeps the first value.
      if (values_[i] != nullptr) {
        note_error(Error{fmt::format("duplicate field `{}`", m.key), m.key_pos.line, m.key_pos.column},
                   order_of(m.key_pos));
        continue;
      }
      values_[i] = &m.value;
    }
  } else if (doc.is_array()) {
    array_form_ = true;
    // A packed array is expanded by this call, so the pointers taken below lead to real elements.
    const auto& a = doc.as_array();
    for (size_t i = 0; i < a.size() && i < names.size(); ++i) values_[i] = &a[i];
    if (a.size() > names.size())
      note_error(error_at(a[names.size()], "trailing characters"), order_of(a[names.size()].pos()));
  } else {
    // Order 0 sorts before any real position, so a document of the wrong kind is reported ahead of
    // whatever else is noted.
    note_error(invalid_type(doc, name), 0);
  }
}

// Returns the value of field i, or null after recording its absence if that counts as an error.
// The index must be within the name list.
const Value* Fields::slot(size_t i, Need need) {
  assert(i < names_.size());
  if (values_[i] != nullptr) return values_[i];
  // The constructor has already noted the wrong kind; a missing field on top would add nothing.
  if (!doc_.is_object() && !doc_.is_array()) return nullptr;
  const bool missing_is_error = need == Need::Required || (array_form_ && need == Need::Optional);
  // The lowest missing index wins, so the error does not depend on the order in which the fields
  // are asked for.
  if (missing_is_error && i < missing_index_) {
    missing_index_ = i;
    const Pos p = doc_.end_pos();
    if (array_form_) {
      // An array with one element for three names gives "invalid length 1, expected ... with 3
      // elements" when field 1 is asked for.
      missing_ = Error{fmt::format("invalid length {}, expected {} with {} element{}", i, name_, names_.size(),
                                   names_.size() == 1 ? "" : "s"),
                       p.line, p.column};
    } else {
      missing_ = Error{fmt::format("missing field `{}`", names_[i]), p.line, p.column};
    }
  }
  return nullptr;
}

void Fields::note(const Value& v, Ok st) {
  // Success is ignored, so the result of a decode can be passed in without a test.
  if (st) return;
  // Order by where the error was found (a bad element inside an array comes
  // after the array's start); errors without a position fall back to v's.
  const Pos p = st.error().line ? Pos{st.error().line, st.error().column} : v.pos();
  note_error(std::move(st.error()), order_of(p));
}

void Fields::note_error(Error e, uint64_t order) {
  // Just the error earliest in the text is kept; at equal positions the one noted first stays.
  if (!first_ || order < first_order_) {
    first_ = std::move(e);
    first_order_ = order;
  }
}

// Looks without recording an absence, and an index out of range gives null instead of an
// assertion.
const Value* Fields::peek(size_t i) const { return i < values_.size() ? values_[i] : nullptr; }

// Call it after the fields have been read. An error found in the text takes precedence over a
// missing field, which is known only at the document's end.
Ok Fields::finish() const {
  if (first_) return std::unexpected(*first_);
  if (missing_) return std::unexpected(*missing_);
  return {};
}

}  // namespace orvane::json
