/*
 * Drains a UDP socket with recvmmsg into preallocated slots and passes the decoded messages on as
 * events. run starts two tasks that share one channel: one waits for the socket, makes a receive
 * pass and sends its event; the other sends empty events as a periodic tick. Either task ends when
 * it finds the channel closed, and the returned Running holds their abort handles.
 */
#include "tandel/udp/receiver.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "rt/time.hpp"

namespace tandel::udp::receiver {
namespace {
constexpr const char* kTarget = "tandel::udp::receiver";
// Cap on one recvmmsg call: with a capacity of 1500 and full calls, a pass asks for 1024 datagrams
// and then 476.
constexpr std::size_t kMaxBatch = 1024;

// Owns the receiver and the socket by value, so both live as long as the coroutine. While send is
// awaited, new datagrams stay in the socket's buffer.
rt::Task<void> receive_task(std::unique_ptr<UdpReceiver> receiver, socket::UdpSocket socket,
                            rt::mpsc::Sender<UdpReceiverEvent> events) {
  for (;;) {
    auto ready = co_await socket.readable();
    std::expected<UdpReceiverEvent, UdpReceiverError> pass =
        ready ? receiver->receive_pass(socket.fd())
              : std::unexpected(receiver_error(UdpReceiverErrorKind::Readable, ready.error().as_source()));
    if (!pass) {
      DUNVO_LOG(Error, kTarget, "udp receive error: {}", ::base::chain_form(pass.error()));
      continue;
    }
    if (!(co_await events.send(std::move(*pass)))) co_return;
  }
}

rt::Task<void> ticker_task(std::chrono::milliseconds period, rt::mpsc::Sender<UdpReceiverEvent> events) {
  rt::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    // Does not wait: a tick that cannot be queued is dropped, and the task goes on unless the
    // channel is closed.
    auto sent = events.try_send(UdpReceiverEvent{});
    if (!sent && sent.error().kind == rt::ChannelErrorKind::Closed) co_return;
  }
}

}  // namespace

Running UdpReceiver::run(std::unique_ptr<UdpReceiver> receiver, socket::UdpSocket socket,
                         rt::mpsc::Sender<UdpReceiverEvent> events, std::chrono::milliseconds period) {
  period = std::max(period, std::chrono::milliseconds(1));
  // Copies events, so it must come before the line that moves the original into the ticker.
  auto receive = rt::spawn(receive_task(std::move(receiver), std::move(socket), events));
  auto ticker = rt::spawn(ticker_task(period, std::move(events)));
  return Running(receive.abort_handle(), ticker.abort_handle());
}

UdpReceiverError receiver_error(UdpReceiverErrorKind kind, ::base::Source source) {
  const char* text = "";
  switch (kind) {
    case UdpReceiverErrorKind::HeaderDeserialization: text = "error while header deserialization"; break;
    case UdpReceiverErrorKind::RpcDeserialization: text = "error while rpc deserialization"; break;
    case UdpReceiverErrorKind::Readable: text = "readable error"; break;
    case UdpReceiverErrorKind::RecvMMsg: text = "recvmmsg error"; break;
  }
  return UdpReceiverError(kind, text, std::move(source));
}

// Slot k starts at k * slot_size: with 1500-byte slots, slot 2 is at 3000. The headers point into
// vectors_ and those into buffer_, so neither may be resized later.
UdpReceiver::UdpReceiver(std::size_t capacity, std::size_t slot_size)
    : capacity_(capacity), slot_size_(slot_size), headers_(capacity), vectors_(capacity), buffer_(capacity * slot_size, 0) {
  for (std::size_t k = 0; k < capacity; ++k) {
    vectors_[k] = ::iovec{buffer_.data() + k * slot_size, slot_size};
    msghdr& m = headers_[k].msg_hdr;
    m = msghdr{};
    m.msg_iov = &vectors_[k];
    m.msg_iovlen = 1;
  }
}

UdpReceiver::~UdpReceiver() = default;

// Reads until the socket is empty or the slots are full, then decodes. The descriptor must be
// non-blocking, since EAGAIN ends the loop early. Bad datagrams are logged and skipped without
// failing the pass, so an event can be empty.
std::expected<UdpReceiverEvent, UdpReceiverError> UdpReceiver::receive_pass(int fd) {
  std::size_t received = 0;
  while (received < capacity_) {
    const auto batch = static_cast<unsigned>(std::min(capacity_ - received, kMaxBatch));
    // MSG_TRUNC: a cut datagram reports its whole length, so it can be told apart.
    const int n = ::recvmmsg(fd, &headers_[received], batch, MSG_TRUNC, nullptr);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    return std::unexpected(receiver_error(UdpReceiverErrorKind::RecvMMsg, ::base::io_error_from_errno(err).as_source()));
  }

  UdpReceiverEvent event;
  event.messages.reserve(received);
  for (std::size_t i = 0; i < received; ++i) {
    const std::size_t length = headers_[i].msg_len;
    // Must precede the span: a 2000-byte datagram in a 1500-byte slot has msg_len 2000, and a span
    // of that length would run past the slot.
    if (length > slot_size_ || (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      DUNVO_LOG(Warn, kTarget, "datagram of {} bytes is longer than max-log-size {}: dropped", length, slot_size_);
      continue;
    }
    const std::span<const std::uint8_t> bytes(buffer_.data() + i * slot_size_, length);
    auto datagram = rpc::decode_datagram(bytes);
    if (!datagram) {
      const bool header = datagram.error().stage == rpc::DatagramError::Stage::Header;
      const auto error = receiver_error(
          header ? UdpReceiverErrorKind::HeaderDeserialization : UdpReceiverErrorKind::RpcDeserialization,
          datagram.error().error.as_source());
      if (::base::log::enabled(::base::log::Level::Error, kTarget)) {
        DUNVO_LOG(Error, kTarget, "udp deserialization error: {}", ::base::chain_form(error));
      }
      continue;
    }
    if (auto* m = std::get_if<rpc::Message>(&*datagram)) {
      event.messages.push_back(std::move(*m));
    } else {
      event.system.push_back(std::get<rpc::SystemMessage>(std::move(*datagram)));
    }
  }
  // Orders by id, then rpc, then commit index: with equal rpc, (id 2, commit 5), (1, 9), (1, 7)
  // becomes (1, 7), (1, 9), (2, 5). Equal keys keep their arrival order; system messages are not
  // sorted.
  std::stable_sort(event.messages.begin(), event.messages.end(), [](const rpc::Message& a, const rpc::Message& b) {
    return std::tie(a.header.id, a.rpc, a.header.commit_index) < std::tie(b.header.id, b.rpc, b.header.commit_index);
  });
  return event;
}

}  // namespace tandel::udp::receiver
