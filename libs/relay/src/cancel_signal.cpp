#include "relay/cancel_signal.hpp"

namespace relay {

// The flag and the channel's lock order the two sides: a requester that
// reads "not watching" after its signal went in has put it there before the
// session's next drop (which follows the session's `watch`), and one that
// reads "watching" is answered by the session (a forward, or a drop at the
// exchange's end, which follows its `unwatch`).

std::optional<CancelDone> CancelSender::send() {
  if (!watching_) return std::nullopt;
  auto [done_tx, done_rx] = rt::oneshot::channel<std::monostate>();
  if (!tx_.try_send(CancelSignal{std::move(done_tx)})) return std::nullopt;
  if (!watching_->load()) return std::nullopt;
  return std::move(done_rx);
}

void CancelReceiver::watch() noexcept {
  if (watching_) watching_->store(true);
  drop_waiting();
}

void CancelReceiver::unwatch() noexcept {
  if (watching_) watching_->store(false);
  drop_waiting();
}

void CancelReceiver::drop_waiting() noexcept {
  while (rx_.try_recv()) {
  }
}

std::pair<CancelSender, CancelReceiver> cancel_channel() {
  auto [tx, rx] = rt::mpsc::channel<CancelSignal>(1);
  auto watching = std::make_shared<std::atomic<bool>>(false);
  CancelSender sender;
  sender.tx_ = std::move(tx);
  sender.watching_ = watching;
  CancelReceiver receiver;
  receiver.rx_ = std::move(rx);
  receiver.watching_ = std::move(watching);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace relay
