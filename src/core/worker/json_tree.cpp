// Recursive-descent JSON reader for frame headers. Bounded by the header
// limit of its callers and by the nesting cap, so hostile input costs at most
// a few times its own size. Stateless; safe on any thread.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "core/json/utf8.hpp"
#include "core/worker/json_tree_internal.hpp"

namespace orvane::wire::detail {
namespace {

// Turns JSON text into a JsonValue tree and words the type of a value for error messages.
// parse_json clears the result and runs a Parser over the text; value picks a method by the first
// character, and arrays and objects call value again one level deeper. The methods share one
// position that only moves forward and one error text, and a false return passes straight up to
// run, which adds the column. After a failure the tree may be partly filled, so it counts only
// when parse_json returns true.
constexpr int kMaxDepth = 128;  // the header object counts as the first level

// Serves one run over one text. It only views the text, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool run(JsonValue& out, std::string& error) {
    skip_ws();
    if (!value(out, 1)) {
      // The column is the byte offset where parsing stopped, counted from 1.
      error = fmt::format("{} at column {}", err_, pos_ + 1);
      return false;
    }
    skip_ws();
    // Only whitespace may follow the value, so a header line can keep its newline. For "{} x" the
    // position is 3 and the error names column 4.
    if (pos_ != s_.size()) {
      error = fmt::format("trailing characters at column {}", pos_ + 1);
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* what) {
    // Only the pointer is kept, so callers must pass string literals.
    err_ = what;
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "nul" simply compares
    // unequal. The position has not moved, so the column names the start of the word.
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        out.kind = JsonValue::Kind::Null;
        return literal("null");
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.b = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        out.b = false;
        return literal("false");
      case '"':
        out.kind = JsonValue::Kind::String;
        return string(out.text);
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        // Also takes characters that cannot start any value; number then reports "expected value".
        return number(out);
    }
  }

  bool array(JsonValue& out, int depth) {
    // The outermost container has depth 1 and the one at depth 128 is refused, so at most 127
    // containers can be nested. This bounds the recursion and with it the stack use.
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    out.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_ws();
    // An empty list is recognised only here, before the first item. In "[1,]" the loop looks for a
    // value after the comma and fails at the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      out.items.emplace_back();
      // The child is filled in place. Deeper calls append only to the child's own lists, so the
      // reference stays valid.
      if (!value(out.items.back(), depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool object(JsonValue& out, int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    out.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      // Members are kept in text order, and a repeated key adds another entry instead of replacing
      // the first.
      out.members.emplace_back();
      if (!string(out.members.back().first)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      if (!value(out.members.back().second, depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // Encodes one code point in one to four bytes; the caller has already ruled out lone surrogates.
  // 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return true;
  }

  // Validates one UTF-8 sequence starting at pos_ and copies it.
  bool utf8_char(std::string& out) {
    const size_t len = json::utf8_sequence(s_, pos_);
    if (len == 0) return fail("invalid unicode code point");
    out.append(s_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Expects the position on the opening quote and appends the unescaped text to out. Bytes from
  // 0x80 up are checked as whole UTF-8 sequences, so the result does not contain broken ones.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      // Where char is signed, bytes from 0x80 up would be negative and be taken for control
      // characters without this cast.
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character found while parsing a string");
      if (c >= 0x80) {
        if (!utf8_char(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone trailing surrogate in hex escape");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Checks the JSON grammar by hand, then lets the C library convert the accepted token. Integers
  // become Int or UInt when they fit in 64 bits; everything else becomes Float.
  bool number(JsonValue& out) {
    size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return fail(neg ? "invalid number" : "expected value");
    // A leading zero must stand alone, so "0" and "0.5" pass while "01" is refused.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    // The strto functions need a terminated string, which a view into the text does not provide.
    std::string tok(s_.substr(start, pos_ - start));
    if (!is_float) {
      // These functions set errno on overflow but do not clear it on success, so an older value
      // would look like a range error.
      errno = 0;
      if (neg) {
        long long v = std::strtoll(tok.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = JsonValue::Kind::Int;
          out.i = v;
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(tok.c_str(), nullptr, 10);
        if (errno == 0) {
          // UInt is used only above the signed range: 9223372036854775807 is Int and
          // 9223372036854775808 is UInt. 18446744073709551616 fits neither and falls through to
          // Float.
          if (v <= static_cast<unsigned long long>(INT64_MAX)) {
            out.kind = JsonValue::Kind::Int;
            out.i = static_cast<int64_t>(v);
          } else {
            out.kind = JsonValue::Kind::UInt;
            out.u = v;
          }
          return true;
        }
      }
    }
    // Too large for any 64-bit integer, or written with a fraction/exponent.
    out.kind = JsonValue::Kind::Float;
    out.f = std::strtod(tok.c_str(), nullptr);
    // The original spelling is kept so describe_unexpected can quote the number as it was written.
    out.text = tok;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  const char* err_ = "";
};

}  // namespace

bool parse_json(std::string_view text, JsonValue& out, std::string& error) {
  // Clears what an earlier parse left behind, because the parser appends to lists and strings
  // without emptying them.
  out = JsonValue{};
  return Parser(text).run(out, error);
}

// Names the kind found, with its value for scalars, for use inside a larger message: -5 gives
// "integer `-5`". Arrays and objects are named without their contents.
std::string describe_unexpected(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return fmt::format("boolean `{}`", v.b);
    case JsonValue::Kind::Int:
      return fmt::format("integer `{}`", v.i);
    case JsonValue::Kind::UInt:
      return fmt::format("integer `{}`", v.u);
    case JsonValue::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case JsonValue::Kind::String:
      return fmt::format("string \"{}\"", v.text);
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace orvane::wire::detail
