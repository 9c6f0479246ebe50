/*
 * Builds and frames the client's password message, including the MD5 form used by PostgreSQL.
 * with_md5 hashes twice, the second time with the salt, and stores the result as prefixed text.
 * write_to frames whatever bytes the message holds, and md5_password recognises the MD5 form by
 * its prefix.
 */
#include "protocol/password.hpp"

#include <limits>
#include <memory>

#include <openssl/evp.h>

namespace protocol::password {

namespace {

using Digest = std::array<std::uint8_t, 16>;

// Hashes a followed by b; two updates give the same digest as one over the joined bytes.
Digest md5(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // MD5 is built into every OpenSSL provider set we run with; a failure here
  // means the library is unusable, and an all-zero digest simply never matches.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1) {
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  }
  return out;
}

// Writes 32 lowercase digits, high nibble first, and no terminator; out must have room for them.
void hex(const Digest& d, std::uint8_t* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(kDigits[d[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kDigits[d[i] & 0x0F]);
  }
}

}  // namespace

PasswordMessage PasswordMessage::with_md5(std::span<const std::uint8_t> user, std::span<const std::uint8_t> password,
                                          const std::array<std::uint8_t, 4>& salt) {
  std::array<std::uint8_t, 32> inner_hex{};
  // The password goes before the user name, and the second round hashes the 32 hex characters, not
  // the 16 raw bytes. The server computes the same, so changing either breaks logins.
  hex(md5(password, user), inner_hex.data());
  // 3 prefix bytes + 32 digits + 1 zero byte, left from the initial fill, make 36.
  std::vector<std::uint8_t> text(36, 0);
  text[0] = 'm';
  text[1] = 'd';
  text[2] = '5';
  hex(md5(inner_hex, salt), text.data() + 3);
  return PasswordMessage(MaybeOwnedBytes(std::move(text)));
}

std::optional<std::span<const std::uint8_t>> PasswordMessage::md5_password() const noexcept {
  const auto p = password_.get();
  if (p.size() < 3 || p[0] != 'm' || p[1] != 'd' || p[2] != '5') return std::nullopt;
  return p.subspan(3);
}

std::expected<std::size_t, base::IoError> PasswordMessage::write_to(base::Cursor& out) const {
  const auto p = password_.get();
  // The bytes go out as stored, so a terminator must already be among them.
  if (p.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4) {
    return std::unexpected(base::io_error(base::IoKind::Other, "Message length doesn't fit into i32"));
  }
  std::expected<void, base::IoError> r = out.put_u8('p');
  if (r) r = out.put_u32_be(static_cast<std::uint32_t>(p.size() + 4));
  if (r) r = out.write(p);
  if (!r) return std::unexpected(std::move(r.error()));
  return p.size() + 5;
}

}  // namespace protocol::password
