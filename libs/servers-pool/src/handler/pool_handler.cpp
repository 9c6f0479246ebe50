#include "servers_pool/handler/pool_handler.hpp"

namespace servers_pool::handler {

rt::Task<std::expected<BackendSocketHandler, TakeError>> PoolHandler::take(StatementKind kind,
                                                                           server::backend::SharedCString username,
                                                                           server::backend::SharedCString database,
                                                                           rt::AbortHandle client) {
  const std::shared_ptr<SpareReply> spare = spare_.slot;
  rt::oneshot::Receiver<pool::TakeAnswer> reply_rx;
  std::optional<rt::oneshot::Sender<pool::TakeAnswer>> reply_tx;
  {
    std::lock_guard lock(spare->mu);
    reply_tx = spare->reply.renew();
    if (reply_tx) reply_rx = std::move(spare->reply);
  }
  if (!reply_tx) {
    auto [tx, rx] = rt::oneshot::channel<pool::TakeAnswer>();
    reply_tx.emplace(std::move(tx));
    reply_rx = std::move(rx);
  }
  pool::Take request{kind, std::move(username), std::move(database), std::move(client), std::move(*reply_tx)};
  // Room in the channel is the common case and needs no wait of its own.
  auto queued = take_tx_.try_send(std::move(request));
  if (!queued) {
    if (queued.error().is(rt::ChannelErrorKind::Closed)) co_return std::unexpected(TakeError(PoolUnavailable{}));
    // Full: wait for room. On a copy of the sender, so that the handle may
    // be moved or dropped while this wait is abandoned.
    TakeSender sender = take_tx_;
    if (auto sent = co_await sender.send(std::move(queued.error().value)); !sent) {
      co_return std::unexpected(TakeError(PoolUnavailable{}));
    }
  }
  auto answer = co_await reply_rx.recv();
  {
    std::lock_guard lock(spare->mu);
    spare->reply = std::move(reply_rx);
  }
  if (!answer) co_return std::unexpected(TakeError(PoolUnavailable{}));
  if (!*answer) co_return std::unexpected(TakeError(std::move(answer->error())));
  co_return std::move(**answer);
}

std::optional<std::expected<PoolHandler::TakeReceiver, PoolUnavailable>> PoolHandler::try_take(
    StatementKind kind, server::backend::SharedCString username, server::backend::SharedCString database,
    rt::AbortHandle client) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<pool::TakeAnswer>();
  pool::Take request{kind, std::move(username), std::move(database), std::move(client), std::move(reply_tx)};
  auto queued = take_tx_.try_send(std::move(request));
  if (queued) return std::expected<TakeReceiver, PoolUnavailable>(std::move(reply_rx));
  if (queued.error().is(rt::ChannelErrorKind::Closed)) return std::unexpected(PoolUnavailable{});
  return std::nullopt;
}

}  // namespace servers_pool::handler
