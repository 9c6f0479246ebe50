// Interface choice, socket creation and the transport on real multicast
// sockets, inside the test's private network namespace.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/log_capture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/udp/config.hpp"
#include "tandel/udp/ni.hpp"
#include "tandel/udp/transport.hpp"

using namespace tandel;
using tandel::testing::sh;
using udp::config::ConfigErrorKind;
using udp::config::SocketConfig;
using udp::ni::ErrorKind;
using Level = ::base::log::Level;
namespace addr = connection::addr;

namespace {

// Builds a config that names the interface and the group and leaves every other setting at its
// SocketConfig default. Passing nullopt leaves the choice of interface to the code under test.
SocketConfig on(std::optional<std::string> ifname, addr::IpSocketAddr group = addr::IpSocketAddr::v4({239, 1, 2, 3}, 9999)) {
  SocketConfig c;
  c.interface = std::move(ifname);
  c.group = group;
  return c;
}

// The interface error behind a failed socket, or none.
std::optional<udp::ni::ErrorKind> interface_kind(const udp::config::ConfigError& e, std::string& text) {
  // On this early return `text` keeps what the caller had in it; it is filled only when there is
  // an interface error to read.
  if (e.kind != ConfigErrorKind::InterfaceError || !e.source) return std::nullopt;
  text = e.source->message;
  // The kind is recovered from the wording of the message, so rewording the interface errors
  // breaks this lookup. The views point at string literals, which live as long as the static
  // table.
  static const std::vector<std::pair<std::string_view, ErrorKind>> prefixes = {
      {"cannot find multicast", ErrorKind::NotFound},
      {"ipv4 multicast group defined", ErrorKind::V4GroupV6Interface},
  };
  for (const auto& [p, k] : prefixes) {
    if (text.starts_with(p)) return k;
  }
  // These messages begin with the quoted interface name, as in "network interface 'v1' is down",
  // so only the ending is fixed.
  if (text.ends_with("is down")) return ErrorKind::IsDown;
  if (text.ends_with("is not multicast interface")) return ErrorKind::NotMulticast;
  // Here both ends vary, the name in front and the list of interfaces behind, which leaves the
  // middle to search for.
  if (text.find("not found. present interfaces") != std::string::npos) return ErrorKind::Unknown;
  return std::nullopt;
}

// A coroutine, so that create_socket runs inside a runtime. The config is taken by value and lives
// in the coroutine frame; the socket is dropped on return and only the outcome gets out.
rt::Task<std::expected<void, udp::config::ConfigError>> create(SocketConfig config) {
  auto s = config.create_socket();
  if (!s) co_return std::unexpected(s.error());
  co_return std::expected<void, udp::config::ConfigError>{};
}

std::expected<void, udp::config::ConfigError> create_now(const SocketConfig& config) {
  rt::Runtime runtime(1);
  return runtime.block_on(create(config));
}

}  // namespace

// Each test names its own interfaces: run outside ctest, the tests of the
// binary share one namespace.
TEST(Interfaces, ChoiceAndRefusals) {
  // lo is loopback; v0/v1 are down and have no address yet.
  ASSERT_TRUE(sh("ip link add v0 type veth peer name v1"));
  struct Case {
    const char* name;
    std::optional<std::string> ifname;
    ErrorKind kind;
    std::string text;
  };
  // The texts are compared whole. The "unknown name" case lists every interface present, in order,
  // so it holds only while the namespace has just lo and this veth pair.
  const std::vector<Case> cases = {
      {"automatic, only loopback and down interfaces", std::nullopt, ErrorKind::NotFound,
       "cannot find multicast network interface"},
      {"unknown name", "eth9", ErrorKind::Unknown,
       "network interface 'eth9' not found. present interfaces: [\"lo\", \"v1\", \"v0\"]"},
      {"down", "v1", ErrorKind::IsDown, "network interface 'v1' is down"},
  };
  for (const auto& c : cases) {
    auto r = udp::ni::find_network_interface(c.ifname);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // Down and not multicast: the multicast test comes first.
  ASSERT_TRUE(sh("ip link set v0 multicast off"));
  auto r = udp::ni::find_network_interface("v0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::NotMulticast);
  EXPECT_EQ(r.error().message, "network interface 'v0' is not multicast interface");
  // A named loopback interface is taken.
  auto lo = udp::ni::find_network_interface("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->first_v4(), IpAddr::v4({127, 0, 0, 1}));
}

TEST(Sockets, Ipv4GroupNeedsAnIpv4AddressAnIpv6GroupDoesNot) {
  // w0 gets an IPv6 address and no IPv4 one. Turning duplicate address detection off makes the
  // address usable at once, and w1 is brought up because a veth end has carrier only when its peer
  // is up too.
  ASSERT_TRUE(sh("ip link add w0 type veth peer name w1 && sysctl -qw net.ipv6.conf.w0.accept_dad=0 && "
                 "ip -6 addr add fd00::1/64 dev w0 nodad && ip link set w0 up && ip link set w1 up"));
  // The default group of on() is IPv4, which w0 has no address for.
  auto v4 = create_now(on("w0"));
  ASSERT_FALSE(v4.has_value());
  std::string text;
  EXPECT_EQ(interface_kind(v4.error(), text), ErrorKind::V4GroupV6Interface);
  EXPECT_EQ(text, "ipv4 multicast group defined, but where is no ipv4 address on network interface 'w0'");

  ::base::testing::LogCapture log;
  // A link-local group binds with the interface as scope.
  auto v6 = create_now(on("w0", *addr::IpSocketAddr::parse("[ff02::1:7]:9999")));
  EXPECT_TRUE(v6.has_value()) << v6.error().message << ": " << (v6.error().source ? v6.error().source->message : "");
  // The kernel assigns the index, so the expected log line has to be built from a lookup.
  const auto index = udp::ni::find_network_interface("w0")->index;
  EXPECT_TRUE(log.contains(fmt::format("joined cluster multicast group [ff02::1:7]:9999 on network interface#{}", index)));
  auto site = create_now(on("w0", *addr::IpSocketAddr::parse("[ff05::7]:9999")));
  EXPECT_TRUE(site.has_value());
}

TEST(Sockets, AUnicastGroupIsBoundWithoutAJoin) {
  // The address must be local to the namespace, since a socket cannot normally bind to one that no
  // interface holds.
  ASSERT_TRUE(sh("ip addr add 10.0.0.1/32 dev lo"));
  ::base::testing::LogCapture log;
  udp::config::Config config;
  config.socket = on("lo", addr::IpSocketAddr::v4({10, 0, 0, 1}, 9999));
  rt::Runtime runtime(1);
  // The lambda captures nothing and gets the config as a parameter, which is copied into the
  // coroutine frame; captures would stay behind in the closure object.
  auto ok = runtime.block_on([](udp::config::Config c) -> rt::Task<bool> { co_return c.init().has_value(); }(config));
  EXPECT_TRUE(ok);
  // Config::init makes a send and a receive socket, and the line is expected once for each. The
  // errors are only logged: init still succeeds.
  EXPECT_EQ(log.messages(Level::Error, "tandel::udp::socket"),
            std::vector<std::string>(2, "10.0.0.1:9999 is not multicast! check config udp->socket->group"));
}

namespace {
// Sends one datagram through a transport's send socket and reads it on
// the receive socket, both made by Config::init.
rt::Task<std::string> round_trip(udp::config::Config config) {
  auto t = config.init();
  // The result is a description of the failing step; an empty string means success.
  if (!t) co_return "init: " + t.error().message + " / " + (t.error().source ? t.error().source->message : "");
  const std::uint8_t byte = 42;
  // sockaddr_storage has room for either address family, and to_sockaddr returns the length sendto
  // needs.
  sockaddr_storage to{};
  const socklen_t len = config.socket.group.to_sockaddr(to);
  if (::sendto(t->send_socket.fd(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), len) != 1) {
    co_return std::string("sendto: ") + std::strerror(errno);
  }
  // The time limit turns a lost datagram into a failed test instead of a hang.
  auto ready = co_await rt::timeout(std::chrono::seconds(30), t->receive_socket.readable());
  if (!ready) co_return "nothing arrived";
  std::uint8_t got = 0;
  if (::recv(t->receive_socket.fd(), &got, 1, 0) != 1 || got != 42) co_return "wrong datagram";
  co_return "";
}
}  // namespace

TEST(Sockets, SendsLeaveByTheChosenInterfaceWithoutAMulticastRoute) {
  // With the route gone, only the interface set on the socket can direct a send to 239.1.2.3. The
  // delete fails if the route is absent, so the namespace must start out with it.
  ASSERT_TRUE(sh("ip route del 224.0.0.0/4 dev lo"));
  udp::config::Config config;
  config.socket = on("lo");
  rt::Runtime runtime(1);
  EXPECT_EQ(runtime.block_on(round_trip(config)), "");
}

TEST(Sockets, TheSystemsRefusalIsAnIoError) {
  udp::config::Config config;
  config.socket = on("lo");
  // The TTL field of an IPv4 header is one byte, so 300 is above its largest value of 255.
  config.socket.ipv4.ttl = 300;
  auto r = create_now(config.socket);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::IOError);
  EXPECT_EQ(r.error().message, "io error");
}
