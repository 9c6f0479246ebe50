#pragma once
// A display form of a NoticeResponse ('N') body for log lines: its fields
// one per line, in the order received.
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace protocol::notice {

class NoticeResponseFormatter {
 public:
  explicit NoticeResponseFormatter(std::span<const std::uint8_t> body) noexcept : body_(body) {}
  std::string to_string() const;

 private:
  std::span<const std::uint8_t> body_;
};

}  // namespace protocol::notice

template <>
struct fmt::formatter<protocol::notice::NoticeResponseFormatter> : fmt::formatter<std::string_view> {
  auto format(const protocol::notice::NoticeResponseFormatter& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
