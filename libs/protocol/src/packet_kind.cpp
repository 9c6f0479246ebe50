/*
 * Maps the one-byte message ids of the PostgreSQL protocol to packet kinds and back, separately
 * for each direction. Each direction has a table of rows and a 256-entry reverse index computed
 * from it at compile time. try_from turns a byte into a row position through the index and stores
 * that position in the packet. The accessors then read the row at the stored position, so they
 * need no search.
 */
#include "protocol/packet_kind.hpp"

#include <array>

#include "base/escape.hpp"

namespace protocol::packet_kind {

namespace {

struct Row {
  char id;
  const char* name;
  const char* description;
};

// Row order matters: try_from casts a row's position to Value, so the rows must follow the
// numbering of Value in BackendPacket. The assertion below compares only the number of rows, so
// reordering them still compiles.
constexpr Row kBackend[] = {
    {'R', "AuthenticationRequest", " Authentication request."},
    {'K', "BackendKeyData", " Cancellation key data."},
    {'2', "BindComplete", " Bind-complete indicator."},
    {'3', "CloseComplete", " Close-complete indicator"},
    {'C', "CommandComplete", " Command-completed response."},
    {'d', "CopyData", " COPY data."},
    {'c', "CopyDone", " COPY-complete indicator."},
    {'G', "CopyInResponse", " Start Copy In response."},
    {'H', "CopyOutResponse", " Start Copy Out response."},
    {'W', "CopyBothResponse", " Start Copy Both response."},
    {'D', "DataRow", " Data row."},
    {'I', "EmptyQueryResponse", " Response to an empty query string."},
    {'E', "ErrorResponse", " Error."},
    {'V', "FunctionCallResponse", " Function call result."},
    {'v', "NegotiateProtocolVersion", " Protocol version negotiation message."},
    {'n', "NoData", " No-data indicator."},
    {'N', "NoticeResponse", " Notice."},
    {'A', "NotificationResponse", " Notification response."},
    {'t', "ParameterDescription", " Parameter description."},
    {'S', "ParameterStatus", " Run-time parameter status report."},
    {'1', "ParseComplete", " Parse-complete indicator."},
    {'s', "PortalSuspended", " Portal-suspended indicator."},
    {'Z', "ReadyForQuery", " ReadyForQuery is sent whenever the backend is ready for a new query cycle."},
    {'T', "RowDescription", " Row description."},
};
static_assert(std::size(kBackend) == backend::BackendPacket::kCount);

// The same ordering rule applies here, against Value in FrontendPacket. Ids such as 'C', 'D', 'E',
// 'H' and 'S' occur in both tables with different meanings, so a byte can be looked up only once
// its direction is known.
constexpr Row kFrontend[] = {
    {'B', "Bind", " Bind command."},
    {'C', "Close", " Close command."},
    {'d', "CopyData", " COPY data."},
    {'c', "CopyDone", " COPY-complete indicator."},
    {'f', "CopyFail", " COPY-failure indicator."},
    {'D', "Describe", " Describe command."},
    {'E', "Execute", " Execute command."},
    {'H', "Flush", " Flush command."},
    {'F', "FunctionCall", " Function call."},
    {'p', "AuthenticationResponse",
     " GSSAPI or SSPI response, password response, initial SASL response, SASL response. The exact message type can "
     "be deduced from the context."},
    {'P', "Parse", " Parse command."},
    {'Q', "Query", " Simple query."},
    {'S', "Sync", " Sync command."},
    {'X', "Terminate", " Termination."},
};
static_assert(std::size(kFrontend) == frontend::FrontendPacket::kCount);

// Can't clash with a row position as long as a table has at most 255 rows.
constexpr std::uint8_t kNone = 0xFF;

// id byte -> index in the table, kNone for an unknown byte.
template <std::size_t N>
constexpr std::array<std::uint8_t, 256> index_of(const Row (&rows)[N]) {
  std::array<std::uint8_t, 256> out{};
  out.fill(kNone);
  // The cast to an unsigned byte keeps the subscript non-negative where char is signed. In
  // kBackend, 'R' (0x52) maps to 0 and 'K' (0x4B) to 1. Ids must be unique within a table, since a
  // later duplicate would overwrite the earlier position.
  for (std::size_t i = 0; i < N; ++i) out[static_cast<std::uint8_t>(rows[i].id)] = static_cast<std::uint8_t>(i);
  return out;
}
constexpr auto kBackendIndex = index_of(kBackend);
constexpr auto kFrontendIndex = index_of(kFrontend);

}  // namespace

// Printable ASCII comes back unchanged, quotes and backslashes included. Other bytes take the
// char_debug form with its first and last characters, the surrounding quotes, cut off.
std::string byte_as_char(std::uint8_t b) {
  if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
  const std::string quoted = base::escape::char_debug(static_cast<char32_t>(b));
  return quoted.substr(1, quoted.size() - 2);
}

std::string UnknownKind::to_string() const {
  return fmt::format("Unknown packet kind {} (#0x{:02x})", base::escape::char_debug(static_cast<char32_t>(byte)), byte);
}

namespace backend {
// The index has an entry for each of the 256 byte values, so no range check is needed. An unknown
// byte is carried in the error.
std::expected<BackendPacket, UnknownKind> BackendPacket::try_from(std::uint8_t id) noexcept {
  const std::uint8_t i = kBackendIndex[id];
  if (i == kNone) return std::unexpected(UnknownKind{id});
  return BackendPacket(static_cast<Value>(i));
}
std::uint8_t BackendPacket::id() const noexcept { return static_cast<std::uint8_t>(kBackend[v_].id); }
std::string_view BackendPacket::description() const noexcept { return kBackend[v_].description; }
std::string_view BackendPacket::name() const noexcept { return kBackend[v_].name; }
}  // namespace backend

namespace frontend {
std::expected<FrontendPacket, UnknownKind> FrontendPacket::try_from(std::uint8_t id) noexcept {
  const std::uint8_t i = kFrontendIndex[id];
  if (i == kNone) return std::unexpected(UnknownKind{id});
  return FrontendPacket(static_cast<Value>(i));
}
std::uint8_t FrontendPacket::id() const noexcept { return static_cast<std::uint8_t>(kFrontend[v_].id); }
std::string_view FrontendPacket::description() const noexcept { return kFrontend[v_].description; }
std::string_view FrontendPacket::name() const noexcept { return kFrontend[v_].name; }
}  // namespace frontend

}  // namespace protocol::packet_kind
