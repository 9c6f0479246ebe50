#pragma once
// A backend's process id as log lines show it: "pid 4711", or "unknown pid"
// when the server sent no BackendKeyData.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace servers_pool::pid_fmt {

struct PidFmt {
  std::optional<std::int32_t> pid;

  // "pid 4711" or "unknown pid".
  std::string to_string() const;
  // "pid Some(4711)" or "pid None".
  std::string debug() const;
};

}  // namespace servers_pool::pid_fmt

template <>
struct fmt::formatter<servers_pool::pid_fmt::PidFmt> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::pid_fmt::PidFmt& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
