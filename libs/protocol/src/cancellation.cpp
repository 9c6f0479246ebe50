/*
 * Encodes and decodes the process id and secret key pair. A client parses it from BackendKeyData,
 * keeps it through CancelRequest::from and writes it out again unchanged. Both writers stop at the
 * first failed put and return its error.
 */
#include "protocol/cancellation.hpp"

#include "base/log.hpp"

namespace protocol::cancellation {

namespace {
std::int32_t read_i32_be(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}
}  // namespace

std::expected<std::size_t, base::IoError> BackendKeyData::write_to(std::int32_t process_id, std::int32_t secret_key,
                                                                   base::Cursor& out) {
  std::expected<void, base::IoError> r = out.put_u8('K');
  // 12 covers the length, process id and key, 4 bytes each; the 'K' is left out, hence 13
  // returned.
  if (r) r = out.put_i32_be(12);
  if (r) r = out.put_i32_be(process_id);
  if (r) r = out.put_i32_be(secret_key);
  if (!r) return std::unexpected(std::move(r.error()));
  return 13;
}

std::optional<BackendKeyData> BackendKeyData::parse(std::span<const std::uint8_t> body) {
  if (body.size() != 8) {
    // Logs the size only, since the body holds the key.
    LOG_ERROR("protocol::cancellation", "Body size unexpected: provided {}, expected {}", body.size(), 8);
    return std::nullopt;
  }
  return BackendKeyData{read_i32_be(body.data()), read_i32_be(body.data() + 4)};
}

std::expected<std::size_t, base::IoError> CancelRequest::write_to(base::Cursor& out) const {
  // This message has no id byte, so the length equals the whole size: four 4-byte fields.
  std::expected<void, base::IoError> r = out.put_i32_be(16);
  if (r) r = out.put_i32_be(kCancelRequestCode);
  if (r) r = out.put_i32_be(process_id);
  if (r) r = out.put_i32_be(secret_key);
  if (!r) return std::unexpected(std::move(r.error()));
  return 16;
}

}  // namespace protocol::cancellation
