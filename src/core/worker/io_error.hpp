// IoError: the error of the attach road below the handshake (address, socket,
// TLS). Its kind says what the caller may branch on; its text is the message
// shown to the user. Plain value; safe to move between threads.
#pragma once

#include <expected>
#include <string>

namespace orvane::executor {

enum class IoErrorKind { InvalidInput, InvalidData, TimedOut, UnexpectedEof, Os };

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  std::string message;

  static IoError invalid_input(std::string text) { return {IoErrorKind::InvalidInput, std::move(text)}; }
  static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text)}; }
  static IoError timed_out(std::string text) { return {IoErrorKind::TimedOut, std::move(text)}; }
  static IoError unexpected_eof(std::string text) { return {IoErrorKind::UnexpectedEof, std::move(text)}; }
  // The operating system's text for errno `err`, e.g. "Connection refused (os error 111)".
  static IoError os(int err);
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace orvane::executor
