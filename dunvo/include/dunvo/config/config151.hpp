#pragma once
// Recognition of the previous configuration format (a `servers` list and one
// global `authentication` instead of the `server` section). Nothing read
// from such a file is used: recognising it only turns a load failure into
// the upgrade notice.
#include <string_view>

namespace dunvo::config::config151 {

inline constexpr std::string_view kVersion = "1.5.1";

// True when the whole text reads as a configuration of the previous format.
// Otherwise writes the reason (with its position) and a line feed to
// standard error, straight, not through the logger, and answers false.
// Passwords never appear in that line.
bool check_scheme(std::string_view text);

}  // namespace dunvo::config::config151
