// The compact writer: string escaping, number texts and the Writer.
#include <fmt/format.h>

#include <cmath>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"

namespace orvane::json {

// Bytes that need no escape are gathered into runs and copied in bulk; a run is flushed only when
// a byte has to be replaced. For a, newline, b: the newline at index 1 flushes "a", run becomes 2,
// the escape is written, and the append after the loop adds "b".
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the current run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const size_t n = utf8_sequence(s, i); n != 0) {
        // Steps over the rest of the sequence, one short because the loop increments i as well.
        // The bytes stay in the current run and are copied unchanged.
        i += n - 1;
        continue;
      }
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    // The pending run must go out before the escape to keep the order. Starting the next run at i
    // + 1 leaves out the raw byte that the switch replaces.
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
  // JSON has no text for NaN or infinity, so these are written as null and do not read back as a
  // Float.
  if (!std::isfinite(d)) return "null";
  std::string s = fmt::format("{}", d);
  // Keep a float a float when read back: 1.0 is written "1.0", not "1".
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Runs before each key and value to decide on the comma. first_ holds one flag per open container,
// true until something is written in it. In {"a":1,"b":2}, key a clears the flag, 1 only uses up
// after_key_, and key b finds the flag false and writes the comma. At top level the stack is empty
// and nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
// Needs a matching begin_object, since it pops that level's flag. The parent's flag was already
// updated when the object was opened.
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
// Gives the same text as an array of Ints without building any Value. The reserve covers the worst
// case, three digits and a comma per byte plus the closing bracket.
Writer& Writer::bytes(std::span<const uint8_t> b) {
  separate();
  out_.push_back('[');
  out_.reserve(out_.size() + b.size() * 4 + 1);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out_.push_back(',');
    // Payloads can be large: write the 1-3 digits without a formatter call.
    const unsigned v = b[i];
    // 105 is written as 1, 0, 5: the tens test looks at the whole value, so an inner zero is kept,
    // while 7 gives one digit.
    if (v >= 100) out_.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out_.push_back(static_cast<char>('0' + v / 10 % 10));
    out_.push_back(static_cast<char>('0' + v % 10));
  }
  out_.push_back(']');
  return *this;
}
// The text is neither checked nor escaped; the caller must pass exactly one complete JSON value
// for the output to stay valid.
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
// Recurses once per nesting level. Duplicate members are written as stored.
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
      // Reads s_ directly, because as_array() would unpack the value just to print it.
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

}  // namespace orvane::json
