#pragma once
// C strings as the wire protocol carries them: bytes ending with exactly one
// zero byte and holding no other. `CStr` borrows (usually from a received
// message body), `CString` owns, `MaybeOwnedCStr` is either.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace c_strings {

class CStr {
 public:
  // The empty C string: a single zero byte.
  constexpr CStr() noexcept : data_(""), size_(1) {}

  // A string literal seen with its terminator; refuses one with a zero byte
  // inside at compile time.
  template <std::size_t N>
  static consteval CStr literal(const char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (text[i] == '\0') throw "C string literal holds an interior zero byte";
    }
    return CStr(text, N);
  }

  // `bytes` must end with its only zero byte; anything else gives nothing.
  static std::optional<CStr> from_bytes_with_nul(std::span<const std::uint8_t> bytes) noexcept;
  static std::optional<CStr> from_bytes_with_nul(std::string_view bytes) noexcept;

  // Content without the terminator.
  std::string_view view() const noexcept { return {data_, size_ - 1}; }
  std::span<const std::uint8_t> to_bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_ - 1};
  }
  // Content with the terminator, as written on the wire.
  std::span<const std::uint8_t> to_bytes_with_nul() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_};
  }
  std::size_t size_with_nul() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 1; }
  const char* c_str() const noexcept { return data_; }

  friend bool operator==(CStr a, CStr b) noexcept { return a.view() == b.view(); }

 private:
  friend class CString;
  friend std::optional<std::pair<CStr, std::span<const std::uint8_t>>> split_first(
      std::span<const std::uint8_t>) noexcept;
  constexpr CStr(const char* data, std::size_t size_with_nul) noexcept : data_(data), size_(size_with_nul) {}

  const char* data_;
  std::size_t size_;  // with the terminator, so never 0
};

// Splits the C string at the front of `bytes` (up to and including the first
// zero byte) from what follows it; nothing when no zero byte is there.
std::optional<std::pair<CStr, std::span<const std::uint8_t>>> split_first(
    std::span<const std::uint8_t> bytes) noexcept;

class CString {
 public:
  CString() : bytes_(1, '\0') {}
  explicit CString(CStr s) : bytes_(s.data_, s.size_) {}
  // `bytes` must end with its only zero byte.
  static std::optional<CString> from_bytes_with_nul(std::string_view bytes);

  CStr as_c_str() const noexcept { return CStr(bytes_.data(), bytes_.size()); }
  operator CStr() const noexcept { return as_c_str(); }
  std::string_view view() const noexcept { return as_c_str().view(); }
  std::span<const std::uint8_t> to_bytes_with_nul() const noexcept { return as_c_str().to_bytes_with_nul(); }
  std::size_t size_with_nul() const noexcept { return bytes_.size(); }

  friend bool operator==(const CString& a, const CString& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  friend CString into_c_string(std::string_view text);
  struct Raw {};
  CString(Raw, std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;  // with the terminator
};

// A C string borrowed from a message body or owned by its holder.
class MaybeOwnedCStr {
 public:
  MaybeOwnedCStr() = default;
  MaybeOwnedCStr(CStr s) noexcept : v_(s) {}
  MaybeOwnedCStr(CString s) noexcept : v_(std::move(s)) {}

  CStr get() const noexcept {
    if (const auto* b = std::get_if<CStr>(&v_)) return *b;
    return std::get<CString>(v_).as_c_str();
  }
  bool is_owned() const noexcept { return std::holds_alternative<CString>(v_); }
  MaybeOwnedCStr into_owned() const { return is_owned() ? *this : MaybeOwnedCStr(CString(get())); }

  friend bool operator==(const MaybeOwnedCStr& a, const MaybeOwnedCStr& b) noexcept { return a.get() == b.get(); }

 private:
  std::variant<CStr, CString> v_;
};

// The quoted debug form: "name" with bytes outside printable ASCII as \xNN.
std::string debug(CStr s);

}  // namespace c_strings
