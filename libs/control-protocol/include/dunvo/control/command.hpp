#pragma once
// The control request: one of three commands, sent by the control tool and
// answered by the pooler's control server.
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/bincode.hpp"

namespace dunvo::control {

// The value is the variant index of the binary form.
enum class Command : std::uint32_t {
  Clients = 0,  // list the peer addresses of the connected clients
  Servers = 1,  // list the state of every backend connection
  Quit = 2,     // stop the pooler
};
inline constexpr std::uint32_t kCommandVariants = 3;

// "Clients", "Servers", "Quit".
std::string_view debug(Command command) noexcept;

// The variant index alone (4 bytes).
void encode_command(Command command, base::bincode::Encoder& out);
// An index of 3 or more fails with "variant index 0 <= i < 3"; bytes after
// the index are left in `in`.
std::expected<Command, base::bincode::DecodeError> decode_command(base::bincode::Decoder& in);

}  // namespace dunvo::control
