// The PostgreSQL form of a statement written with "?" placeholders.
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvane::workflows::sql_common {

// Every "?" becomes "$" and its ordinal from 1, in order of appearance;
// everything else is copied unchanged. It does not look at quoting: no
// workflow statement holds a "?" other than its placeholders.
std::string number_placeholders(std::string_view sql);

}  // namespace orvane::workflows::sql_common
