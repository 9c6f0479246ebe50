#pragma once
// The message kinds of protocol version 3 after start-up, one closed set per
// direction. The same id byte means different things in the two sets ('C' is
// CommandComplete from a server and Close from a client), so callers always
// say which set they read.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace protocol::packet_kind {

// An id byte that is not in the set asked for.
struct UnknownKind {
  std::uint8_t byte;
  // "Unknown packet kind 'x' (#0x78)"
  std::string to_string() const;
};

namespace backend {

// What a database server sends.
class BackendPacket {
 public:
  enum Value : std::uint8_t {
    AuthenticationRequest,
    BackendKeyData,
    BindComplete,
    CloseComplete,
    CommandComplete,
    CopyData,
    CopyDone,
    CopyInResponse,
    CopyOutResponse,
    CopyBothResponse,
    DataRow,
    EmptyQueryResponse,
    ErrorResponse,
    FunctionCallResponse,
    NegotiateProtocolVersion,
    NoData,
    NoticeResponse,
    NotificationResponse,
    ParameterDescription,
    ParameterStatus,
    ParseComplete,
    PortalSuspended,
    ReadyForQuery,
    RowDescription,
  };
  static constexpr std::size_t kCount = 24;

  constexpr BackendPacket(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  static std::expected<BackendPacket, UnknownKind> try_from(std::uint8_t id) noexcept;
  std::uint8_t id() const noexcept;
  // The display text, which starts with a blank: " Data row."
  std::string_view description() const noexcept;
  std::string_view name() const noexcept;

 private:
  Value v_;
};

}  // namespace backend

namespace frontend {

// What a client sends.
class FrontendPacket {
 public:
  enum Value : std::uint8_t {
    Bind,
    Close,
    CopyData,
    CopyDone,
    CopyFail,
    Describe,
    Execute,
    Flush,
    FunctionCall,
    AuthenticationResponse,
    Parse,
    Query,
    Sync,
    Terminate,
  };
  static constexpr std::size_t kCount = 14;

  constexpr FrontendPacket(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  static std::expected<FrontendPacket, UnknownKind> try_from(std::uint8_t id) noexcept;
  std::uint8_t id() const noexcept;
  std::string_view description() const noexcept;
  std::string_view name() const noexcept;

 private:
  Value v_;
};

}  // namespace frontend

// A kind set the frame loader can read.
template <typename K>
concept PacketKind = requires(std::uint8_t b, K k) {
  { K::try_from(b) } -> std::same_as<std::expected<K, UnknownKind>>;
  { k.id() } -> std::same_as<std::uint8_t>;
};

// A byte shown as the character of that code: printable ones as they are,
// control characters escaped so that a log line stays one line.
std::string byte_as_char(std::uint8_t b);

}  // namespace protocol::packet_kind

template <>
struct fmt::formatter<protocol::packet_kind::backend::BackendPacket> : fmt::formatter<std::string_view> {
  auto format(protocol::packet_kind::backend::BackendPacket k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.description(), ctx);
  }
};
template <>
struct fmt::formatter<protocol::packet_kind::frontend::FrontendPacket> : fmt::formatter<std::string_view> {
  auto format(protocol::packet_kind::frontend::FrontendPacket k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.description(), ctx);
  }
};
template <>
struct fmt::formatter<protocol::packet_kind::UnknownKind> : fmt::formatter<std::string_view> {
  auto format(const protocol::packet_kind::UnknownKind& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
