/*
 * Converts authentication requests between their wire form and a variant with one alternative per
 * kind. The variant's index selects the code and name from two parallel tables, while parse maps a
 * code back through its own switch, so a new kind must be added in both places. Parsed payloads
 * borrow from the body; into_static copies them for a holder that outlives it. write_to relies on
 * payload_length matching exactly the bytes it then writes.
 */
#include "protocol/auth.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/io_error.hpp"

namespace protocol::auth {

namespace {

// Merges several lambdas into one visitor. The generic `const auto&` lambda takes the alternatives
// that no exact overload names, so a new kind with a payload compiles without its own case but
// counts as empty.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Entries follow the order of the variant's alternatives, not the numeric order: 9 (SSPI) stands
// before 8 (GSSContinue). The assertion below compares only the number of codes, so the order, and
// the names beside them, must be kept in step by hand.
constexpr std::int32_t kCodes[] = {0, 2, 3, 5, 6, 7, 9, 8, 10, 11, 12};
constexpr std::string_view kNames[] = {"Ok",  "KerberosV5", "CleartextPassword", "MD5Password",
                                       "SCMCredential", "GSS", "SSPI", "GSSContinue", "SASL",
                                       "SASLContinue",  "SASLFinal"};
static_assert(std::size(kCodes) == std::variant_size_v<Authentication::Value>);

}  // namespace

std::int32_t Authentication::code() const noexcept { return kCodes[value.index()]; }
std::string_view Authentication::name() const noexcept { return kNames[value.index()]; }

std::size_t Authentication::payload_length() const noexcept {
  return std::visit(Overloaded{
                        [](const MD5Password& m) -> std::size_t { return m.salt.size(); },
                        [](const GSSContinue& d) -> std::size_t { return d.data.size(); },
                        [](const SASLContinue& d) -> std::size_t { return d.data.size(); },
                        [](const SASLFinal& d) -> std::size_t { return d.data.size(); },
                        [](const SASL& s) -> std::size_t {
                          // Starts at 1 for the zero byte that closes the list. A single
                          // SCRAM-SHA-256 gives 1 + 14 = 15.
                          std::size_t n = 1;
                          for (const auto& m : s.mechanisms) n += m.get().size_with_nul();
                          return n;
                        },
                        [](const auto&) -> std::size_t { return 0; },
                    },
                    value);
}

std::expected<std::size_t, base::IoError> Authentication::write_to(base::Cursor& out) const {
  // The 8 is the length field plus the code, 4 bytes each. An MD5 request has length 12 and takes
  // 13 bytes in all.
  const std::size_t length = 8 + payload_length();
  // Payloads are a few dozen bytes; anything near the limit is a caller bug.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "Too long payload"));
  }
  // Each step runs only if the one before succeeded, so the first error is the one returned.
  // Nothing here takes back what was put before it.
  std::expected<void, base::IoError> r = out.put_u8('R');
  if (r) r = out.put_u32_be(static_cast<std::uint32_t>(length));
  if (r) r = out.put_i32_be(code());
  if (r) {
    r = std::visit(Overloaded{
                       [&](const MD5Password& m) { return out.write(m.salt.data(), m.salt.size()); },
                       [&](const GSSContinue& d) { return out.write(d.data.get()); },
                       [&](const SASLContinue& d) { return out.write(d.data.get()); },
                       [&](const SASLFinal& d) { return out.write(d.data.get()); },
                       [&](const SASL& s) {
                         for (const auto& m : s.mechanisms) {
                           // Every lambda must return the same expected type, as std::visit
                           // requires, so a failed write is passed on as it is.
                           if (auto w = out.write(m.get().to_bytes_with_nul()); !w) return w;
                         }
                         return out.put_u8(0);
                       },
                       [&](const auto&) { return std::expected<void, base::IoError>{}; },
                   },
                   value);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  // Adds the 'R' byte, which the length does not count.
  return length + 1;
}

std::expected<Authentication, Error> Authentication::parse(std::span<const std::uint8_t> body) {
  if (body.size() < 4) {
    return std::unexpected(Error(ErrorKind::ReadingKind, "Reading kind I/O",
                                 base::io_error(base::IoKind::UnexpectedEof, "failed to fill whole buffer").as_source()));
  }
  // Bytes are widened to unsigned before shifting, so a high first byte does not shift into a
  // signed int's sign bit.
  const auto code = static_cast<std::int32_t>((std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                                              (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]});
  const auto rest = body.subspan(4);
  switch (code) {
    case 0: return Ok{};
    case 2: return KerberosV5{};
    case 3: return CleartextPassword{};
    case 6: return SCMCredential{};
    case 7: return GSS{};
    case 9: return SSPI{};
    case 5: {
      // Only a short salt is refused; bytes after the fourth are ignored.
      if (rest.size() < 4) {
        Error e(ErrorKind::BufferTooShort, "Can't fetch another 4 bytes from a given buffer");
        e.expected = 4;
        return std::unexpected(std::move(e));
      }
      return MD5Password{{rest[0], rest[1], rest[2], rest[3]}};
    }
    // Takes the rest of the body as it is, so an empty payload is accepted.
    case 8: return GSSContinue{MaybeOwnedBytes(rest)};
    case 11: return SASLContinue{MaybeOwnedBytes(rest)};
    case 12: return SASLFinal{MaybeOwnedBytes(rest)};
    case 10: {
      SASL sasl;
      auto left = rest;
      // Takes one zero-terminated name per turn until an empty one. "A\0B\0\0" gives A and B;
      // without the last zero the result is UnterminatedSaslName. A list that starts with the
      // empty name gives no mechanisms, and bytes after the closing zero are ignored.
      while (true) {
        auto name = c_strings::split_first(left);
        if (!name) {
          return std::unexpected(
              Error(ErrorKind::UnterminatedSaslName, "Unterminated name of a SASL authentication mechanism"));
        }
        if (name->first.empty()) break;
        sasl.mechanisms.emplace_back(name->first);
        left = name->second;
      }
      return sasl;
    }
    default: {
      Error e(ErrorKind::UnknownAuthKind, fmt::format("Unknown authentication kind {}", code));
      e.kind_code = code;
      return std::unexpected(std::move(e));
    }
  }
}

// Copies each payload that may borrow from a body. The other kinds are returned as they are: they
// have no payload, or, for MD5Password, a salt that parse has already copied.
Authentication Authentication::into_static() const {
  return std::visit(Overloaded{
                        [](const GSSContinue& d) -> Authentication { return GSSContinue{d.data.into_owned()}; },
                        [](const SASLContinue& d) -> Authentication { return SASLContinue{d.data.into_owned()}; },
                        [](const SASLFinal& d) -> Authentication { return SASLFinal{d.data.into_owned()}; },
                        [](const SASL& s) -> Authentication {
                          SASL owned;
                          owned.mechanisms.reserve(s.mechanisms.size());
                          for (const auto& m : s.mechanisms) owned.mechanisms.push_back(m.into_owned());
                          return owned;
                        },
                        [](const auto& v) -> Authentication { return v; },
                    },
                    value);
}

}  // namespace protocol::auth
