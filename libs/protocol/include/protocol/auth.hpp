#pragma once
// The server's authentication request ('R'), in both directions: the pooler
// writes it to its clients and reads it from backends during login.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cursor.hpp"
#include "base/error.hpp"
#include "c_strings/c_str.hpp"
#include "protocol/bytes.hpp"

namespace protocol::auth {

struct Ok {};
struct KerberosV5 {};
struct CleartextPassword {};
struct MD5Password {
  std::array<std::uint8_t, 4> salt;
};
struct SCMCredential {};
struct GSS {};
struct SSPI {};
struct GSSContinue {
  MaybeOwnedBytes data;
};
struct SASL {
  std::vector<c_strings::MaybeOwnedCStr> mechanisms;
};
struct SASLContinue {
  MaybeOwnedBytes data;
};
struct SASLFinal {
  MaybeOwnedBytes data;
};

enum class ErrorKind : std::uint8_t { UnknownAuthKind, ReadingKind, BufferTooShort, UnterminatedSaslName };

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::int32_t kind_code = 0;  // UnknownAuthKind
  std::size_t expected = 0;    // BufferTooShort
};

class Authentication {
 public:
  // Alternatives in protocol order; the index is the variant's position,
  // which is not the request code (SSPI is 9, GSSContinue 8).
  using Value = std::variant<Ok, KerberosV5, CleartextPassword, MD5Password, SCMCredential, GSS, SSPI, GSSContinue,
                             SASL, SASLContinue, SASLFinal>;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  Authentication(T&& v) : value(std::forward<T>(v)) {}

  // A request borrowing its payload from `body`.
  static std::expected<Authentication, Error> parse(std::span<const std::uint8_t> body);

  std::int32_t code() const noexcept;
  // The variant's name, e.g. "MD5Password".
  std::string_view name() const noexcept;
  std::size_t payload_length() const noexcept;
  // Appends 'R', the length, the code and the payload; returns the size.
  std::expected<std::size_t, base::IoError> write_to(base::Cursor& out) const;
  // The same request with every payload owned.
  Authentication into_static() const;

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  Value value;
};

}  // namespace protocol::auth
