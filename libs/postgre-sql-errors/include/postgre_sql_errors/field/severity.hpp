#pragma once
// The two severity scales of error and notice reports. A severity is read
// from the exact, case-sensitive English word: a server configured to
// translate its messages sends a word no scale knows.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "c_strings/c_str.hpp"

namespace postgre_sql_errors::field::severity {

enum class ErrorSeverity : std::uint8_t { ERROR, FATAL, PANIC };
enum class NoticeSeverity : std::uint8_t { WARNING, NOTICE, DEBUG, INFO, LOG };

template <typename S>
struct Scale;

template <>
struct Scale<ErrorSeverity> {
  static std::optional<ErrorSeverity> parse(c_strings::CStr text) noexcept;
  static c_strings::CStr text(ErrorSeverity s) noexcept;
};

template <>
struct Scale<NoticeSeverity> {
  static std::optional<NoticeSeverity> parse(c_strings::CStr text) noexcept;
  static c_strings::CStr text(NoticeSeverity s) noexcept;
};

template <typename S>
concept Severity = requires(S s, c_strings::CStr c) {
  { Scale<S>::parse(c) } -> std::same_as<std::optional<S>>;
  { Scale<S>::text(s) } -> std::same_as<c_strings::CStr>;
};

template <Severity S>
std::optional<S> parse(c_strings::CStr text) noexcept {
  return Scale<S>::parse(text);
}
template <Severity S>
std::string_view text(S s) noexcept {
  return Scale<S>::text(s).view();
}

}  // namespace postgre_sql_errors::field::severity

template <typename S>
  requires postgre_sql_errors::field::severity::Severity<S>
struct fmt::formatter<S> : fmt::formatter<std::string_view> {
  auto format(S s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(postgre_sql_errors::field::severity::text(s), ctx);
  }
};
