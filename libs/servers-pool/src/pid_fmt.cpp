/*
 * Renders an optional pid: 42 gives "pid 42" from to_string and "pid Some(42)" from debug.
 */
#include "servers_pool/pid_fmt.hpp"

namespace servers_pool::pid_fmt {

std::string PidFmt::to_string() const {
  if (!pid) return "unknown pid";
  return fmt::format("pid {}", *pid);
}

std::string PidFmt::debug() const {
  if (!pid) return "pid None";
  return fmt::format("pid Some({})", *pid);
}

}  // namespace servers_pool::pid_fmt
