#pragma once
// Byte counts as the configuration writes them ("65 KB", "3.1 GB", "'1024'")
// and as log lines show them. Units are powers of two.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace human_byte_size {

// How a size is shown. Reading from text always yields `B`.
enum class Unit { B, KB, MB, GB, Auto };

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

enum class ErrorKind {
  InitialParsing,  // the text does not match the size grammar
  AmountParsing,   // the number matched the grammar but is not a decimal number
  UnknownUnit,     // never produced: the grammar admits only the known units
  TooLarge,        // the byte count does not fit in 64 bits
};
using Error = base::Error<ErrorKind>;

Error initial_parsing(std::string grammar_error);  // "Initial parsing error."
Error amount_parsing(std::string_view amount);      // "Amount parsing error."
Error unknown_unit(std::string_view unit);          // "Unknown unit."
Error too_large(std::string_view amount, std::string_view unit);  // "Result is too large."

class HumanSize {
 public:
  constexpr HumanSize() noexcept = default;
  constexpr explicit HumanSize(std::uint64_t bytes, Unit unit = Unit::B) noexcept : bytes_(bytes), unit_(unit) {}

  // Reads "<number> [B|KB|MB|GB]"; see the grammar in human_size.cpp.
  static std::expected<HumanSize, Error> parse(std::string_view text);

  constexpr std::uint64_t bytes() const noexcept { return bytes_; }
  constexpr Unit unit() const noexcept { return unit_; }
  // The same byte count, shown in another unit.
  constexpr HumanSize in(Unit unit) const noexcept { return HumanSize(bytes_, unit); }

  // "66560 B", "65 KB", "1.5 KB", ...
  std::string to_string() const;

  // Byte counts compare; the display unit does not take part.
  friend constexpr bool operator==(HumanSize a, HumanSize b) noexcept { return a.bytes_ == b.bytes_; }
  friend constexpr auto operator<=>(HumanSize a, HumanSize b) noexcept { return a.bytes_ <=> b.bytes_; }

 private:
  std::uint64_t bytes_ = 0;
  Unit unit_ = Unit::B;
};

// The configuration's message for a text that is not a size:
// Can't parse "<text>" as bytes amount: <error>
std::string config_error_text(std::string_view text, const Error& error);

}  // namespace human_byte_size

template <>
struct fmt::formatter<human_byte_size::HumanSize> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const human_byte_size::HumanSize& size, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(size.to_string(), ctx);
  }
};
