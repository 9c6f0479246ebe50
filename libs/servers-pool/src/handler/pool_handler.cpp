#include "servers_pool/handler/pool_handler.hpp"

namespace servers_pool::handler {

rt::Task<std::expected<BackendSocketHandler, TakeError>> PoolHandler::take(StatementKind kind,
                                                                           server::backend::SharedCString username,
                                                                           server::backend::SharedCString database,
                                                                           rt::AbortHandle client) const {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<pool::TakeAnswer>();
  pool::Take request{kind, std::move(username), std::move(database), std::move(client), std::move(reply_tx)};
  // A copy of the sender: the handle is shared by the session's other uses,
  // and this wait may be abandoned at any time.
  TakeSender sender = take_tx_;
  if (auto sent = co_await sender.send(std::move(request)); !sent) {
    co_return std::unexpected(TakeError(PoolUnavailable{}));
  }
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(TakeError(PoolUnavailable{}));
  if (!*answer) co_return std::unexpected(TakeError(std::move(answer->error())));
  co_return std::move(**answer);
}

}  // namespace servers_pool::handler
