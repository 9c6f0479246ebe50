#pragma once
// The control reply: the client list, the backend list, or the answer to Quit.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "base/bincode.hpp"
#include "connection/addr/socket_addr.hpp"
#include "stats/backend_status.hpp"

namespace dunvo::control::reply {

class Reply {
 public:
  // The value is the variant index of the binary form.
  enum class Kind : std::uint32_t { Clients = 0, Servers = 1, Quit = 2 };
  static constexpr std::uint32_t kVariants = 3;

  static Reply clients(std::vector<connection::addr::SocketAddr> addresses) {
    return Reply(Clients{std::move(addresses)});
  }
  static Reply servers(std::vector<stats::BackendStatus> backends) { return Reply(Servers{std::move(backends)}); }
  static Reply quit() { return Reply(Quit{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The list of a Clients or Servers reply; null for the other variants.
  const std::vector<connection::addr::SocketAddr>* client_list() const noexcept;
  const std::vector<stats::BackendStatus>* backend_list() const noexcept;

  // One line: Clients([127.0.0.1:5432, "/tmp/s"]), Servers([Active(...)]), Quit.
  std::string debug() const;
  // The multi-line form the control tool prints: every field and list item on
  // a line of its own, four blanks deeper than its parent, followed by ",".
  std::string pretty() const;

  // u32 variant index; for the lists a u64 count and the items in order. A
  // Unix path that is not UTF-8 cannot be written.
  std::expected<void, connection::addr::EncodeError> encode(base::bincode::Encoder& out) const;
  // An index of 3 or more fails with "variant index 0 <= i < 3"; input that
  // ends early fails too. Bytes after the reply are left in `in`.
  static std::expected<Reply, base::bincode::DecodeError> decode(base::bincode::Decoder& in);

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  struct Clients {
    std::vector<connection::addr::SocketAddr> list;
    friend bool operator==(const Clients&, const Clients&) = default;
  };
  struct Servers {
    std::vector<stats::BackendStatus> list;
    friend bool operator==(const Servers&, const Servers&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  template <typename V>
  explicit Reply(V v) : v_(std::move(v)) {}

  std::variant<Clients, Servers, Quit> v_;
};

}  // namespace dunvo::control::reply
