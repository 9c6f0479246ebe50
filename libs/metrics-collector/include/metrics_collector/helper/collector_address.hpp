#pragma once
// Where the metrics collector listens: an abstract socket name, written with
// a leading "@", or a filesystem path.
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ipc_spsc/domain_socket.hpp"
#include "yaml_strict/node.hpp"

namespace metrics_collector::helper::collector_address {

enum class ParseErrorKind { Empty, LowLevel };
using ParseError = base::Error<ParseErrorKind>;

class CollectorAddress {
 public:
  explicit CollectorAddress(ipc_spsc::domain_socket::UnixAddress address) : address_(std::move(address)) {}

  // "" is refused; "@name" is the abstract name (at most 107 bytes, "@"
  // alone is the empty name); anything else a path of at most 108 bytes
  // without NUL.
  static std::expected<CollectorAddress, ParseError> parse(std::string_view text);
  // The configuration form (`collector_address`): one string, read by
  // `parse`, whose error text becomes the reader's message.
  static std::expected<CollectorAddress, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  const ipc_spsc::domain_socket::UnixAddress& unix_address() const noexcept { return address_; }
  std::string text() const { return address_.text(); }

  friend bool operator==(const CollectorAddress&, const CollectorAddress&) = default;

 private:
  ipc_spsc::domain_socket::UnixAddress address_;
};

}  // namespace metrics_collector::helper::collector_address
