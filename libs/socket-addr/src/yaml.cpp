/*
 * Reads a socket address from a one-entry YAML map whose key picks TCP or Unix and whose value
 * holds the address text. Every failed step returns its error at once, and a bad address is
 * reported on the value's node, so the message points at the value and not at the key.
 */
#include <array>
#include <string_view>

#include "connection/addr/socket_addr.hpp"
#include "yaml_strict/node.hpp"

namespace connection::addr {

std::expected<SocketAddr, yaml_strict::Error> SocketAddr::from_yaml(const yaml_strict::Node& node) {
  // The order counts: the index found in this list is cast straight to SocketAddrKind.
  static constexpr std::array<std::string_view, 2> kVariants{"Tcp", "Unix"};
  auto variant = node.enum_variant("enum SocketAddrKind", kVariants, yaml_strict::EnumForm::Name | yaml_strict::EnumForm::Map);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto data = variant->newtype();
  if (!data) return std::unexpected(std::move(data.error()));

  switch (static_cast<SocketAddrKind>(variant->index)) {
    case SocketAddrKind::Tcp: {
      auto text = data->str("socket address");
      if (!text) return std::unexpected(std::move(text.error()));
      auto addr = IpSocketAddr::parse(*text);
      if (!addr) return std::unexpected(data->invalid_value("socket address"));
      return SocketAddr(*addr);
    }
    case SocketAddrKind::Unix: {
      // Null gives the unnamed address here, before the value is read as text.
      if (data->is_null()) return SocketAddr(uds::UnixSocketAddr());
      auto text = data->str("path string");
      if (!text) return std::unexpected(std::move(text.error()));
      auto addr = uds::UnixSocketAddr::from_path(*text);
      if (!addr) return std::unexpected(data->custom(addr.error().message));
      return SocketAddr(*addr);
    }
  }
  return std::unexpected(node.invalid_type("enum SocketAddrKind"));
}

}  // namespace connection::addr
