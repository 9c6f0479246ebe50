#include "dunvo/relay_helper/shutdown_notice.hpp"

#include <cstdint>
#include <string_view>

#include "base/log.hpp"

namespace dunvo::relay_helper {

namespace {

// The fields PostgreSQL sends, in its order: severity (localised and not),
// SQLSTATE admin_shutdown, message.
constexpr char kFieldText[] =
    "SFATAL\0"
    "VFATAL\0"
    "C57P01\0"
    "Mterminating connection due to administrator command\0";
// With the zero byte that ends the fields (the literal's own).
constexpr std::string_view kFields(kFieldText, sizeof kFieldText);
constexpr std::size_t kLength = 4 + kFields.size();
constexpr char kNotice[] = {'E', static_cast<char>(kLength >> 24 & 0xff), static_cast<char>(kLength >> 16 & 0xff),
                            static_cast<char>(kLength >> 8 & 0xff), static_cast<char>(kLength & 0xff)};

}  // namespace

void send_shutdown_notice(connection::Connection& client) noexcept {
  // A write cut short earlier may have left half a message with the client.
  if (!client.usable()) return;
  std::uint8_t bytes[sizeof kNotice + kFields.size()];
  for (std::size_t i = 0; i < sizeof kNotice; ++i) bytes[i] = static_cast<std::uint8_t>(kNotice[i]);
  for (std::size_t i = 0; i < kFields.size(); ++i) bytes[sizeof kNotice + i] = static_cast<std::uint8_t>(kFields[i]);
  // What the socket does not take now is not waited for: the connection
  // closes right after this.
  if (!client.write_now(std::span<const std::uint8_t>(bytes, sizeof bytes))) {
    LOG_DEBUG("dunvo::relay_helper", "The shutdown notice did not fit into the socket of {}", client.peer_address());
  }
}

}  // namespace dunvo::relay_helper
