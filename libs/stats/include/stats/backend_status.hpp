#pragma once
// The state of one backend connection, as the statistics keep it and as the
// control reply Servers carries it to the control tool.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/bincode.hpp"
#include "connection/addr/socket_addr.hpp"

namespace stats {

class BackendStatus {
 public:
  // The order is the variant index of the binary form.
  enum class Kind : std::uint32_t {
    Establishing = 0,  // registered, its connection not open yet
    Error = 1,         // nothing in the pooler sets it; the control tool decodes it
    Waiting = 2,       // idle in its pool
    Active = 3,        // handed to a client
  };
  static constexpr std::uint32_t kVariants = 4;

  static BackendStatus establishing(connection::addr::SocketAddr address) {
    return BackendStatus(Kind::Establishing, std::move(address), {});
  }
  static BackendStatus error(connection::addr::SocketAddr address, std::string text) {
    return BackendStatus(Kind::Error, std::move(address), std::move(text));
  }
  static BackendStatus waiting(connection::addr::SocketAddr address) {
    return BackendStatus(Kind::Waiting, std::move(address), {});
  }
  static BackendStatus active(connection::addr::SocketAddr address) {
    return BackendStatus(Kind::Active, std::move(address), {});
  }

  Kind kind() const noexcept { return kind_; }
  const connection::addr::SocketAddr& address() const noexcept { return address_; }
  // The text of an `Error` status; empty for the others.
  const std::string& error_text() const noexcept { return text_; }

  // "Establishing", "Error", "Waiting", "Active".
  static const char* kind_name(Kind kind) noexcept;
  // The variant name with its fields in parentheses:
  // Active(10.0.0.5:5432), Error(127.0.0.1:5432, "abc").
  std::string debug() const;

  // u32 variant index, the address in its binary form, and for `Error` the
  // text as a u64 byte count and its UTF-8 bytes (invalid sequences are
  // written as U+FFFD so that the reader can always decode it).
  std::expected<void, connection::addr::EncodeError> encode(base::bincode::Encoder& out) const;
  // An index of 4 or more fails with "variant index 0 <= i < 4".
  static std::expected<BackendStatus, base::bincode::DecodeError> decode(base::bincode::Decoder& in);

  friend bool operator==(const BackendStatus&, const BackendStatus&) = default;

 private:
  BackendStatus(Kind kind, connection::addr::SocketAddr address, std::string text)
      : kind_(kind), address_(std::move(address)), text_(std::move(text)) {}

  Kind kind_;
  connection::addr::SocketAddr address_;
  std::string text_;
};

}  // namespace stats
