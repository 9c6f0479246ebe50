// The listener's accept and its decisions after a failed one, the removal
// of a Unix socket file, and how a relayed client is named in log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/testing/settle.hpp"
#include "connection/asio.hpp"
#include "listener.hpp"
#include "rt/rt.hpp"
#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "dunvo/relay_helper/display_client.hpp"

namespace dunvo {
namespace {

using base::IoKind;
using incoming_helper::AcceptDecision;
using incoming_helper::RetryAfter;
using incoming_helper::RetryNow;
using incoming_helper::Stop;

TEST(IncomingHelper, AcceptErrorsAreRetriedAtOnceAfterAPauseOrStop) {
  const std::vector<IoKind> at_once{IoKind::ConnectionRefused, IoKind::ConnectionReset, IoKind::ConnectionAborted,
                                    IoKind::BrokenPipe, IoKind::Interrupted};
  for (IoKind kind : at_once) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(std::holds_alternative<RetryNow>(incoming_helper::handle_accept(base::io_error(kind, "x"))));
  }
  const std::vector<IoKind> fatal{IoKind::PermissionDenied, IoKind::InvalidInput, IoKind::InvalidData};
  for (IoKind kind : fatal) {
    SCOPED_TRACE(static_cast<int>(kind));
    const AcceptDecision d = incoming_helper::handle_accept(base::io_error(kind, "Permission denied (os error 13)"));
    const auto* stop = std::get_if<Stop>(&d);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->error.kind, incoming_helper::ErrorKind::Accept);
    EXPECT_EQ(stop->error.message, "Accepting connection");
    ASSERT_NE(stop->error.source, nullptr);
    EXPECT_EQ(stop->error.source->message, "Connection accept error: Permission denied (os error 13)");
  }
  // Out of file descriptors, and whatever else passes by itself.
  const std::vector<IoKind> paused{IoKind::Other, IoKind::WouldBlock, IoKind::TimedOut, IoKind::NotConnected};
  for (IoKind kind : paused) {
    SCOPED_TRACE(static_cast<int>(kind));
    const AcceptDecision d =
        incoming_helper::handle_accept(base::io_error(kind, "Too many open files (os error 24)"));
    const auto* pause = std::get_if<RetryAfter>(&d);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->pause, std::chrono::milliseconds(100));
  }
}

// A plain blocking client of 127.0.0.1:`port`; its local port through `port_out`.
int connect_client(std::uint16_t port, std::uint16_t& local_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return -1;
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  local_port = ntohs(self.sin_port);
  return fd;
}

// TCP clients: the peer address is the client's own, the local address the
// one it connected to, whether the listener is bound to that address or to
// a wildcard one (asked per client then); a client that connects while the
// accept already waits is taken too; and what it sends reads through the
// connection on the worker it was given.
TEST(IncomingHelper, AcceptedTcpClientsCarryBothAddressesAndRead) {
  for (const char* bound : {"127.0.0.1:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(bound);
    rt::Runtime runtime(2);
    runtime.block_on([](std::string bound) -> rt::Task<void> {
      auto listener = co_await incoming_helper::detail::bind(config::tcp_or_uds::TcpOrUdsAddress::tcp(bound));
      CO_ASSERT(listener.has_value());
      const std::uint16_t port = std::get<incoming_helper::detail::TcpAcceptor>(listener->acceptor).local_endpoint().port();
      const connection::addr::SocketAddr target(connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, port));
      for (const bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client before the accept" : "accept before the client");
        std::uint16_t client_port = 0;
        int client = -1;
        if (client_first) client = connect_client(port, client_port);
        auto accepting = rt::spawn(incoming_helper::detail::accept(*listener));
        if (!client_first) client = connect_client(port, client_port);
        CO_ASSERT(client >= 0);
        auto joined = co_await rt::timeout(std::chrono::seconds(30), accepting.join());
        CO_ASSERT(joined.has_value() && joined->has_value() && (*joined)->has_value() && ***joined);
        connection::Connection accepted = std::move(****joined);
        EXPECT_EQ(accepted.kind(), connection::ConnectionKind::Tcp);
        EXPECT_EQ(accepted.local_address(), target);
        EXPECT_EQ(accepted.peer_address(),
                  connection::addr::SocketAddr(connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, client_port)));
        CO_ASSERT(::write(client, "ping", 4) == 4);
        std::string got(4, '\0');
        auto [ec, n] = co_await boost::asio::async_read(accepted, boost::asio::buffer(got),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got, "ping");
        ::close(client);
      }
    }(bound));
  }
}

// What the accept loops of one listener group have taken, counted on their
// workers.
struct GroupTakes {
  std::atomic<int> taken{0};
  std::atomic<int> elsewhere{0};  // a client whose socket is not on its listener's worker
};

rt::Task<void> take_clients(incoming_helper::detail::Listener* listener, GroupTakes* takes) {
  boost::asio::io_context& home = rt::detail::context_of(listener->executor());
  for (;;) {
    auto accepted = co_await incoming_helper::detail::accept(*listener);
    if (!accepted || !*accepted) continue;
    if (&rt::detail::context_of((*accepted)->get_executor()) != &home) ++takes->elsewhere;
    ++takes->taken;
  }
}

std::uint16_t port_of(incoming_helper::detail::Listener& listener) {
  return std::get<incoming_helper::detail::TcpAcceptor>(listener.acceptor).local_endpoint().port();
}

bool no_delay_on(incoming_helper::detail::Listener& listener) {
  int on = 0;
  socklen_t len = sizeof(on);
  const int fd = std::get<incoming_helper::detail::TcpAcceptor>(listener.acceptor).native_handle();
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// A TCP address listened on from two workers: both listeners share one
// port and pass TCP_NODELAY to what they accept; every client is taken by
// one of them and its socket stays on that listener's worker. The group
// owns its port: a second group or a single listener is refused it, and a
// port a single listener holds refuses a group.
TEST(IncomingHelper, AListenerGroupSharesItsPortServesWhereItAcceptsAndOwnsThePort) {
  rt::Runtime runtime(2);
  runtime.block_on([](rt::Runtime* rt_runtime) -> rt::Task<void> {
    using config::tcp_or_uds::TcpOrUdsAddress;
    const std::vector<boost::asio::any_io_executor> homes{rt_runtime->worker_context(0).get_executor(),
                                                          rt_runtime->worker_context(1).get_executor()};
    auto group = co_await incoming_helper::detail::bind_group(TcpOrUdsAddress::tcp("127.0.0.1:0"), homes);
    CO_ASSERT(group.has_value() && group->size() == 2);
    const std::uint16_t port = port_of((*group)[0]);
    EXPECT_EQ(port_of((*group)[1]), port);
    for (auto& listener : *group) {
      EXPECT_TRUE(listener.serves_here);
      EXPECT_TRUE(no_delay_on(listener));
    }

    auto single = co_await incoming_helper::detail::bind(TcpOrUdsAddress::tcp("127.0.0.1:0"));
    CO_ASSERT(single.has_value());
    EXPECT_FALSE(single->serves_here);
    EXPECT_TRUE(no_delay_on(*single));
    struct Refusal {
      std::uint16_t port;
      std::vector<boost::asio::any_io_executor> homes;
      const char* what;
    };
    const std::vector<Refusal> refusals{
        {port, homes, "a group on a group's port"},
        {port, {homes[0]}, "a listener on a group's port"},
        {port_of(*single), homes, "a group on a listener's port"},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.what);
      const std::string address = "127.0.0.1:" + std::to_string(r.port);
      auto again = co_await incoming_helper::detail::bind_group(TcpOrUdsAddress::tcp(address), r.homes);
      CO_ASSERT(!again.has_value());
      EXPECT_EQ(again.error().message, "Can't bind to " + address);
      CO_ASSERT(again.error().source != nullptr);
      EXPECT_EQ(again.error().source->message, "Address already in use (os error 98)");
    }

    GroupTakes takes;
    rt::JoinSet<void> loops;
    for (auto& listener : *group) {
      loops.spawn_on(rt::detail::context_of(listener.executor()), take_clients(&listener, &takes));
    }
    constexpr int kClients = 16;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      std::uint16_t ignored = 0;
      clients.push_back(connect_client(port, ignored));
      EXPECT_GE(clients.back(), 0);
    }
    auto all_taken = [&takes] { return takes.taken.load() == kClients; };
    const bool all = co_await rt::testing::eventually(std::move(all_taken));
    EXPECT_TRUE(all) << takes.taken.load();
    EXPECT_EQ(takes.elsewhere.load(), 0);
    loops.abort_all();
    while (co_await loops.join_next()) {
    }
    for (int fd : clients) ::close(fd);
  }(&runtime));
}

TEST(IncomingHelper, SocketFileGoesWithItsGuardAndAMissingOneIsOnlyLogged) {
  base::testing::LogCapture logs(base::log::Level::Warn);
  const auto path = std::filesystem::temp_directory_path() / ("dunvo-rm-on-drop-" + std::to_string(::getpid()));
  std::ofstream(path).put('x');
  { incoming_helper::RmOnDrop guard(path); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(logs.messages(base::log::Level::Warn, "dunvo::incoming_helper").empty());

  // Already gone: one warning, and nothing else happens.
  { incoming_helper::RmOnDrop guard(path); }
  const auto warnings = logs.messages(base::log::Level::Warn, "dunvo::incoming_helper");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Unable to remove domain socket " + path.string() +
                             ": No such file or directory (os error 2)");
}

TEST(DisplayClient, PeerUserApplicationAndADatabaseOnlyWhenItDiffers) {
  const auto peer = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, 50312);
  struct Case {
    std::string user;
    std::string database;
    std::optional<std::string> application;
    std::string text;
  };
  const std::vector<Case> cases{
      {"alice", "sales", "psql", R"(127.0.0.1:50312 "alice" ("psql", db "sales"))"},
      {"bob", "bob", std::nullopt, R"(127.0.0.1:50312 "bob" (no application name))"},
      {"bob", "bob", "", R"(127.0.0.1:50312 "bob" (""))"},
      // Escaped so that a name cannot break the log line.
      {"a\"b\n", "d\x01", "x\ny", R"(127.0.0.1:50312 "a\"b\n" ("x\ny", db "d\x01"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const relay_helper::display_client::Info info{peer, c.user, c.database, c.application};
    EXPECT_EQ(info.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", info), c.text);
  }
}

}  // namespace
}  // namespace dunvo
