/*
 * Queues serialized messages in fixed slots and sends them in batches with sendmmsg to one
 * destination. The slots in use form a window of pending_ entries starting at first_; queue
 * extends it and send_pending shrinks it from the front. Rpc datagrams share one header buffer, so
 * the order of calls is push, prepare, send_pending.
 */
#include "tandel/udp/sender.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.hpp"
#include "base/log.hpp"

namespace tandel::udp::sender {
namespace {
constexpr const char* kTarget = "tandel::udp::sender";
constexpr std::size_t kMaxBatch = 1024;
}  // namespace

UdpSenderError sender_error(UdpSenderErrorKind kind, ::base::Source source) {
  const char* text = "";
  switch (kind) {
    case UdpSenderErrorKind::BufferIsFull: text = "udp send buffer is full"; break;
    case UdpSenderErrorKind::HeaderSerialization: text = "error while header serialization"; break;
    case UdpSenderErrorKind::RpcSerialization: text = "error while rpc serialization"; break;
    case UdpSenderErrorKind::LogSerialization: text = "error while log serialization"; break;
    case UdpSenderErrorKind::SysSerialization: text = "error while sys message serialization"; break;
    case UdpSenderErrorKind::SendMMsg: text = "sendmmsg error"; break;
    case UdpSenderErrorKind::Writable: text = "socket::writable error"; break;
  }
  return UdpSenderError(kind, text, std::move(source));
}

// headers_ store the address of destination_, a member, so the object must stay where it was
// built; handing it out by pointer allows that.
std::unique_ptr<UdpSender> UdpSender::create(std::size_t capacity, std::size_t slot_size,
                                             const connection::addr::IpSocketAddr& group) {
  return std::unique_ptr<UdpSender>(new UdpSender(capacity, slot_size, group));
}

UdpSender::UdpSender(std::size_t capacity, std::size_t slot_size, const connection::addr::IpSocketAddr& group)
    : capacity_(capacity),
      slot_size_(slot_size),
      headers_(capacity),
      vectors_(2 * capacity),
      header_buffer_(slot_size, 0),
      payload_(capacity * slot_size, 0) {
  destination_len_ = group.to_sockaddr(destination_);
  // Slot k has two vectors, 2k for the shared header and 2k + 1 for its payload: slot 3 uses 6 and
  // 7. Their lengths stay 0 until prepare and queue set them.
  for (std::size_t k = 0; k < capacity; ++k) {
    vectors_[2 * k] = ::iovec{header_buffer_.data(), 0};
    vectors_[2 * k + 1] = ::iovec{payload_.data() + k * slot_size, 0};
    msghdr& m = headers_[k].msg_hdr;
    m = msghdr{};
    m.msg_name = &destination_;
    m.msg_namelen = destination_len_;
  }
}

UdpSender::~UdpSender() = default;

// message must point to an rpc::Rpc if replication is true and to an rpc::SystemMessage otherwise.
// A failed write changes neither first_ nor pending_, so the slot stays free. The result counts
// payload bytes without the header.
std::expected<std::size_t, UdpSenderError> UdpSender::queue(bool replication, const void* message) {
  if (pending_ >= capacity_) return std::unexpected(sender_error(UdpSenderErrorKind::BufferIsFull));
  // Freed slots in front are filled first. With slots 1 and 2 waiting after slot 0 was sent, the
  // next message takes slot 0 and goes out before them; the one after takes slot 3. This keeps
  // first_ + pending_ within capacity_.
  const bool before = first_ > 0;
  const std::size_t k = before ? first_ - 1 : pending_;
  ::base::Cursor out(std::span<std::uint8_t>(payload_.data() + k * slot_size_, slot_size_));
  if (replication) {
    if (auto r = rpc::write_rpc(out, *static_cast<const rpc::Rpc*>(message)); !r) {
      return std::unexpected(sender_error(UdpSenderErrorKind::RpcSerialization, r.error().as_source()));
    }
  } else if (auto r = rpc::write_system_message(out, *static_cast<const rpc::SystemMessage*>(message)); !r) {
    return std::unexpected(sender_error(UdpSenderErrorKind::SysSerialization, r.error().as_source()));
  }
  vectors_[2 * k + 1].iov_len = out.position();
  msghdr& m = headers_[k].msg_hdr;
  // An rpc starts at the header vector and spans two; a system message starts at its payload and
  // goes out without the header.
  m.msg_iov = &vectors_[replication ? 2 * k : 2 * k + 1];
  m.msg_iovlen = replication ? 2 : 1;
  ++pending_;
  if (before) first_ = k;
  return out.position();
}

std::expected<std::size_t, UdpSenderError> UdpSender::push(const rpc::Rpc& message) { return queue(true, &message); }

std::expected<std::size_t, UdpSenderError> UdpSender::push_system(const rpc::SystemMessage& message) {
  return queue(false, &message);
}

void UdpSender::push_back(rpc::Rpc message) {
  if (auto r = push(message); !r) DUNVO_LOG(Error, kTarget, "rpc is dropped!: {}", r.error().message);
}

std::expected<void, UdpSenderError> UdpSender::prepare(const node::Node& header) {
  ::base::Cursor out(std::span<std::uint8_t>(header_buffer_.data(), header_buffer_.size()));
  if (auto r = rpc::write_header(out, header); !r) {
    return std::unexpected(sender_error(UdpSenderErrorKind::HeaderSerialization, r.error().as_source()));
  }
  header_len_ = out.position();
  // Covers messages left over from a blocked send too: they share the buffer just rewritten, so
  // they need its new length.
  for (std::size_t i = 0; i < pending_; ++i) vectors_[2 * (first_ + i)].iov_len = header_len_;
  return {};
}

// On WouldBlock the window keeps its unsent messages, so the caller can wait for writability and
// call again.
std::expected<UdpSender::Progress, UdpSenderError> UdpSender::send_pending(int fd) {
  while (pending_ > 0) {
    const auto batch = static_cast<unsigned>(std::min(pending_, kMaxBatch));
    const int sent = ::sendmmsg(fd, &headers_[first_], batch, 0);
    if (sent > 0) {
      first_ += static_cast<std::size_t>(sent);
      pending_ -= static_cast<std::size_t>(sent);
      continue;
    }
    const int err = sent == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Progress::WouldBlock;
    // sendmmsg returns an error when the first message of the batch fails, so the refused datagram
    // is the one at first_. Dropping it lets the rest go out.
    if (err == EMSGSIZE) {
      std::size_t size = 0;
      const msghdr& m = headers_[first_].msg_hdr;
      for (std::size_t i = 0; i < m.msg_iovlen; ++i) size += m.msg_iov[i].iov_len;
      DUNVO_LOG(Error, kTarget, "datagram of {} bytes refused as too long: dropped", size);
      ++first_;
      --pending_;
      continue;
    }
    return std::unexpected(sender_error(UdpSenderErrorKind::SendMMsg, ::base::io_error_from_errno(err).as_source()));
  }
  return Progress::Done;
}

}  // namespace tandel::udp::sender
