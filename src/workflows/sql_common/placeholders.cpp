// Placeholder numbering. Thread-safety: a pure function.
#include "workflows/sql_common/placeholders.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvane::workflows::sql_common {

std::string number_placeholders(std::string_view sql) {
  std::string out;
  // Placeholders 1 to 9 lengthen the text by one byte and two-digit ones by two, so twelve (15
  // bytes) still fit the spare 16.
  out.reserve(sql.size() + 16);
  unsigned n = 0;
  for (const char c : sql) {
    if (c == '?') {
      fmt::format_to(std::back_inserter(out), "${}", ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::workflows::sql_common
