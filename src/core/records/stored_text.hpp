// Texts that storage keeps. PostgreSQL text cannot hold a NUL character (the
// client library would cut the text at it, so "a\0b" and "a" would become one
// key); SQLite keeps it. So that one input gives one result on every backend,
// no backend stores one: the SQL backends refuse every bound text that holds
// NUL (sql_common::refuse_nul_texts, where values are bound), and the texts the
// system records itself from what a task reported (an attempt's error) have it
// replaced before they are written. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::storage {

inline bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The refusal of a text holding NUL, quoting its start so that the caller can
// tell which of its values it was.
CoreError nul_text_error(std::string_view text);

// `text` with each NUL replaced by U+FFFD, for texts that must be recorded
// rather than refused.
std::string without_nul(std::string text);

}  // namespace orvane::storage
