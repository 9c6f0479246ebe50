#pragma once
// Errors of the message layer over the window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "msg_relay/inner.hpp"

namespace msg_relay {

enum class ErrorKind : std::uint8_t {
  HeaderError,            // "Error while processing header"
  BodyError,              // "Error while processing body"
  FlushingError,          // "Flushing error"
  ViewQueryMessage,       // "View query contents error"
  StringizeQueryMessage,  // "Stringize query contents error"
  NormalizeQuery,         // "Normalize query contents error"
  InvalidLength,          // "Invalid packet length ({})"
  UnexpectedIO,           // "Message copy error"
  UnexpectedIO2,          // "Message copy error"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // The window error below HeaderError, BodyError, FlushingError and
  // UnexpectedIO2: callers judge which stream failed by its kind.
  std::optional<inner::Error> window;
  std::int32_t length = 0;  // InvalidLength

  // "Error :: HeaderError" and so on.
  std::string_view description() const noexcept;
  // The variant with its fields by name; `alternate` spreads it over lines
  // with four-blank indentation.
  std::string debug(bool alternate = false) const;

  // The window failed reading from its source stream.
  bool is_read_failure() const noexcept { return window && window->kind == inner::ErrorKind::Reading; }
  // The window failed writing to its destination stream.
  bool is_write_failure() const noexcept { return window && window->kind == inner::ErrorKind::Writing; }
};

Error header_error(inner::Error source);
Error body_error(inner::Error source);
Error flushing_error(inner::Error source);
// `cause` is the text of the lower failure (no NUL, invalid UTF-8).
Error view_query_message(std::string cause);
Error stringize_query_message(std::string cause);
Error normalize_query();
Error invalid_length(std::int32_t length);
Error unexpected_io(const base::IoError& source);
Error unexpected_io2(inner::Error source);

}  // namespace msg_relay
