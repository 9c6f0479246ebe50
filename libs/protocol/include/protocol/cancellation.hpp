#pragma once
// BackendKeyData ('K') and the CancelRequest that presents its pair again on
// a separate connection. The secret key is a credential: nothing here prints
// it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/cursor.hpp"
#include "base/io_error.hpp"

namespace protocol::cancellation {

inline constexpr std::int32_t kCancelRequestCode = 80877102;

struct BackendKeyData {
  std::int32_t process_id;
  std::int32_t secret_key;

  // Appends 'K', length 12, process id, secret key: 13 bytes.
  static std::expected<std::size_t, base::IoError> write_to(std::int32_t process_id, std::int32_t secret_key,
                                                            base::Cursor& out);
  // Present only for a body of exactly 8 bytes; otherwise logs the size.
  static std::optional<BackendKeyData> parse(std::span<const std::uint8_t> body);
};

// What a server announced in BackendKeyData, kept to cancel its requests.
struct CancelRequest {
  std::int32_t process_id;
  std::int32_t secret_key;

  static CancelRequest from(const BackendKeyData& k) noexcept { return {k.process_id, k.secret_key}; }
  // Appends the 16-byte message: length 16, code 80877102, process id, key.
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;

  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

}  // namespace protocol::cancellation
