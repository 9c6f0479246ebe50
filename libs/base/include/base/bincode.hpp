#pragma once
// The fixed-width little-endian binary codec of the control protocol, the
// metrics interface and the cluster datagrams: integers at full width,
// enumeration variants as u32 indexes, texts and lists as a u64 count followed
// by their items, optional values as one byte (0 absent, 1 present).
//
// The decoder checks every count against the bytes that remain before it
// allocates or reads anything, so a lying length costs nothing.
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace base::bincode {

enum class DecodeKind {
  UnexpectedEnd,   // input ended before the value did
  InvalidValue,    // a variant index, flag or value out of its range
  InvalidUtf8,     // a text that is not UTF-8
  LengthTooLarge,  // a count larger than the bytes that remain
};
using DecodeError = Error<DecodeKind>;

DecodeError unexpected_end();
// "invalid value: integer `{value}`, expected {expected}"
DecodeError invalid_value(std::uint64_t value, std::string_view expected);
DecodeError invalid_utf8();
DecodeError length_too_large(std::uint64_t count, std::size_t remaining);

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) noexcept : out_(out) {}

  template <typename T>
    requires std::is_integral_v<T>
  void put(T v) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void put_bool(bool b) { out_.push_back(b ? 1 : 0); }
  void put_variant(std::uint32_t index) { put<std::uint32_t>(index); }
  void put_len(std::uint64_t n) { put<std::uint64_t>(n); }
  void put_bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void put_raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // A text: u64 byte count, then the bytes. Callers check UTF-8 where it matters.
  void put_str(std::string_view s) {
    put_len(s.size());
    put_raw(s);
  }
  void put_option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  std::vector<std::uint8_t>& buffer() noexcept { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == in_.size(); }

  template <typename T>
    requires std::is_integral_v<T>
  std::expected<T, DecodeError> get() {
    if (remaining() < sizeof(T)) return std::unexpected(unexpected_end());
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return static_cast<T>(u);
  }
  // A bool or option tag: 0 or 1.
  std::expected<bool, DecodeError> get_bool() {
    auto b = get<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(invalid_value(*b, "a boolean"));
    return *b == 1;
  }
  std::expected<bool, DecodeError> get_option_tag() {
    auto b = get<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(invalid_value(*b, "option tag 0 <= i < 2"));
    return *b == 1;
  }
  // A variant index below `count` ("variant index 0 <= i < count").
  std::expected<std::uint32_t, DecodeError> get_variant(std::uint32_t count);
  // A count of items each at least `min_item_size` bytes; refused when the
  // remaining input cannot hold that many.
  std::expected<std::uint64_t, DecodeError> get_len(std::size_t min_item_size = 1);
  std::expected<std::span<const std::uint8_t>, DecodeError> get_bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(unexpected_end());
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A text, borrowed from the input; must be UTF-8.
  std::expected<std::string_view, DecodeError> get_str();
  std::expected<std::string, DecodeError> get_string() {
    auto s = get_str();
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace base::bincode
