// Reading and patching a stored job document as text, for the scripts that
// handle every job of a drain (the claim and the completion). Decoding the
// whole document with cjson and building strings in Lua is what such a
// script spends most of its time on (the server's one thread pays about as
// much for a decode as for all the writes of a job's claim), while those
// scripts need a handful of fields and replace two or three values: they
// read just those fields, allocating only the strings they need, and build
// the patched document with one concatenation.
//
// Why the text can be trusted: the document is compact JSON written by the
// one writer (Job::to_json), a flat object whose fields come in a fixed order
// and whose strings escape every quote. A `"name":` therefore only ever
// occurs as the key of the top-level field `name`: inside a string each quote
// is preceded by a backslash, and the arrays hold numbers. What the reader
// does not take as it is (a string holding an escape, a number with a
// fraction or an exponent, an array or an object) it reports as unreadable,
// and the caller decodes the document then, as before.
//
// Thread-safety: text constants.
#pragma once

#include <string_view>

namespace orvane::storage::redis_backend {

// field_text(doc, key, from): the value of the field whose key text is `key`
// ('"name":'), searched from `from` on and then from the start: nil for
// null or an absent field, a string, an integer, true or false, or
// UNREADABLE; and where the search for a later field may start.
// The readers of one kind (string_field, number_field; null_or for a field
// that is mostly null, given its key text with "null" after it) take the
// common form with the fewest calls and leave every other to field_text:
// each call into the string library costs the server's thread about as much
// as a small allocation does.
// patch_in_order(doc, f1, t1, f2, t2[, f3, t3]): doc with each `f` replaced
// by its `t`, every `f` found after the one before it; nil when one is not.
// present(v): v is neither nil nor cjson.null.
inline constexpr std::string_view kDocumentTextLua = R"lua(
local UNREADABLE = {}
local function field_text(doc, key, from)
  local s, e = string.find(doc, key, from, true)
  if not s then
    s, e = string.find(doc, key, 1, true)
    if not s then return nil, from end
  end
  local c = string.byte(doc, e + 1)
  if c == 110 then return nil, e + 5 end
  if c == 34 then
    local q = string.find(doc, '"', e + 2, true)
    if not q then return UNREADABLE, from end
    local v = string.sub(doc, e + 2, q - 1)
    if string.find(v, '\\', 1, true) then return UNREADABLE, from end
    return v, q + 1
  end
  if c == 116 then return true, e + 5 end
  if c == 102 then return false, e + 6 end
  local digits = string.match(doc, '^(%-?%d+)[,}]', e + 1)
  if not digits then return UNREADABLE, from end
  return tonumber(digits), e + #digits + 1
end
local function string_field(doc, key, from)
  local s, e = string.find(doc, key, from, true)
  if s then
    local v = string.match(doc, '^"([^"\\]*)"', e + 1)
    if v then return v, e + #v + 3 end
  end
  return field_text(doc, key, from)
end
local function number_field(doc, key, from)
  local s, e = string.find(doc, key, from, true)
  if s then
    local digits = string.match(doc, '^(%-?%d+)[,}]', e + 1)
    if digits then return tonumber(digits), e + #digits + 1 end
  end
  return field_text(doc, key, from)
end
local function null_or(doc, key_null, key, from)
  local s, e = string.find(doc, key_null, from, true)
  if s then return nil, e + 1 end
  return field_text(doc, key, from)
end
local function patch_in_order(doc, f1, t1, f2, t2, f3, t3)
  local s1, e1 = string.find(doc, f1, 1, true)
  if not s1 then return nil end
  local s2, e2 = string.find(doc, f2, e1 + 1, true)
  if not s2 then return nil end
  if not f3 then
    return string.sub(doc, 1, s1 - 1) .. t1 .. string.sub(doc, e1 + 1, s2 - 1) .. t2 .. string.sub(doc, e2 + 1)
  end
  local s3, e3 = string.find(doc, f3, e2 + 1, true)
  if not s3 then return nil end
  return string.sub(doc, 1, s1 - 1) .. t1 .. string.sub(doc, e1 + 1, s2 - 1) .. t2 .. string.sub(doc, e2 + 1, s3 - 1) ..
    t3 .. string.sub(doc, e3 + 1)
end
local function present(v) return v ~= nil and v ~= cjson.null end
)lua";

}  // namespace orvane::storage::redis_backend
