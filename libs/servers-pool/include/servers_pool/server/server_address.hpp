#pragma once
// The address of one database server the pooler connects to: the configured
// primary, a replica, or a node named by a cluster back end.
//
// Three forms:
//  - TcpFixed: a literal IP socket address, connected to as it is;
//  - Tcp: a host text and a port, resolved again every time connections are
//    opened (the first address the system resolver returns is used);
//  - Unix: a socket path, kept exactly as written.
//
// Addresses are compared form by form and never across forms: the host name
// localhost and 127.0.0.1 are different servers. Unix paths are compared
// component by component ("/run//pg/" equals "/run/pg"). The hash agrees with
// equality, so addresses can key hash maps and sets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "rt/detail/wait.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::server::server_address {

enum class ServerAddressResolveErrorKind {
  InvalidUnixAddress,  // "Invalid unix domain socket server address"
  ResolveFailed,       // "Unable to resolve address {}"
  NoAddresses,         // "Unable to find any addresses for the host {}"
};

struct ServerAddressResolveError : base::Error<ServerAddressResolveErrorKind> {
  using base::Error<ServerAddressResolveErrorKind>::Error;
  // ResolveFailed and NoAddresses: the text handed to the resolver (host,
  // colon, port).
  std::string resolved_text;
};

class ServerAddress {
 public:
  struct TcpFixed {
    connection::addr::IpSocketAddr addr;
    friend bool operator==(const TcpFixed&, const TcpFixed&) = default;
  };
  struct Tcp {
    std::string host;  // may be empty and may contain ':'
    std::uint16_t port = 0;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct Unix {
    std::string path;  // any length; `resolve` checks it
  };
  using Form = std::variant<TcpFixed, Tcp, Unix>;

  ServerAddress(TcpFixed a) : form_(std::move(a)) {}
  ServerAddress(Tcp a) : form_(std::move(a)) {}
  ServerAddress(Unix a) : form_(std::move(a)) {}

  // The text under the "Tcp" key: a literal socket address gives TcpFixed,
  // anything else is split at its last ':' into host and port. Fails with
  // "Looks like a host address, but semicolon and port are missing" or
  // "Invalid port number".
  static std::expected<ServerAddress, std::string> parse_tcp(std::string_view text);

  // The configuration form: a map with the one key "Tcp" or "Unix" over a
  // text ("enum Address").
  static std::expected<ServerAddress, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  const Form& form() const noexcept { return form_; }
  const TcpFixed* tcp_fixed() const noexcept { return std::get_if<TcpFixed>(&form_); }
  const Tcp* tcp() const noexcept { return std::get_if<Tcp>(&form_); }
  const Unix* unix_socket() const noexcept { return std::get_if<Unix>(&form_); }

  // The name a connection to this address uses for TLS: the IP address
  // alone for a literal socket address, the host for a host address, the
  // path in display form for a Unix address.
  std::string host_text() const;

  // "10.0.0.5:5432", "[::1]:5432", "db1:5432", "/run/pg/.s.PGSQL.5432"
  // (bytes that are not UTF-8 shown as U+FFFD).
  std::string to_string() const;
  // TcpFixed(10.0.0.5:5432), Tcp { host: "db1", port: 5432 }, Unix("/run/pg").
  std::string debug() const;
  // The same, one field per line, indented by four blanks, each followed by
  // a comma; the closing bracket on its own line.
  std::string debug_pretty() const;

  // A connectable socket address. TcpFixed and Unix complete without
  // suspending; Tcp runs the system resolver on the runtime's blocking pool.
  // No time limit of its own: callers bound it (host_resolution_timeout).
  // Abandoning the wait leaves a running lookup to finish on its thread; its
  // result is discarded.
  rt::Task<std::expected<connection::addr::SocketAddr, ServerAddressResolveError>> resolve() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const ServerAddress& a, const ServerAddress& b) noexcept;

 private:
  Form form_;
};

// The Unix-path equality rule: paths as sequences of components, where
// repeated separators, a trailing separator and "." after the first
// component do not count.
bool same_path(std::string_view a, std::string_view b) noexcept;

}  // namespace servers_pool::server::server_address

template <>
struct std::hash<servers_pool::server::server_address::ServerAddress> {
  std::size_t operator()(const servers_pool::server::server_address::ServerAddress& a) const noexcept {
    return a.hash();
  }
};

template <>
struct fmt::formatter<servers_pool::server::server_address::ServerAddress> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::server::server_address::ServerAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
