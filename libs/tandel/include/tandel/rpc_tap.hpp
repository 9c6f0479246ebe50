#pragma once
// The tap of the listener node's replication traffic: what it queued for
// sending (with its own header) and what it received (with the sender's).
// A fixed ring that overwrites its oldest item: a send never waits and
// never fails, so a slow or absent reader cannot hold the node up.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "rt/task.hpp"
#include "tandel/node.hpp"
#include "tandel/rpc.hpp"

namespace tandel::rpc {

struct RpcEvent {
  enum class Kind { Sent, Received };
  Kind kind = Kind::Sent;
  Rpc rpc;
  node::Node header;
  friend bool operator==(const RpcEvent&, const RpcEvent&) = default;
};

inline constexpr std::size_t kTapCapacity = 128;

namespace detail {
struct Tap;
}

class TapSender {
 public:
  TapSender() = default;
  explicit TapSender(std::shared_ptr<detail::Tap> tap);
  TapSender(TapSender&&) noexcept = default;
  TapSender& operator=(TapSender&&) noexcept;
  ~TapSender();

  // False once the receiver is gone: the caller may skip building the item.
  bool wanted() const noexcept;
  // Queues `event`, dropping the oldest when the ring is full.
  void send(RpcEvent event);

 private:
  std::shared_ptr<detail::Tap> tap_;
};

class TapReceiver {
 public:
  TapReceiver() = default;
  explicit TapReceiver(std::shared_ptr<detail::Tap> tap);
  TapReceiver(TapReceiver&&) noexcept = default;
  TapReceiver& operator=(TapReceiver&&) noexcept;
  ~TapReceiver();

  // The oldest item held, if any.
  std::optional<RpcEvent> try_recv();
  // The next item; none once the sender is gone and the ring is empty.
  rt::Task<std::optional<RpcEvent>> recv();
  // Items lost to overwriting so far.
  std::size_t overwritten() const;

 private:
  std::shared_ptr<detail::Tap> tap_;
};

std::pair<TapSender, TapReceiver> make_tap(std::size_t capacity = kTapCapacity);

}  // namespace tandel::rpc
