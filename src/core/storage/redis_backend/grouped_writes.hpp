// Writes to many members of a few keys, sent as one command per key rather
// than one per member: a batch of jobs enters the same status set, pending
// set and indexes, and a variadic SADD or ZADD costs the server one command
// where one per job costs it as many. The end state is the same as the
// per-member commands', so the layout and the readers do not change.
//
// Thread-safety: a value type; not shared.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/redis_backend/pipeline.hpp"

namespace orvane::storage::redis_backend {

class GroupedWrites {
 public:
  void set(std::string key, std::string value);
  // SADD, SREM, ZREM (no score) and ZADD (a score before each member).
  void member(std::string_view verb, const std::string& key, std::string member);
  void scored(const std::string& key, std::string score, std::string member);

  // Appends the commands: one MSET (a SET for one key), then one command per (verb, key) in
  // the order the keys were first named.
  void append_to(Pipeline& pipe) const;
  bool empty() const { return sets_.empty() && groups_.empty(); }

 private:
  std::vector<std::string> sets_;  // key, value, key, value, ...
  std::vector<std::pair<std::string, std::string>> order_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups_;
  std::vector<std::string>& group(std::string_view verb, const std::string& key);
};

// The same grouping inside a script: group(verb, key, a[, b[, c]]) collects
// members (or, with key '', whole arguments: the keys of a DEL, the pairs of
// an MSET) and flush_grouped() sends one command a (verb, key), in the order
// the pairs were first named, in parts small enough for unpack (PART is
// even, so a part never splits a pair). in_parts(verb, key, list) sends one
// such command (key nil: the list is the whole arguments) and
// chunked(verb, list) runs a read over a list in such parts and joins the
// replies.
inline constexpr std::string_view kGroupedWritesLua = R"lua(
local PART = 1000
local grouped, grouped_order = {}, {}
local function group(verb, key, a, b, c)
  local by_key = grouped[verb]
  if not by_key then
    by_key = {}
    grouped[verb] = by_key
  end
  local list = by_key[key]
  if not list then
    list = {}
    by_key[key] = list
    grouped_order[#grouped_order + 1] = {verb, key}
  end
  local n = #list
  list[n + 1] = a
  if b ~= nil then list[n + 2] = b end
  if c ~= nil then list[n + 3] = c end
end
local function in_parts(verb, key, list)
  for i = 1, #list, PART do
    local j = math.min(i + PART - 1, #list)
    if key then redis.call(verb, key, unpack(list, i, j)) else redis.call(verb, unpack(list, i, j)) end
  end
end
local function flush_grouped()
  for _, at in ipairs(grouped_order) do
    local verb, key = at[1], at[2]
    in_parts(verb, key ~= '' and key or nil, grouped[verb][key])
  end
  grouped, grouped_order = {}, {}
end
local function chunked(verb, list)
  local out = {}
  for i = 1, #list, PART do
    for _, v in ipairs(redis.call(verb, unpack(list, i, math.min(i + PART - 1, #list)))) do out[#out + 1] = v end
  end
  return out
end
)lua";

}  // namespace orvane::storage::redis_backend
