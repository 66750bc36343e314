// NATS subject templates: "jobs.{namespace}.{queue}.{type}" parsed once when
// the configuration is checked and rendered per event. Values from users' jobs
// go through sanitize_token, so one never splits into extra subject tokens or
// turns into a wildcard. Plain values and pure functions; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/job_event.hpp"

namespace orvane::subject {

enum class SubjectField : uint8_t { Namespace, Queue, Task, Type };

// A literal (non-empty text copied as it stands) or a placeholder.
using SubjectSegment = std::variant<std::string, SubjectField>;

struct SubjectTemplate {
  std::vector<SubjectSegment> segments;
};

// The template, or the refusal message (the first fault from the left wins).
std::expected<SubjectTemplate, std::string> parse(std::string_view text);

// Checks one literal piece and appends it (an empty piece appends nothing).
std::expected<void, std::string> push_literal(std::vector<SubjectSegment>& segments, std::string_view literal);

// The subject of one event. Never fails.
std::string render(const SubjectTemplate& tmpl, const events::JobEvent& event);

// Appends `value`, each space, "*", ".", ">", control character and Unicode
// white-space character replaced by one "_"; every other character as it is.
void sanitize_token(std::string& out, std::string_view value);

}  // namespace orvane::subject
