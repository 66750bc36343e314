// Subject templates and tokens. See subject.hpp.
#include "core/events/subject.hpp"

#include <fmt/format.h>

#include "core/events/text.hpp"

namespace orvane::subject {
namespace {

using events::text::is_control;
using events::text::is_white_space;
using events::text::next_code_point;

// The character as the refusal quotes it: between single quotes, with the
// escapes a reader of the message would expect.
std::string quoted(char32_t c, std::string_view raw) {
  switch (c) {
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case 0:
      return "'\\0'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (is_control(c) || (c != ' ' && is_white_space(c))) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
  return fmt::format("'{}'", raw);
}

// An empty value becomes "_" so that a placeholder never leaves an empty token. The check in
// parse, which puts one "x" for each placeholder, relies on this.
void render_value(std::string& out, std::string_view value) {
  if (value.empty()) {
    out += '_';
    return;
  }
  sanitize_token(out, value);
}

}  // namespace

void sanitize_token(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    const size_t at = i;
    // next_code_point moves i past the character, so at and i enclose its bytes. "a.b c" comes out
    // as "a_b_c".
    const char32_t c = next_code_point(value, i);
    if (c == ' ' || c == '*' || c == '.' || c == '>' || is_control(c) || is_white_space(c)) {
      out += '_';
    } else if (c >= 0x80 && i - at == 1) {
      // A stray byte: never copied into a subject the server would refuse.
      out += '_';
    } else {
      // Copies the original bytes, so a multi-byte character stays unchanged.
      out += value.substr(at, i - at);
    }
  }
}

std::expected<void, std::string> push_literal(std::vector<SubjectSegment>& segments, std::string_view literal) {
  if (literal.empty()) return {};
  for (size_t i = 0; i < literal.size();) {
    const size_t at = i;
    const char32_t c = next_code_point(literal, i);
    // A '.' is allowed here, unlike in sanitize_token, because the template's own dots separate
    // the tokens.
    if (c == '*' || c == '>' || is_white_space(c) || is_control(c))
      return std::unexpected("subject must not contain " + quoted(c, literal.substr(at, i - at)));
  }
  // Reached only when the whole piece passed, so a refusal leaves segments as it was.
  segments.emplace_back(std::string(literal));
  return {};
}

std::expected<SubjectTemplate, std::string> parse(std::string_view text) {
  SubjectTemplate t;
  size_t pos = 0;
  while (true) {
    // Each round handles the text up to the next brace, then the placeholder there. Looking for
    // both braces at once lets a '}' without its '{' be noticed.
    const size_t brace = text.find_first_of("{}", pos);
    if (brace == std::string_view::npos) {
      if (auto st = push_literal(t.segments, text.substr(pos)); !st) return std::unexpected(st.error());
      break;
    }
    if (text[brace] == '}') return std::unexpected("subject has a '}' with no '{'");
    // The text before the brace is checked ahead of the placeholder, which keeps the reported
    // fault the leftmost of the two.
    if (auto st = push_literal(t.segments, text.substr(pos, brace - pos)); !st) return std::unexpected(st.error());
    // Braces don't nest: "{a{b}" gives the name "a{b", which is refused as an unknown field.
    const size_t close = text.find('}', brace + 1);
    if (close == std::string_view::npos) return std::unexpected("subject has an unclosed '{'");
    const std::string_view name = text.substr(brace + 1, close - brace - 1);
    if (name == "namespace") {
      t.segments.emplace_back(SubjectField::Namespace);
    } else if (name == "queue") {
      t.segments.emplace_back(SubjectField::Queue);
    } else if (name == "task") {
      t.segments.emplace_back(SubjectField::Task);
    } else if (name == "type") {
      t.segments.emplace_back(SubjectField::Type);
    } else {
      return std::unexpected(fmt::format(
          "subject names unknown field '{{{}}}'; use {{namespace}}, {{queue}}, {{task}} or {{type}}", name));
    }
    pos = close + 1;
  }
  // Every placeholder renders as at least one character, so a sample with "x"
  // for each shows whether any rendered subject can hold an empty token.
  std::string sample;
  // "jobs.{queue}" gives "jobs.x" and passes; "jobs..{type}" gives "jobs..x" and is refused. Dots
  // must be judged on the joined text, since a single literal such as "." is fine between two
  // placeholders.
  for (const auto& seg : t.segments) {
    if (const auto* lit = std::get_if<std::string>(&seg)) {
      sample += *lit;
    } else {
      sample += 'x';
    }
  }
  bool empty_token =
      sample.empty() || sample.front() == '.' || sample.back() == '.' || sample.find("..") != std::string::npos;
  if (empty_token) return std::unexpected("subject must not be empty, start or end with '.', or contain '..'");
  return t;
}

// Joins the segments in order. With "jobs.{queue}" and the queue "mail.out" the subject is
// "jobs.mail_out", still two tokens.
std::string render(const SubjectTemplate& tmpl, const events::JobEvent& e) {
  std::string out;
  for (const auto& seg : tmpl.segments) {
    if (const auto* lit = std::get_if<std::string>(&seg)) {
      out += *lit;
      continue;
    }
    switch (std::get<SubjectField>(seg)) {
      case SubjectField::Namespace:
        // A missing namespace renders as "default", while one that is present but empty renders as
        // "_".
        render_value(out, e.namespace_ ? std::string_view(*e.namespace_) : std::string_view("default"));
        break;
      case SubjectField::Queue:
        render_value(out, e.queue);
        break;
      case SubjectField::Task:
        render_value(out, e.task_name);
        break;
      case SubjectField::Type:
        // The kind's name is appended without sanitising, as it is looked up from the enum and not
        // taken from the job's text.
        out += events::event_kind_name(e.kind);
        break;
    }
  }
  return out;
}

}  // namespace orvane::subject
