// The executor's settings and the attach address grammar.
#include "core/worker/executor_config.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/records/job_id.hpp"

namespace orvane::executor {
namespace {

// Length of the UTF-8 encoded White_Space character at the front of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  // Read as unsigned because plain char may be signed, and a byte such as 0xc2 would then compare
  // as a negative number.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  // Joins the payload bits of a three-byte sequence: e2 80 83 gives 0x2000 + 0 + 3 = U+2003, a
  // space in the range below. The marker bits are tested before the value is used.
  uint32_t cp = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  if ((b(0) & 0xf0) != 0xe0 || (b(1) & 0xc0) != 0x80 || (b(2) & 0xc0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
               cp == 0x205f || cp == 0x3000;
  return space ? 3 : 0;
}

// The same at the back: tries each encoded length that could end there.
size_t trailing_space(std::string_view s) {
  for (size_t n : {1, 2, 3}) {
    // The match must fill the whole tail. For text ending in ' a', the two-byte tail starts with a
    // space of length 1, not 2, so nothing is cut.
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

IoError IoError::os(int err) { return {IoErrorKind::Os, fmt::format("{} (os error {})", std::strerror(err), err)}; }

// Members are initialised in the order the struct declares them. executor_id comes before sdk
// there, so the id is formatted while sdk_name still holds its text; with the fields swapped it
// would read a moved-from string.
ExecutorConfig::ExecutorConfig(std::string sdk_name, std::string sdk_version)
    : executor_id(fmt::format("{}-executor-{}", sdk_name, new_job_id())),
      sdk(std::move(sdk_name)),
      version(std::move(sdk_version)) {}

IoResult<AttachAddress> parse_attach_address(std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected(IoError::invalid_input("an attach address must not be empty"));
  if (trimmed.starts_with("unix:")) {
    return std::unexpected(IoError::invalid_input("unix socket attach addresses are not supported on this platform"));
  }
  AttachAddress out;
  std::string_view rest = trimmed;
  if (trimmed.starts_with("tls://")) {
    out.is_tls = true;
    rest.remove_prefix(6);
  } else if (trimmed.starts_with("tcp://")) {
    rest.remove_prefix(6);
  }
  out.host_port = rest.starts_with(':') ? fmt::format("127.0.0.1{}", rest) : std::string(rest);
  // Only the presence of a colon is checked here. Whether a valid port follows it is found out by
  // tcp_connect when the address is dialled.
  if (out.host_port.find(':') == std::string::npos) {
    return std::unexpected(IoError::invalid_input(fmt::format(
        "'{}' has no port \u2014 an attach address looks like host:port or unix:/run/orvane.sock", trimmed)));
  }
  return out;
}

}  // namespace orvane::executor
