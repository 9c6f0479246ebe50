#pragma once
// PasswordMessage ('p'): a cleartext or MD5 password. The password is a
// secret: this type has no text form and nothing here logs it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/cursor.hpp"
#include "base/io_error.hpp"
#include "protocol/bytes.hpp"

namespace protocol::password {

class PasswordMessage {
 public:
  // The password bytes as sent, terminating zero included.
  explicit PasswordMessage(MaybeOwnedBytes password) noexcept : password_(std::move(password)) {}

  // "md5" + hex(md5(hex(md5(password + user)) + salt)) + NUL: 36 bytes.
  // `user` and `password` are the bytes without their terminators.
  static PasswordMessage with_md5(std::span<const std::uint8_t> user, std::span<const std::uint8_t> password,
                                  const std::array<std::uint8_t, 4>& salt);

  std::span<const std::uint8_t> password() const noexcept { return password_.get(); }
  // The bytes after a leading "md5" (digits and terminator), if it has one.
  std::optional<std::span<const std::uint8_t>> md5_password() const noexcept;
  // Appends 'p', the length, the password bytes; returns the size.
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;

 private:
  MaybeOwnedBytes password_;
};

}  // namespace protocol::password
