// Creating the multicast sockets, leaving the group, and the transport built
// on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/log.hpp"
#include "tandel/udp/config.hpp"
#include "tandel/udp/ni.hpp"
#include "tandel/udp/transport.hpp"

#ifndef SO_MAX_PACING_RATE
// Lets the code build with system headers that lack this option.
#define SO_MAX_PACING_RATE 47
#endif

namespace tandel::udp::config {
namespace {

constexpr const char* kSocketTarget = "tandel::udp::socket";
constexpr const char* kConfigTarget = "tandel::udp::config";

ConfigError io_config_error(int err) {
  return config_error(ConfigErrorKind::IOError, ::base::io_error_from_errno(err).as_source());
}

ConfigError interface_error(const ni::Error& e) { return config_error(ConfigErrorKind::InterfaceError, e.as_source()); }

bool is_multicast(const connection::addr::IpSocketAddr& group) {
  if (group.family == connection::addr::IpFamily::V4) return group.octets[0] >= 224 && group.octets[0] <= 239;
  return group.octets[0] == 0xff;
}

// Link-local multicast (ff02::/16 and the like): scope 2.
bool is_link_local_v6_multicast(const connection::addr::IpSocketAddr& group) {
  // The mask drops the flag bits and keeps the scope: ff12 gives 0x12 & 0x0f = 2 and matches, ff05
  // does not.
  return group.family == connection::addr::IpFamily::V6 && group.octets[0] == 0xff && (group.octets[1] & 0x0f) == 2;
}

// Closes the descriptor unless released.
struct FdGuard {
  // A negative value means there is nothing to close, which is also the state after release.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The kernel gets sizeof(T) as the length, so the type of value must be the one the option
// expects; hence the casts to int at the calls.
template <class T>
bool set_option(int fd, int level, int name, T value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

ConfigError config_error(ConfigErrorKind kind, ::base::Source source) {
  return ConfigError(kind, kind == ConfigErrorKind::IOError ? "io error" : "network interface error",
                     std::move(source));
}

std::string_view description(ConfigErrorKind kind) noexcept {
  return kind == ConfigErrorKind::IOError ? "ConfigError :: IOError" : "ConfigError :: InterfaceError";
}

// Builds a non-blocking socket bound to the group and joined to it on the chosen interface. Early
// returns leave closing to the guard. Optional settings that are absent keep the system's
// defaults.
std::expected<socket::UdpSocket, ConfigError> SocketConfig::create_socket() const {
  auto chosen = ni::find_network_interface(interface);
  if (!chosen) return std::unexpected(interface_error(chosen.error()));
  const bool v6 = group.family == connection::addr::IpFamily::V6;
  std::optional<IpAddr> v4_address;
  if (!v6) {
    v4_address = chosen->first_v4();
    if (!v4_address) return std::unexpected(interface_error(ni::v4_group_v6_interface(chosen->name)));
  }

  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return std::unexpected(io_config_error(errno));
  // Reads errno when called, so it must directly follow the failing call. The value is taken
  // before the guard closes the descriptor.
  const auto fail = [] { return std::unexpected(io_config_error(errno)); };
  const auto as_int = [](std::uint64_t v) { return static_cast<int>(v); };  // checked when read

  if (send_buffer_size && !set_option(fd.fd, SOL_SOCKET, SO_SNDBUF, as_int(*send_buffer_size))) return fail();
  if (recv_buffer_size && !set_option(fd.fd, SOL_SOCKET, SO_RCVBUF, as_int(*recv_buffer_size))) return fail();
  if (!v6) {
    if (loopback && !set_option(fd.fd, IPPROTO_IP, IP_MULTICAST_LOOP, int{*loopback})) return fail();
    if (ipv4.ttl && !set_option(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(*ipv4.ttl))) return fail();
  } else {
    if (loopback && !set_option(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, int{*loopback})) return fail();
    if (ipv6.hops && !set_option(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<int>(*ipv6.hops))) return fail();
  }
  if (!set_option(fd.fd, SOL_SOCKET, SO_MAX_PACING_RATE, pacing_rate)) return fail();
  // Config::init binds two sockets to the same group and port; without this option, set before
  // bind, the second bind would fail.
  if (!set_option(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail();
  // Sends leave by the chosen interface, not by whatever the routing table
  // says for the group.
  if (!v6) {
    ip_mreqn via{};
    std::memcpy(&via.imr_address, v4_address->octets.data(), 4);
    via.imr_ifindex = static_cast<int>(chosen->index);
    if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via)) != 0) return fail();
  } else {
    // Set once, before bind: the system refuses it on a bound socket.
    if (!set_option(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) return fail();
    if (!set_option(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(chosen->index))) return fail();
  }
  const int flags = ::fcntl(fd.fd, F_GETFL);
  // receive_pass and send_pending loop until EAGAIN, so a blocking descriptor could stall them.
  // Reading the flags first keeps the other ones set.
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();

  // Binding to the group instead of the wildcard address keeps out datagrams sent to other
  // addresses on the port, and lets leave_multicast read the group back from the socket. It is a
  // copy because scope_id may be filled in.
  auto bind_to = group;
  // A link-local group exists only per interface: bind needs its index.
  if (is_link_local_v6_multicast(group) && bind_to.scope_id == 0) bind_to.scope_id = chosen->index;
  sockaddr_storage storage{};
  const socklen_t len = bind_to.to_sockaddr(storage);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return fail();

  // A group outside the multicast ranges is logged but not refused: the socket is returned bound,
  // without a membership.
  if (!is_multicast(group)) {
    DUNVO_LOG(Error, kSocketTarget, "{} is not multicast! check config udp->socket->group", group);
  } else if (!v6) {
    ip_mreqn join{};
    std::memcpy(&join.imr_multiaddr, group.octets.data(), 4);
    std::memcpy(&join.imr_address, v4_address->octets.data(), 4);
    // On Linux a nonzero index selects the interface, and the address is then not used for the
    // lookup.
    join.imr_ifindex = static_cast<int>(chosen->index);
    if (::setsockopt(fd.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) return fail();
    DUNVO_LOG(Info, kSocketTarget, "joined cluster multicast group {} on network interface {}", group,
              v4_address->to_string());
  } else {
    ipv6_mreq join{};
    std::memcpy(&join.ipv6mr_multiaddr, group.octets.data(), 16);
    join.ipv6mr_interface = chosen->index;
    if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) return fail();
    DUNVO_LOG(Info, kSocketTarget, "joined cluster multicast group {} on network interface#{}", group, chosen->index);
  }

  // Released first because adopt closes the descriptor itself on failure; the guard would
  // otherwise close it a second time.
  auto adopted = socket::UdpSocket::adopt(fd.release(), v6);
  if (!adopted) return std::unexpected(config_error(ConfigErrorKind::IOError, adopted.error().as_source()));
  return std::move(*adopted);
}

// Drops the membership made by create_socket. The interface is looked up again and has to be the
// one joined, as the kernel matches both group and interface.
std::expected<void, ConfigError> SocketConfig::leave_multicast(const socket::UdpSocket& socket) const {
  // create_socket joins nothing for such a group, so there is no membership to drop.
  if (!is_multicast(group)) return {};
  auto chosen = ni::find_network_interface(interface);
  if (!chosen) return std::unexpected(interface_error(chosen.error()));
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  // create_socket bound the socket to the group, so the local address read here is the group to
  // leave, and its family picks the branch below.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(io_config_error(errno));
  }
  int rc = 0;
  if (local.ss_family == AF_INET6) {
    ipv6_mreq leave{};
    leave.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    leave.ipv6mr_interface = chosen->index;
    rc = ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &leave, sizeof(leave));
  } else {
    const auto v4 = chosen->first_v4();
    if (!v4) return std::unexpected(interface_error(ni::v4_group_v6_interface(chosen->name)));
    ip_mreqn leave{};
    leave.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    std::memcpy(&leave.imr_address, v4->octets.data(), 4);
    leave.imr_ifindex = static_cast<int>(chosen->index);
    rc = ::setsockopt(socket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof(leave));
  }
  if (rc != 0) return std::unexpected(io_config_error(errno));
  DUNVO_LOG(Info, kConfigTarget, "leaved multicast group {}", group);
  return {};
}

// Opens separate sockets for sending and receiving, both from the same settings. On an early
// return t is destroyed along with the parts built so far.
std::expected<Transport, ConfigError> Config::init() const {
  Transport t;
  auto send = socket.create_socket();
  if (!send) return std::unexpected(std::move(send.error()));
  t.send_socket = std::move(*send);
  try {
    t.sender = sender::UdpSender::create(send_buffer_capacity, max_log_size, socket.group);
  } catch (const std::bad_alloc&) {
    // The slots take capacity times max_log_size bytes, so a large configuration can fail to
    // allocate; that is reported as an io error rather than thrown.
    return std::unexpected(io_config_error(ENOMEM));
  }
  auto receive = socket.create_socket();
  if (!receive) return std::unexpected(std::move(receive.error()));
  t.receive_socket = std::move(*receive);
  try {
    t.receiver = std::make_unique<receiver::UdpReceiver>(recv_buffer_capacity, max_log_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_config_error(ENOMEM));
  }
  return t;
}

}  // namespace tandel::udp::config
