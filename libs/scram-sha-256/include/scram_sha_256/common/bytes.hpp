#pragma once
// Byte strings of the SCRAM messages. Messages, nonces, user names and
// passwords are bytes without any encoding promise; they are carried as
// `std::string_view` (borrowed) and `std::string` (owned, and the growable
// output buffer every writer appends to).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace scram_sha_256::common {

// A value read from a message: a view into the message while its bytes are
// used as they stand, an owned copy where decoding had to change them.
class CowBytes {
 public:
  CowBytes() = default;
  static CowBytes borrowed(std::string_view bytes) { return CowBytes(bytes); }
  static CowBytes owned(std::string bytes) { return CowBytes(std::move(bytes)); }

  std::string_view view() const noexcept {
    if (const auto* v = std::get_if<std::string_view>(&value_)) return *v;
    return std::get<std::string>(value_);
  }
  bool is_borrowed() const noexcept { return value_.index() == 0; }
  // A copy that no longer refers to the message.
  CowBytes to_owned() const { return owned(std::string(view())); }

  friend bool operator==(const CowBytes& a, const CowBytes& b) noexcept { return a.view() == b.view(); }

 private:
  explicit CowBytes(std::string_view v) : value_(v) {}
  explicit CowBytes(std::string v) : value_(std::move(v)) {}
  std::variant<std::string_view, std::string> value_;
};

// A byte area (as protocol code holds it) seen as a SCRAM byte string.
inline std::string_view as_bytes_view(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace scram_sha_256::common
