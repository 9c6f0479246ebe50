#pragma once
// Incoming datagrams in fixed slots, collected in batches: one receive pass
// reads what the socket holds (up to the slot count), decodes it and hands
// the node task one event.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "base/error.hpp"
#include "tandel/rpc.hpp"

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

class UdpReceiver {
 public:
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
