#include "servers_pool/cluster/down_receiver.hpp"

namespace servers_pool::cluster::down_receiver {

std::string ServerStatus::debug() const {
  if (!address_) return "Down";
  return "Up(" + address_->debug() + ")";
}

// Both polls read the current value first and only then look for a newer
// version: a change that lands between the two is seen as a new version and
// read on the next turn, so none is missed. A poll that completes unlinks its
// node itself, since the receiver may be dropped right after it.

std::optional<DownReceiver::WaitDownSource::result_type> DownReceiver::WaitDownSource::poll(
    rt::detail::WaitNode& node) {
  auto changed = r->status_.changed_source();
  for (;;) {
    const bool down = !r->master_ || r->status_.read([&](const ServerStatus& s) {
      return !s.is_up() || *s.address() != *r->master_;
    });
    if (down) {
      r->master_.reset();
      changed.disarm(node);
      return result_type{};
    }
    auto next = changed.poll(node);
    if (!next) return std::nullopt;
    if (!*next) return result_type(std::unexpect, SenderGone{});
  }
}

std::optional<DownReceiver::WaitUpSource::result_type> DownReceiver::WaitUpSource::poll(rt::detail::WaitNode& node) {
  auto changed = r->status_.changed_source();
  for (;;) {
    auto up = r->status_.read([](const ServerStatus& s) { return s.address(); });
    if (up) {
      r->master_ = *up;
      changed.disarm(node);
      return result_type(std::move(*up));
    }
    auto next = changed.poll(node);
    if (!next) return std::nullopt;
    if (!*next) return result_type(std::unexpect, SenderGone{});
  }
}

rt::Task<std::expected<void, SenderGone>> DownReceiver::wait_down() {
  return rt::detail::wait_for(wait_down_source());
}

rt::Task<std::expected<DownReceiver::ServerAddress, SenderGone>> DownReceiver::wait_up() {
  return rt::detail::wait_for(wait_up_source());
}

}  // namespace servers_pool::cluster::down_receiver
