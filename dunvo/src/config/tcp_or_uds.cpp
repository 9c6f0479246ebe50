/*
 * Renders the TCP address when there is one, otherwise the socket's path.
 */
#include "dunvo/config/tcp_or_uds.hpp"

namespace dunvo::config::tcp_or_uds {

std::string TcpOrUdsAddress::to_string() const {
  if (const auto* tcp = as_tcp()) {
    return tcp->address;
  }
  return as_uds()->path.string();
}

}  // namespace dunvo::config::tcp_or_uds
