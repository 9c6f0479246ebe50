// Finding the cluster: hellos to the group until a cluster map comes back.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

#include "base/bincode.hpp"
#include "base/cursor.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "rt/time.hpp"
#include "tandel/config.hpp"
#include "tandel/rpc.hpp"

namespace tandel::config {
namespace {

constexpr const char* kTarget = "tandel::config";

DiscoveryError send_error(int err) {
  return DiscoveryError(DiscoveryErrorKind::UdpSend, "udp error, while sending hello",
                        ::base::io_error_from_errno(err).as_source());
}

// Sends one whole datagram, waiting as often as the socket is full. The parameters are references
// held across a wait, so the caller must keep socket, bytes and address alive until the task ends;
// `discovery` does so by awaiting it at once.
rt::Task<std::expected<void, DiscoveryError>> send_hello(udp::socket::UdpSocket& socket,
                                                         std::span<const std::uint8_t> hello,
                                                         const sockaddr_storage& to, socklen_t to_len) {
  for (;;) {
    if (::sendto(socket.fd(), hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) >= 0) {
      co_return std::expected<void, DiscoveryError>{};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(send_error(err));
    // A full send buffer is no failure: wait for room, then send the whole hello again, since a
    // datagram is never sent in part.
    if (auto ready = co_await socket.writable(); !ready) {
      co_return std::unexpected(DiscoveryError(DiscoveryErrorKind::UdpSend, "udp error, while sending hello",
                                               ready.error().as_source()));
    }
  }
}

// A map the join can use: both its requests go to the leader's API port.
bool usable(const cluster_map::ClusterMap& map) {
  const auto leader = map.nodes.find(map.leader);
  // Leader 0 stands for no leader, as `apply_event` sets it. The test against `end()` must come
  // before the port is read, because a map can name a leader it has no record for.
  return map.leader != 0 && leader != map.nodes.end() && leader->second.api_port.has_value();
}

// `Nothing` lets the caller try the timer or go to sleep, `Other` means something was consumed and
// more may be waiting, and `Map` ends the search.
enum class Got { Nothing, Other, Map };

// One datagram, if one is waiting.
Got receive_one(int fd, std::vector<std::uint8_t>& buffer, cluster_map::ClusterMap& out) {
  // With MSG_TRUNC the return value is the real length of the datagram, even when the buffer took
  // only part of it. With a buffer of 1000 bytes, a datagram of 1500 gives n = 1500 and is dropped
  // below; without the flag it would pass as a complete one of 1000.
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Got::Nothing;
    DUNVO_LOG(Error, kTarget, "error receiving udp: {}", ::base::io_error_from_errno(err).message);
    return Got::Other;
  }
  if (static_cast<std::size_t>(n) > buffer.size()) {
    DUNVO_LOG(Warn, kTarget, "datagram of {} bytes is longer than max-log-size {}: dropped", n, buffer.size());
    return Got::Other;
  }
  ::base::bincode::Decoder in(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  auto message = rpc::read_system_message(in);
  if (!message) return Got::Other;  // a replication datagram of the group
  const auto* answer = message->get_if<rpc::SystemMessage::ClusterMap>();
  if (answer == nullptr) return Got::Other;  // a hello, ours or another node's
  if (!usable(answer->map)) {
    DUNVO_LOG(Debug, kTarget, "cluster map without a leader to join through: ignored");
    return Got::Other;
  }
  out = answer->map;
  return Got::Map;
}

}  // namespace

std::string_view description(DiscoveryErrorKind kind) noexcept {
  return kind == DiscoveryErrorKind::ConfigError ? "DiscoveryError :: ConfigError" : "DiscoveryError :: UdpSend";
}

// Runs until a usable map arrives, with no time limit of its own. Only a socket that cannot be
// created or a hello that cannot be sent ends it with an error; receive errors are logged and the
// search goes on.
rt::Task<std::expected<cluster_map::ClusterMap, DiscoveryError>> NodeConfig::discovery() const {
  auto socket = udp.socket.create_socket();
  if (!socket) {
    co_return std::unexpected(DiscoveryError(DiscoveryErrorKind::ConfigError, "error initializing udp socket",
                                             socket.error().as_source()));
  }
  std::array<std::uint8_t, 16> hello_bytes{};
  ::base::Cursor out(std::span<std::uint8_t>(hello_bytes.data(), hello_bytes.size()));
  if (!rpc::write_system_message(out, rpc::SystemMessage::Hello{})) std::abort();  // a fixed 4 bytes
  const std::span<const std::uint8_t> hello(hello_bytes.data(), out.position());
  sockaddr_storage to{};
  const socklen_t to_len = udp.socket.group.to_sockaddr(to);
  std::vector<std::uint8_t> buffer(udp.max_log_size, 0);
  std::minstd_rand coin(std::random_device{}());

  if (auto sent = co_await send_hello(*socket, hello, to, to_len); !sent) co_return std::unexpected(sent.error());
  auto retry_at = rt::Clock::now();  // already expired: the second hello follows at once
  cluster_map::ClusterMap map;
  for (;;) {
    // When both the timer and a datagram are ready, either may go first.
    const bool timer_first = (coin() & 1) != 0;
    bool handled = false;
    // Two turns give each source one chance. If the coin says timer first, k = 0 is the timer and
    // k = 1 the socket; otherwise k = 0 is the socket and k = 1 the timer. The second turn is
    // skipped once the first has done something.
    for (int k = 0; k < 2 && !handled; ++k) {
      if ((k == 0) == timer_first) {
        if (rt::Clock::now() < retry_at) continue;
        // Set before the send, so time spent waiting for a writable socket counts towards the
        // interval.
        retry_at = rt::Clock::now() + hello_retry_interval;
        if (auto sent = co_await send_hello(*socket, hello, to, to_len); !sent) co_return std::unexpected(sent.error());
        DUNVO_LOG(Info, kTarget, "hello sended");
        handled = true;
      } else {
        const Got got = receive_one(socket->fd(), buffer, map);
        if (got == Got::Map) co_return map;
        handled = got == Got::Other;
      }
    }
    // Go round again without sleeping, as further datagrams may be queued. The wait below is
    // reached only when the timer is not due and the socket had nothing to read.
    if (handled) continue;
    // A timeout needs no handling: on the next round the timer branch finds `retry_at` reached and
    // sends the next hello.
    auto ready = co_await rt::timeout_at(retry_at, socket->readable());
    if (ready && !*ready) DUNVO_LOG(Error, kTarget, "error receiving udp: {}", ready->error().message);
  }
}

}  // namespace tandel::config
