// The owned document tree: typed access, member lookup and edits, the
// compact dump and equality.
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>

#include "core/json/json.hpp"

namespace orvane::json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Value::Value(Array a) : kind_(Kind::Array), arr_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::Object), obj_(std::move(o)) {}

bool Value::as_bool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
int64_t Value::as_int() const {
  assert(kind_ == Kind::Int);
  return i_;
}
// Also accepts an Int that is not negative, so a caller need not know which integer kind holds the
// number.
uint64_t Value::as_uint() const {
  assert(kind_ == Kind::UInt || (kind_ == Kind::Int && i_ >= 0));
  return kind_ == Kind::UInt ? u_ : static_cast<uint64_t>(i_);
}
// Integers convert too, but beyond 2^53 in magnitude the result may be rounded: 9007199254740993
// becomes 9007199254740992.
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
// A packed array keeps its elements as raw bytes in s_, one byte each, until somebody needs real
// elements. This turns them into Int values in arr_, so the first as_array() call on a packed
// value writes to it even though the method is const.
void Value::unpack() const {
  if (!packed_) return;
  // Element positions are not kept for packed bytes; they take the array's.
  arr_.reserve(s_.size());
  for (unsigned char c : s_) {
    Value e(static_cast<int64_t>(c));
    e.pos_ = pos_;
    arr_.push_back(std::move(e));
  }
  s_.clear();
  s_.shrink_to_fit();
  packed_ = false;
}
const Array& Value::as_array() const {
  assert(kind_ == Kind::Array);
  unpack();
  return arr_;
}
// Unpacking must come first: while packed_ is set the writer and operator== read s_, and edits
// made to arr_ would not be seen.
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
  const auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}
Value* Value::find(std::string_view key) {
  auto& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}
// A missing member and one of another kind both give nullopt. The view points into this tree, so
// it must not outlive the member's string.
std::optional<std::string_view> Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}
// Replaces the value in place, so the member keeps its position. With duplicates only the last one
// changes, the one find returns: setting a to 3 in {"a":1,"a":2} gives {"a":1,"a":3}.
void Value::set(std::string_view key, Value v) {
  if (Value* slot = find(key)) {
    *slot = std::move(v);
    return;
  }
  as_object().push_back(Member{std::string(key), std::move(v), {}});
}
// Removes every duplicate of the key; dropping only the last would let find return an earlier one.
bool Value::erase(std::string_view key) {
  auto& o = as_object();
  auto n = std::erase_if(o, [&](const Member& m) { return m.key == key; });
  return n > 0;
}

void Value::sort_members() {
  if (kind_ == Kind::Array) {
    // A packed array still has its elements in s_, so this loop visits nothing and the array stays
    // packed.
    for (auto& e : arr_) e.sort_members();
    return;
  }
  if (kind_ != Kind::Object) return;
  // A later duplicate replaces an earlier one, as a keyed map would.
  std::map<std::string, Member, std::less<>> sorted;
  for (auto& m : obj_) {
    m.value.sort_members();
    // The key is copied because the whole member, its key included, is moved into the map in the
    // same call.
    auto key = m.key;
    sorted.insert_or_assign(std::move(key), std::move(m));
  }
  obj_.clear();
  for (auto& [k, m] : sorted) obj_.push_back(std::move(m));
}

std::string Value::dump() const {
  std::string out;
  Writer w(out);
  w.value(*this);
  return out;
}

// Kinds must match first, so Int 1, UInt 1 and Float 1.0 all differ. Members are compared in
// stored order; run sort_members on both sides when order should not count.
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
      if (a.packed_ && b.packed_) return a.s_ == b.s_;
      // When only one side is packed, as_array() expands it, so a comparison can change how an
      // operand is stored.
      return a.as_array() == b.as_array();
    case Kind::Object:
      return a.obj_ == b.obj_;
  }
  return false;
}

}  // namespace orvane::json
