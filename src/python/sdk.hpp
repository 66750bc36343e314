// The name and version this SDK gives of itself: in the worker registry, in
// a remote executor's greeting to its scheduler, and in a prefork child's to
// its pool (the child reads them from the module, as SDK and SDK_VERSION).
#pragma once

#include <string_view>

namespace orvane::python {

inline constexpr std::string_view kSdkName = "python";
inline constexpr std::string_view kSdkVersion = "2.1.0";

}  // namespace orvane::python
