// TallyLine: see tally_line.hpp.
#include "core/log/tally_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/mutex.hpp"

namespace orvane::log {
namespace {

// Cut at a character boundary, so a cut reason stays valid UTF-8.
std::string_view cut(std::string_view text) {
  if (text.size() <= TallyLine::kMaxReasonBytes) return text;
  // text[end] is the first byte left out. If a three-byte character covers 199 to 201, byte 200 is
  // a continuation, so end moves back to 199 and the whole character is dropped.
  size_t end = TallyLine::kMaxReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

TallyLine::TallyLine(std::chrono::milliseconds interval, Now now) : interval_(interval), now_(std::move(now)) {}

std::optional<TallyLine::Summary> TallyLine::add(std::string_view from, std::string_view reason) {
  const auto at = now();
  runtime::MutexLock lock(mutex_);
  ++total_;
  last_from_.assign(cut(from));
  // Matching uses the cut text, so reasons that differ only past the limit share one count.
  const std::string_view kept = cut(reason);
  auto it = std::find_if(reasons_.begin(), reasons_.end(), [&](const auto& r) { return r.first == kept; });
  if (it != reasons_.end()) {
    ++it->second;
  } else if (reasons_.size() < kMaxReasons) {
    reasons_.emplace_back(std::string(kept), 1);
  } else {
    ++others_;
  }
  return take_if_due(false, at);
}

std::optional<TallyLine::Summary> TallyLine::due(bool force) {
  const auto at = now();
  runtime::MutexLock lock(mutex_);
  return take_if_due(force, at);
}

// The caller holds mutex_. An unset summarised_at_ means no summary was given yet, which makes the
// first refusal due at once.
std::optional<TallyLine::Summary> TallyLine::take_if_due(bool force, Clock::time_point at) {
  if (total_ == 0) return std::nullopt;
  if (!force && summarised_at_ && at < *summarised_at_ + interval_) return std::nullopt;
  Summary s{total_, std::move(last_from_), {}};
  for (const auto& [reason, count] : reasons_) {
    if (!s.reasons.empty()) s.reasons += "; ";
    s.reasons += fmt::format("{} ({})", reason, count);
  }
  // others_ grows only once reasons_ is full, so the leading separator always follows a listed
  // reason.
  if (others_ > 0) s.reasons += fmt::format("; other reasons ({})", others_);
  reasons_.clear();
  others_ = 0;
  total_ = 0;
  last_from_.clear();
  // A forced summary restarts the interval too.
  summarised_at_ = at;
  return s;
}

}  // namespace orvane::log
