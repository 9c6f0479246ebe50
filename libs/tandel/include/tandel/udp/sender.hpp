#pragma once
// Outgoing datagrams in fixed slots, sent in batches of up to 1024 per
// system call. Replication datagrams share one header buffer, encoded once
// per flush; nothing is allocated per datagram.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "tandel/node.hpp"
#include "tandel/rpc.hpp"

struct iovec;

namespace tandel::udp::sender {

enum class UdpSenderErrorKind {
  BufferIsFull,         // "udp send buffer is full"
  HeaderSerialization,  // "error while header serialization"
  RpcSerialization,     // "error while rpc serialization"
  LogSerialization,     // "error while log serialization"
  SysSerialization,     // "error while sys message serialization"
  SendMMsg,             // "sendmmsg error"
  Writable,             // "socket::writable error"
};
using UdpSenderError = ::base::Error<UdpSenderErrorKind>;
UdpSenderError sender_error(UdpSenderErrorKind kind, ::base::Source source = nullptr);

class UdpSender {
 public:
  // The slots are allocated once here and never move: the batch headers
  // point into them. Throws std::bad_alloc when they cannot be had.
  static std::unique_ptr<UdpSender> create(std::size_t capacity, std::size_t slot_size,
                                           const connection::addr::IpSocketAddr& group);
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  ~UdpSender();

  std::size_t pending() const noexcept { return pending_; }

  // Queues a replication datagram (it gets the flush's header); the payload size.
  std::expected<std::size_t, UdpSenderError> push(const rpc::Rpc& message);
  // Queues a system datagram (no header); the payload size.
  std::expected<std::size_t, UdpSenderError> push_system(const rpc::SystemMessage& message);
  // The log buffer's append target: a message that cannot be queued is
  // logged and dropped.
  void push_back(rpc::Rpc message);

  // Encodes the header every queued replication datagram carries.
  std::expected<void, UdpSenderError> prepare(const node::Node& header);
  enum class Progress { Done, WouldBlock };
  // Sends what is queued on the non-blocking socket `fd` until nothing is
  // left (Done) or the socket is full (WouldBlock: wait until it is
  // writable, then call again). A datagram the system refuses for its size
  // is dropped with an ERROR line, so that it cannot block the queue.
  // Datagrams not sent after an error stay queued.
  std::expected<Progress, UdpSenderError> send_pending(int fd);

 private:
  UdpSender(std::size_t capacity, std::size_t slot_size, const connection::addr::IpSocketAddr& group);
  std::expected<std::size_t, UdpSenderError> queue(bool replication, const void* message);

  std::size_t capacity_;
  std::size_t slot_size_;
  std::vector<mmsghdr> headers_;
  std::vector<::iovec> vectors_;
  std::vector<std::uint8_t> header_buffer_;
  std::vector<std::uint8_t> payload_;
  sockaddr_storage destination_{};
  socklen_t destination_len_ = 0;
  std::size_t first_ = 0;
  std::size_t pending_ = 0;
  std::size_t header_len_ = 0;
};

}  // namespace tandel::udp::sender
