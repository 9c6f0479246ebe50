/*
 * Carries termination requests from Sender to a task that awaits Wait::wait(), over an unbounded
 * channel, so terminate() never waits for room. Wait::Source polls the receiver for a request and
 * passes arm and disarm on to it. A missing receiver only gets a warning on the sending side.
 */
#include "dunvo/control/terminate.hpp"

#include "base/log.hpp"

namespace dunvo::control::terminate {

namespace {
constexpr const char* kTarget = "dunvo::control::terminate";
}

void Sender::terminate() {
  if (auto r = tx_.send(Request{}); !r) {
    LOG_WARN(kTarget, "Unable to send termination signal: {}", "send failed because receiver is gone");
  }
}

std::pair<Sender, Receiver> channel() {
  auto [tx, rx] = rt::mpsc::unbounded<Request>();
  return {Sender(std::move(tx)), Receiver(std::move(rx))};
}

rt::Task<void> Wait::wait() { co_await rt::detail::wait_for(source()); }

std::optional<std::monostate> Wait::Source::poll(rt::detail::WaitNode& n) {
  if (!w->rx_) return std::nullopt;
  auto r = w->rx_->recv_source().poll(n);
  if (!r) return std::nullopt;
  if (r->has_value()) {
    LOG_INFO(kTarget, "Received a termination signal");
    return std::monostate{};
  }
  // Every sender is gone: nothing can ever arrive.
  LOG_DEBUG(kTarget, "Termination sender dropped");
  // Without this, later polls would find the closed channel again; now they return at once and
  // arm() refuses.
  w->rx_.reset();
  return std::nullopt;
}

bool Wait::Source::arm(rt::detail::WaitNode& n) {
  // Without a receiver there is nothing to link to: never ready.
  if (!w->rx_) return false;
  return w->rx_->recv_source().arm(n);
}

void Wait::Source::disarm(rt::detail::WaitNode& n) noexcept {
  if (w->rx_) w->rx_->recv_source().disarm(n);
}

}  // namespace dunvo::control::terminate
