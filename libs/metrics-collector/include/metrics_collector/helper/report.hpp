#pragma once
// The form in which a failed connection attempt is logged: the error and its
// causes, each trimmed of the cause text it repeats.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace metrics_collector::helper {

// Setting this environment variable to 1 turns the trimming off.
inline constexpr std::string_view kFullErrorsVariable = "DUNVO_FULL_ERRORS";

// Uses the variable's value at the first call in the process.
std::string trimmed_report_form(std::string_view text, const base::Source& source);

// The same with the choice made by the caller.
std::string trimmed_report_form(std::string_view text, const base::Source& source, bool trim);

template <typename E>
std::string trimmed_report_form(const E& error) {
  return trimmed_report_form(error.message, error.source);
}

}  // namespace metrics_collector::helper
