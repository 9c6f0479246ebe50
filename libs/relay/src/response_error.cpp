#include "relay/response_error.hpp"

#include <boost/asio/awaitable.hpp>

namespace relay::response_error {

rt::Task<std::expected<void, Error>> write_error(connection::Connection& client,
                                                 const async_fixed_arena::ArenaRef& arena,
                                                 const postgre_sql_errors::PostgreErrorBorrowed& error) {
  async_fixed_arena::Chunk chunk = co_await arena.acquire();
  auto written = error.write_to(chunk.bytes());
  if (!written) co_return std::unexpected(Error(ErrorKind::Serialize, "Serialization", written.error().as_source()));
  auto sent = co_await client.write_all(chunk.bytes().first(*written));
  if (!sent) co_return std::unexpected(Error(ErrorKind::Send, "Send", sent.error().as_source()));
  co_return std::expected<void, Error>{};
}

}  // namespace relay::response_error
