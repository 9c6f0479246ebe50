/*
 * Turns a control command into its display name and to and from its four-byte variant index. A
 * decoder error is handed on unchanged, and the cast back is reached only with an index below 3.
 */
#include "dunvo/control/command.hpp"

namespace dunvo::control {

std::string_view debug(Command command) noexcept {
  switch (command) {
    case Command::Clients:
      return "Clients";
    case Command::Servers:
      return "Servers";
    case Command::Quit:
      return "Quit";
  }
  return "Unknown";
}

void encode_command(Command command, base::bincode::Encoder& out) { out.put_variant(static_cast<std::uint32_t>(command)); }

std::expected<Command, base::bincode::DecodeError> decode_command(base::bincode::Decoder& in) {
  auto index = in.get_variant(kCommandVariants);
  if (!index) return std::unexpected(index.error());
  return static_cast<Command>(*index);
}

}  // namespace dunvo::control
