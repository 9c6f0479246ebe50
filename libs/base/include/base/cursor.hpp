#pragma once
// A writer over a caller's fixed byte area. It never allocates: a write that
// does not fit writes what fits and fails with "failed to write whole buffer".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

#include "base/io_error.hpp"

namespace base {

class Cursor {
 public:
  explicit Cursor(std::span<std::uint8_t> area, std::size_t pos = 0) noexcept : area_(area), pos_(pos) {}

  std::size_t position() const noexcept { return pos_; }
  void set_position(std::size_t pos) noexcept { pos_ = pos; }
  std::size_t remaining() const noexcept { return pos_ >= area_.size() ? 0 : area_.size() - pos_; }
  std::span<std::uint8_t> area() const noexcept { return area_; }
  // The bytes written so far, from the start of the area.
  std::span<const std::uint8_t> written() const noexcept { return area_.first(pos_ < area_.size() ? pos_ : area_.size()); }

  std::expected<void, IoError> write(const void* data, std::size_t len) {
    const std::size_t room = remaining();
    const std::size_t n = len < room ? len : room;
    if (n != 0) std::memcpy(area_.data() + pos_, data, n);
    pos_ += n;
    if (n != len) return std::unexpected(write_zero());
    return {};
  }
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  std::expected<void, IoError> write(std::string_view s) { return write(s.data(), s.size()); }
  std::expected<void, IoError> put_u8(std::uint8_t v) { return write(&v, 1); }
  std::expected<void, IoError> put_i16_be(std::int16_t v) { return put_u16_be(static_cast<std::uint16_t>(v)); }
  std::expected<void, IoError> put_u16_be(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return write(b, 2);
  }
  std::expected<void, IoError> put_i32_be(std::int32_t v) { return put_u32_be(static_cast<std::uint32_t>(v)); }
  std::expected<void, IoError> put_u32_be(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return write(b, 4);
  }
  // Overwrites four bytes at `at` (a length field written after its body).
  std::expected<void, IoError> patch_u32_be(std::size_t at, std::uint32_t v) {
    if (at > area_.size() || area_.size() - at < 4) return std::unexpected(write_zero());
    area_[at] = static_cast<std::uint8_t>(v >> 24);
    area_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    area_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    area_[at + 3] = static_cast<std::uint8_t>(v);
    return {};
  }

 private:
  std::span<std::uint8_t> area_;
  std::size_t pos_;
};

}  // namespace base
