#pragma once
// Incoming datagrams in fixed slots, collected in batches: one receive pass
// reads what the socket holds (up to the slot count), decodes it and hands
// the node task one event.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tandel/rpc.hpp"
#include "tandel/udp/socket.hpp"

struct iovec;

namespace tandel::udp::receiver {

enum class UdpReceiverErrorKind {
  HeaderDeserialization,  // "error while header deserialization"
  RpcDeserialization,     // "error while rpc deserialization"
  Readable,               // "readable error"
  RecvMMsg,               // "recvmmsg error"
};
using UdpReceiverError = ::base::Error<UdpReceiverErrorKind>;
UdpReceiverError receiver_error(UdpReceiverErrorKind kind, ::base::Source source = nullptr);

// One pass's datagrams; both lists empty is a tick.
struct UdpReceiverEvent {
  std::vector<rpc::Message> messages;       // sorted by (sender, message, commit index)
  std::vector<rpc::SystemMessage> system;  // in arrival order
};

// Events the node has not taken yet before the receive task waits: a flood
// then fills the socket's buffer (the system drops the excess), not memory.
inline constexpr std::size_t kEventBacklog = 16;

// The receive task and the ticker; dropping this aborts both, which closes
// the receive socket.
class Running {
 public:
  Running() = default;
  Running(rt::AbortHandle receive, rt::AbortHandle ticker) : receive_(std::move(receive)), ticker_(std::move(ticker)) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&& o) noexcept {
    stop();
    receive_ = std::move(o.receive_);
    ticker_ = std::move(o.ticker_);
    return *this;
  }
  ~Running() { stop(); }
  void stop() noexcept {
    receive_.abort();
    ticker_.abort();
  }

 private:
  rt::AbortHandle receive_;
  rt::AbortHandle ticker_;
};

class UdpReceiver {
 public:
  // Starts the receive task (it owns the receiver and the socket) and the
  // ticker, which sends an empty event every `period` (at least 1 ms) and
  // skips a tick while the channel is full. The receive task waits while the
  // channel is full. Both end once the channel's receiver is gone.
  static Running run(std::unique_ptr<UdpReceiver> receiver, socket::UdpSocket socket,
                     rt::mpsc::Sender<UdpReceiverEvent> events, std::chrono::milliseconds period);

  // Slots allocated once; throws std::bad_alloc when they cannot be had.
  UdpReceiver(std::size_t capacity, std::size_t slot_size);
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  UdpReceiver(UdpReceiver&&) = delete;
  ~UdpReceiver();

  // Reads the non-blocking socket `fd` until it is empty or every slot is
  // full, then decodes. A datagram longer than a slot arrives cut: it is
  // dropped with a WARN line giving its size. A datagram that does not
  // decode is dropped with an ERROR line; the others are delivered.
  std::expected<UdpReceiverEvent, UdpReceiverError> receive_pass(int fd);

 private:
  std::size_t capacity_;
  std::size_t slot_size_;
  std::vector<mmsghdr> headers_;
  std::vector<::iovec> vectors_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tandel::udp::receiver
