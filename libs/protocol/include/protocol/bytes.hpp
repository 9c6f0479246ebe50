/*
 * Keeps a span or a vector in one variant. Reading goes through get(), which gives a span for both
 * forms, so size and equality depend on the bytes alone and not on who owns them. A
 * default-constructed value is an empty borrowed span.
 */
#pragma once
// A byte payload borrowed from a received message body or owned by its
// holder (after `into_owned`, it outlives the body).
#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace protocol {

class MaybeOwnedBytes {
 public:
  MaybeOwnedBytes() = default;
  MaybeOwnedBytes(std::span<const std::uint8_t> borrowed) noexcept : v_(borrowed) {}
  MaybeOwnedBytes(std::vector<std::uint8_t> owned) noexcept : v_(std::move(owned)) {}

  // For an owned value the span points into this object's vector, so it must not outlive the
  // object.
  std::span<const std::uint8_t> get() const noexcept {
    if (const auto* b = std::get_if<std::span<const std::uint8_t>>(&v_)) return *b;
    return std::get<std::vector<std::uint8_t>>(v_);
  }
  std::size_t size() const noexcept { return get().size(); }
  bool is_owned() const noexcept { return std::holds_alternative<std::vector<std::uint8_t>>(v_); }
  // Copies even when the bytes are already owned.
  MaybeOwnedBytes into_owned() const {
    auto s = get();
    return MaybeOwnedBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  friend bool operator==(const MaybeOwnedBytes& a, const MaybeOwnedBytes& b) noexcept {
    auto x = a.get();
    auto y = b.get();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> v_;
};

}  // namespace protocol
