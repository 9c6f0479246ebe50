/*
 * Maps the transaction status between its wire byte, its enum value and its display text. parse
 * and status_byte must stay inverses of each other.
 */
#include "protocol/common.hpp"

#include "base/log.hpp"

namespace protocol::common {

std::optional<ReadyForQuery> ReadyForQuery::parse(std::uint8_t status) noexcept {
  switch (status) {
    case 'I': return Idle;
    case 'T': return Transaction;
    case 'E': return FailedTransaction;
    default:
      LOG_WARN("protocol::common", "Unknown readiness {}", status);
      return std::nullopt;
  }
}

std::uint8_t ReadyForQuery::status_byte() const noexcept {
  switch (v_) {
    case Idle: return 'I';
    case Transaction: return 'T';
    case FailedTransaction: return 'E';
  }
  // Reached only if v_ holds a value outside the enum.
  return 'I';
}

std::string_view ReadyForQuery::text() const noexcept {
  switch (v_) {
    case Idle: return "Idle";
    case Transaction: return "Transaction";
    case FailedTransaction: return "Failed";
  }
  return "Idle";
}

std::expected<std::size_t, base::IoError> ReadyForQuery::write_to(base::Cursor& out) const {
  // The length 5 is its own 4 bytes plus the status. The message goes out in one write.
  const std::uint8_t bytes[6] = {'Z', 0, 0, 0, 5, status_byte()};
  if (auto r = out.write(bytes, sizeof bytes); !r) return std::unexpected(std::move(r.error()));
  return 6;
}

}  // namespace protocol::common
