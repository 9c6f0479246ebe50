#include "relay/response_error.hpp"

#include <array>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "rt/time.hpp"

namespace relay::response_error {

namespace {

using namespace std::chrono_literals;

// Every error written here is one of the pooler's own, a short FATAL with a
// fixed text (a hundred and some bytes): the buffer holds it with room to
// spare, and a longer one fails as unserialisable instead of being cut.
constexpr std::size_t kCapacity = 512;

// A client that reads nothing (its socket's buffers full) does not keep the
// session: the write gives up after this long, and the connection is closed.
constexpr auto kWriteLimit = 10s;

rt::Task<std::expected<void, base::IoError>> send(connection::Connection& client, std::span<const std::uint8_t> bytes) {
  co_return co_await client.write_all(bytes);
}

}  // namespace

rt::Task<std::expected<void, Error>> write_error(connection::Connection& client,
                                                 const postgre_sql_errors::PostgreErrorBorrowed& error) {
  // A buffer of its own, not an arena chunk: the error often goes to a
  // client whose wait for a backend ended while chunks are short, and a
  // reply must not wait for the memory that waiting sessions hold.
  std::array<std::uint8_t, kCapacity> buffer;
  auto written = error.write_to(std::span<std::uint8_t>(buffer));
  if (!written) co_return std::unexpected(Error(ErrorKind::Serialize, "Serialization", written.error().as_source()));
  const auto bytes = std::span<const std::uint8_t>(buffer.data(), *written);
  if (client.write_now(bytes)) co_return std::expected<void, Error>{};
  auto sent = co_await rt::timeout(kWriteLimit, send(client, bytes));
  if (!sent) {
    co_return std::unexpected(
        Error(ErrorKind::Send, "Send", base::make_source("the client took nothing for 10 s")));
  }
  if (!*sent) co_return std::unexpected(Error(ErrorKind::Send, "Send", sent->error().as_source()));
  co_return std::expected<void, Error>{};
}

}  // namespace relay::response_error
