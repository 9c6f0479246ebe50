#pragma once
// Where the pooler listens for clients: a TCP address text, resolved and
// bound by the listener as written, or the path of a Unix-domain socket.
#include <filesystem>
#include <string>
#include <variant>

namespace dunvo::config::tcp_or_uds {

struct TcpOrUdsAddress {
  // A host (or IP literal) and a port separated by the last colon, kept as
  // written: "0.0.0.0:6432", "localhost:6432", "[::1]:6432".
  struct Tcp {
    std::string address;
    bool operator==(const Tcp&) const = default;
  };
  struct Uds {
    std::filesystem::path path;
    bool operator==(const Uds&) const = default;
  };

  std::variant<Tcp, Uds> value;

  static TcpOrUdsAddress tcp(std::string address) { return {Tcp{std::move(address)}}; }
  static TcpOrUdsAddress uds(std::filesystem::path path) { return {Uds{std::move(path)}}; }

  const Tcp* as_tcp() const noexcept { return std::get_if<Tcp>(&value); }
  const Uds* as_uds() const noexcept { return std::get_if<Uds>(&value); }

  // The text as configured, or the socket path.
  std::string to_string() const;

  bool operator==(const TcpOrUdsAddress&) const = default;
};

}  // namespace dunvo::config::tcp_or_uds
