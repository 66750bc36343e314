// The document of one periodic task on Redis, the whole value of its key
// periodic:<seg>:<name>: compact JSON holding all eleven members in a fixed
// order, a missing value written as null, byte strings as arrays of byte
// values.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/records/core_error.hpp"
#include "core/records/periodic_entry.hpp"

namespace orvane::storage::redis_backend {

std::string periodic_document(const PeriodicEntry& entry);
json::Expected<PeriodicEntry> read_periodic_document(std::string_view text);
// The reading error as the read-modify-write operations report it.
CoreError malformed_periodic(const json::Error& error);

}  // namespace orvane::storage::redis_backend
