/*
 * Converts severity words to enum values and back on two separate scales, one for errors and one
 * for notices. Each scale has a single table whose index is the enum's numeric value: parse
 * searches it and text indexes it, so the two directions cannot drift apart.
 */
#include "postgre_sql_errors/field/severity.hpp"

namespace postgre_sql_errors::field::severity {

namespace {
// Must follow the order of ErrorSeverity: PANIC at index 2 is read as the value 2.
constexpr c_strings::CStr kErrorTexts[] = {
    c_strings::CStr::literal("ERROR"),
    c_strings::CStr::literal("FATAL"),
    c_strings::CStr::literal("PANIC"),
};
constexpr c_strings::CStr kNoticeTexts[] = {
    c_strings::CStr::literal("WARNING"), c_strings::CStr::literal("NOTICE"), c_strings::CStr::literal("DEBUG"),
    c_strings::CStr::literal("INFO"),    c_strings::CStr::literal("LOG"),
};

template <typename S, std::size_t N>
std::optional<S> find(const c_strings::CStr (&texts)[N], c_strings::CStr text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    // The whole word has to match; a word of the other scale ends in nullopt.
    if (texts[i] == text) return static_cast<S>(i);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ErrorSeverity> Scale<ErrorSeverity>::parse(c_strings::CStr text) noexcept {
  return find<ErrorSeverity>(kErrorTexts, text);
}
c_strings::CStr Scale<ErrorSeverity>::text(ErrorSeverity s) noexcept { return kErrorTexts[static_cast<int>(s)]; }

std::optional<NoticeSeverity> Scale<NoticeSeverity>::parse(c_strings::CStr text) noexcept {
  return find<NoticeSeverity>(kNoticeTexts, text);
}
c_strings::CStr Scale<NoticeSeverity>::text(NoticeSeverity s) noexcept { return kNoticeTexts[static_cast<int>(s)]; }

}  // namespace postgre_sql_errors::field::severity
