#pragma once
// Holders for secret material (passwords and the keys derived from them):
// wiped when destroyed, compared in constant time, and without any printed
// form, so that no error text or log line can show them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace scram_sha_256::common {

namespace detail {
void wipe(void* data, std::size_t len) noexcept;
bool equal_ct(const void* a, const void* b, std::size_t len) noexcept;
}  // namespace detail

// A 32-byte value of the key schedule. `Self` gives every kind its own type,
// so that a stored key can never be compared with, or passed as, a server key.
template <typename Self>
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() noexcept { bytes_.fill(0); }
  explicit Key32(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { detail::wipe(bytes_.data(), bytes_.size()); }

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

  // Constant time: how many leading bytes agree must not show in the timing.
  friend bool operator==(const Self& a, const Self& b) noexcept {
    return detail::equal_ct(a.bytes_.data(), b.bytes_.data(), kSize);
  }

 protected:
  std::array<std::uint8_t, kSize> bytes_;
};

// A password or a prepared password.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  // For C interfaces that need the terminating NUL.
  const char* c_str() const noexcept { return text_.c_str(); }

 private:
  // The whole capacity: a short text lives in the object itself and a moved-
  // from text leaves its bytes behind in that inner buffer.
  void wipe() noexcept { detail::wipe(text_.data(), text_.capacity()); }
  std::string text_;
};

}  // namespace scram_sha_256::common
