// The step row format; see step_doc.hpp.
#include "core/storage/redis_backend/step_doc.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/json/json.hpp"

namespace orvane::storage::redis_backend {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kStepFields[] = {"step_key", "kind", "result", "wake_at"};

constexpr std::array<int8_t, 256> decoding_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decoding_table();

struct StepDoc {
  std::string step_key;
  std::string kind;
  std::optional<std::string> result;
  std::optional<int64_t> wake_at;
};

json::Ok read_base64(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto st = json::decode(v, text); !st) return st;
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(json::error_at(v, "invalid base64 text"));
  out = std::move(*bytes);
  return {};
}

json::Expected<StepDoc> decode_step_doc(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  StepDoc d;
  json::Fields f(doc->root(), "struct StepDoc", kStepFields);
  f.req(0, d.step_key).req(1, d.kind).req(2, d.result, read_base64).opt(3, d.wake_at);
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return d;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int8_t v = 0;
      if (j >= 4 - pad) {
        if (c != '=') return std::nullopt;
      } else {
        v = kDecode[static_cast<uint8_t>(c)];
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // Canonical text only: the bits the padding leaves over must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string step_document(std::string_view step_key, StepKind kind, const std::optional<std::string>& result,
                          std::optional<int64_t> wake_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("step_key", step_key).field("kind", step_kind_text(kind)).key("result");
  if (result) {
    w.value(base64_encode(*result));
  } else {
    w.null();
  }
  w.field("wake_at", wake_at).end_object();
  return out;
}

Result<StepRecord> read_step_row(std::string_view job_id, int32_t position, std::string_view row) {
  const size_t nl = row.find('\n');
  if (nl == std::string_view::npos) {
    return fail(CoreError::serialization(fmt::format("malformed step row for job {} at {}", job_id, position)));
  }
  std::string_view stamp = row.substr(0, nl);
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  int64_t created_at = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), created_at);
  if (stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size()) {
    return fail(CoreError::serialization(fmt::format("malformed step timestamp for job {} at {}", job_id, position)));
  }
  auto doc = decode_step_doc(row.substr(nl + 1));
  if (!doc) return fail(CoreError::json(doc.error().text()));
  return StepRecord{std::string(job_id),
                    position,
                    std::move(doc->step_key),
                    doc->kind == "sleep" ? StepKind::Sleep : StepKind::Run,
                    std::move(doc->result),
                    doc->wake_at,
                    created_at};
}

}  // namespace orvane::storage::redis_backend
