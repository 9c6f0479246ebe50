#pragma once
// Reading `listening_address`: a plain text is a TCP address; a one-key map
// `tcp`/`Tcp`/`TCP` over a text or `uds`/`Uds`/`UDS`/`unix`/`Unix`/`UNIX`
// over a path selects the kind. A tagged value is refused like any other
// kind of value, since a tag would name the kind a second way.
#include <expected>

#include "dunvo/config/tcp_or_uds.hpp"
#include "yaml_strict/node.hpp"

namespace dunvo::config::tcp_or_uds {

std::expected<TcpOrUdsAddress, yaml_strict::Error> read_listening_address(const yaml_strict::Node& node);

}  // namespace dunvo::config::tcp_or_uds
