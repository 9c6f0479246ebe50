#include "metrics_collector/helper/collector_address.hpp"

namespace metrics_collector::helper::collector_address {

std::expected<CollectorAddress, ParseError> CollectorAddress::parse(std::string_view text) {
  using ipc_spsc::domain_socket::UnixAddress;
  if (text.empty()) return std::unexpected(ParseError(ParseErrorKind::Empty, "Unix address can not be empty"));
  auto address = text.front() == '@' ? UnixAddress::abstract(text.substr(1)) : UnixAddress::path(text);
  if (!address) {
    return std::unexpected(
        ParseError(ParseErrorKind::LowLevel, "Low-level address parsing error", address.error().as_source()));
  }
  return CollectorAddress(std::move(*address));
}

}  // namespace metrics_collector::helper::collector_address
