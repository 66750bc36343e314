// The record reader: a document's fields by name, in field order.
#include <fmt/format.h>

#include <cassert>

#include "core/json/json.hpp"

namespace orvane::json {

namespace {
// Matches a document's values to a fixed list of field names and settles on one error to report.
// The constructor fills a table of pointers, by key for an object or by position for an array;
// slot then hands out values and records missing ones, and note collects decoding failures. Errors
// compete by text position, packed here as line then column, so finish must come after those
// calls. The pointers lead into the document, which must outlive the reader unchanged.
uint64_t order_of(Pos p) { return (static_cast<uint64_t>(p.line) << 32) | p.column; }
}  // namespace

Fields::Fields(const Value& doc, std::string_view name, std::span<const std::string_view> names)
    : doc_(doc), name_(name), names_(names), values_(names.size(), nullptr) {
  if (doc.is_object()) {
    for (const auto& m : doc.as_object()) {
      size_t i = 0;
      while (i < names.size() && names[i] != m.key) ++i;
      if (i == names.size()) continue;  // unknown keys are skipped
      // The first value stays in the table; the repeated key is reported where it stands.
      if (values_[i] != nullptr) {
        note_error(Error{fmt::format("duplicate field `{}`", m.key), m.key_pos.line, m.key_pos.column},
                   order_of(m.key_pos));
        continue;
      }
      values_[i] = &m.value;
    }
  } else if (doc.is_array()) {
    array_form_ = true;
    const auto& a = doc.as_array();
    for (size_t i = 0; i < a.size() && i < names.size(); ++i) values_[i] = &a[i];
    if (a.size() > names.size())
      note_error(error_at(a[names.size()], "trailing characters"), order_of(a[names.size()].pos()));
  } else {
    note_error(invalid_type(doc, name), 0);
  }
}

const Value* Fields::slot(size_t i, Need need) {
  assert(i < names_.size());
  if (values_[i] != nullptr) return values_[i];
  if (!doc_.is_object() && !doc_.is_array()) return nullptr;
  // In an array an absent optional field is an error as well, since elements are matched by
  // position.
  const bool missing_is_error = need == Need::Required || (array_form_ && need == Need::Optional);
  if (missing_is_error && i < missing_index_) {
    missing_index_ = i;
    const Pos p = doc_.end_pos();
    if (array_form_) {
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
  if (st) return;
  // Order by where the error was found (a bad element inside an array comes
  // after the array's start); errors without a position fall back to v's.
  const Pos p = st.error().line ? Pos{st.error().line, st.error().column} : v.pos();
  note_error(std::move(st.error()), order_of(p));
}

void Fields::note_error(Error e, uint64_t order) {
  // The strict comparison keeps the error noted first when two share a position.
  if (!first_ || order < first_order_) {
    first_ = std::move(e);
    first_order_ = order;
  }
}

const Value* Fields::peek(size_t i) const { return i < values_.size() ? values_[i] : nullptr; }

Ok Fields::finish() const {
  // Misplaced or malformed content is reported ahead of a missing field.
  if (first_) return std::unexpected(*first_);
  if (missing_) return std::unexpected(*missing_);
  return {};
}

}  // namespace orvane::json
