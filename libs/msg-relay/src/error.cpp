/*
 * Builds the message layer's errors and turns them into text. The factories fill in the kind, the
 * message and the lower cause; those that wrap a window error also keep it whole in `window`,
 * which the read and write failure tests look at. `debug` prints that window error, or else the
 * plain source text, under the variant's name.
 */
#include "msg_relay/error.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"

namespace msg_relay {

std::string_view Error::description() const noexcept {
  switch (kind) {
    case ErrorKind::HeaderError:
      return "Error :: HeaderError";
    case ErrorKind::BodyError:
      return "Error :: BodyError";
    case ErrorKind::FlushingError:
      return "Error :: FlushingError";
    case ErrorKind::ViewQueryMessage:
      return "Error :: ViewQueryMessage";
    case ErrorKind::StringizeQueryMessage:
      return "Error :: StringizeQueryMessage";
    case ErrorKind::NormalizeQuery:
      return "Error :: NormalizeQuery";
    case ErrorKind::InvalidLength:
      return "Error :: InvalidLength";
    case ErrorKind::UnexpectedIO:
      return "Error :: UnexpectedIO";
    case ErrorKind::UnexpectedIO2:
      return "Error :: UnexpectedIO2";
  }
  return "Error";
}

namespace {

// Cuts the nine characters "Error :: " off the description, so the kind's own name is left. The
// result points into a string literal and therefore outlives the probe. Each enumerator's
// description must keep this prefix.
std::string_view variant_name(ErrorKind kind) {
  constexpr std::string_view prefix = "Error :: ";
  Error probe(kind, std::string());
  return probe.description().substr(prefix.size());
}

}  // namespace

std::string Error::debug(bool alternate) const {
  const std::string_view name = variant_name(kind);
  std::string inner_debug;
  // The window error goes first: errors made by `with_window` carry both it and a source, and its
  // own debug form shows the fields as well.
  if (window) {
    inner_debug = window->debug();
  } else if (source) {
    inner_debug = base::escape::str_debug(source->message);
  }
  if (kind == ErrorKind::InvalidLength) {
    return alternate ? fmt::format("{} {{\n    length: {},\n}}", name, length)
                     : fmt::format("{} {{ length: {} }}", name, length);
  }
  // With no lower cause, as for NormalizeQuery, the bare name is the whole text.
  if (inner_debug.empty()) return std::string(name);
  return alternate ? fmt::format("{} {{\n    source: {},\n}}", name, inner_debug)
                   : fmt::format("{} {{ source: {} }}", name, inner_debug);
}

namespace {

Error with_window(ErrorKind kind, const char* text, inner::Error source) {
  // `as_source` has to run before the move below, which leaves `source` in an unspecified state.
  Error e(kind, text, source.as_source());
  e.window = std::move(source);
  return e;
}

}  // namespace

Error header_error(inner::Error source) {
  return with_window(ErrorKind::HeaderError, "Error while processing header", std::move(source));
}
Error body_error(inner::Error source) {
  return with_window(ErrorKind::BodyError, "Error while processing body", std::move(source));
}
Error flushing_error(inner::Error source) {
  return with_window(ErrorKind::FlushingError, "Flushing error", std::move(source));
}
Error unexpected_io2(inner::Error source) {
  return with_window(ErrorKind::UnexpectedIO2, "Message copy error", std::move(source));
}

Error view_query_message(std::string cause) {
  return Error(ErrorKind::ViewQueryMessage, "View query contents error", base::make_source(std::move(cause)));
}
Error stringize_query_message(std::string cause) {
  return Error(ErrorKind::StringizeQueryMessage, "Stringize query contents error",
               base::make_source(std::move(cause)));
}
Error normalize_query() { return Error(ErrorKind::NormalizeQuery, "Normalize query contents error"); }

Error invalid_length(std::int32_t length) {
  Error e(ErrorKind::InvalidLength, fmt::format("Invalid packet length ({})", length));
  e.length = length;
  return e;
}

// The cause is an I/O error and not a window error, so `window` stays empty and both failure tests
// answer false.
Error unexpected_io(const base::IoError& source) {
  return Error(ErrorKind::UnexpectedIO, "Message copy error", source.as_source());
}

}  // namespace msg_relay
