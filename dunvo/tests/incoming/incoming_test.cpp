// The listener's accept and its decisions after a failed one, the removal
// of a Unix socket file, and how a relayed client is named in log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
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
