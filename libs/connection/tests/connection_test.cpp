// Connections over real sockets: TCP on loopback, Unix paths and abstract
// names, socket pairs upgraded to TLS with certificates made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "base/error.hpp"
#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "connection/detail/stream.hpp"
#include "connection/readable.hpp"
#include "rt/select.hpp"
#include "rearm_count.hpp"
#include "run.hpp"
#include "tls_certs.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using connection::Connection;
using connection::ConnectionKind;
using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using connection::addr::uds::UnixSocketAddr;
using connection::test::elapsed;
using connection::test::run;
using connection::test::run_both;
using std::chrono_literals::operator""ms;

// The limit of a wait that must complete: it only catches a hang, so it holds
// on a slow, loaded machine.
constexpr std::chrono::milliseconds kReady = std::chrono::seconds(60);

// Both ends of a Unix socket pair on `io`: a connection on `fds[0]` and the
// raw other end, which the test reads and writes with system calls.
struct RawPeerPair {
  RawPeerPair(asio::io_context& io, asio::io_context& peer_io) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::system_error(errno, std::generic_category());
    conn.emplace(std::move(*Connection::try_from(connection::UnixSocket(io, asio::local::stream_protocol(), fds[0]))));
    peer.emplace(peer_io, asio::local::stream_protocol(), fds[1]);
  }
  explicit RawPeerPair(asio::io_context& io) : RawPeerPair(io, io) {}

  int fds[2] = {-1, -1};
  std::optional<Connection> conn;
  std::optional<connection::UnixSocket> peer;  // closes fds[1]
};

// Starts a task that waits through a select for `waiting` to be readable;
// `ready` is set when the wait ends (true: readable).
void spawn_readable_wait(asio::io_context& io, Connection& waiting, std::optional<bool>& ready) {
  asio::co_spawn(
      io,
      [&waiting, &ready]() -> asio::awaitable<void> {
        auto ev = co_await rt::select(connection::readable(waiting));
        ready = std::get<0>(ev).has_value();
      },
      asio::detached);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly `n` bytes through the connection as an Asio stream.
asio::awaitable<std::string> read_exactly(Connection& c, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "error: " + ec.message();
  co_return out;
}

asio::awaitable<std::string> write_text(Connection& c, std::string text) {
  auto r = co_await c.write_all(bytes_of(text));
  co_return r ? std::string("ok") : r.error().message;
}

SocketAddr unix_addr(std::string_view path) { return SocketAddr(*UnixSocketAddr::from_path(path)); }

// A connected pair of Unix stream sockets, both wrapped as accepted streams.
std::pair<Connection, Connection> socket_pair(asio::io_context& io, int* client_fd = nullptr) {
  connection::UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  if (client_fd != nullptr) *client_fd = b.native_handle();
  return {std::move(*Connection::try_from(std::move(a))), std::move(*Connection::try_from(std::move(b)))};
}

// ---- Establishing and accepting -------------------------------------------

TEST(Establish, TcpAddressesOfBothEnds) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr target(IpSocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()));

  std::optional<Connection> server;
  auto accept = [&]() -> asio::awaitable<bool> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto c = Connection::try_from(std::move(socket));
    if (!c) co_return false;
    server.emplace(std::move(*c));
    co_return true;
  };
  std::optional<Connection> client;
  auto connect = [&]() -> asio::awaitable<bool> {
    auto c = co_await Connection::establish(target);
    if (!c) co_return false;
    client.emplace(std::move(*c));
    co_return true;
  };
  auto [accepted, connected] = run_both(io, accept(), connect());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(connected);

  EXPECT_EQ(client->kind(), ConnectionKind::Tcp);
  EXPECT_EQ(server->kind(), ConnectionKind::Tcp);
  EXPECT_EQ(client->peer_address(), target);
  EXPECT_EQ(server->local_address(), target);
  EXPECT_EQ(server->peer_address(), client->local_address());
  EXPECT_FALSE(client->tls_server_end_point().has_value());

  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto w = co_await write_text(*client, "ping");
    auto r = co_await read_exactly(*server, 4);
    co_return w + " " + r;
  };
  EXPECT_EQ(run(io, exchange()), "ok ping");
}

// Once connected, an outgoing connection is watched for reads only, like an
// accepted one: a wait for a read (which re-arms the registration) is not
// woken because the socket can take writes, a wake of its worker for
// nothing per wait. Counted as the handlers a wait on each side runs before
// any byte comes.
TEST(Establish, AReadWaitIsNotWokenByWritability) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr target(IpSocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()));
  std::optional<Connection> accepted;
  std::optional<Connection> established;
  auto accept = [&]() -> asio::awaitable<bool> {
    auto c = Connection::try_from(co_await acceptor.async_accept(asio::use_awaitable));
    if (c) accepted.emplace(std::move(*c));
    co_return c.has_value();
  };
  auto connect = [&]() -> asio::awaitable<bool> {
    auto c = co_await Connection::establish(target);
    if (c) established.emplace(std::move(*c));
    co_return c.has_value();
  };
  ASSERT_EQ(run_both(io, accept(), connect()), std::make_pair(true, true));

  auto handlers_of_a_wait = [&](Connection& waiting, Connection& peer) {
    std::optional<bool> ready;
    spawn_readable_wait(io, waiting, ready);
    io.restart();
    std::size_t handlers = 0;
    while (io.poll_one() != 0) ++handlers;
    EXPECT_FALSE(ready);
    EXPECT_EQ(run(io, write_text(peer, "x")), "ok");
    const auto until = std::chrono::steady_clock::now() + kReady;
    while (!ready && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    EXPECT_EQ(ready, std::optional<bool>(true));
    return handlers;
  };
  const std::size_t on_accepted = handlers_of_a_wait(*accepted, *established);
  EXPECT_EQ(handlers_of_a_wait(*established, *accepted), on_accepted);
}

TEST(Establish, UnixPathAndAbstractName) {
  const auto dir = std::filesystem::temp_directory_path() / ("dunvo-conn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();
  const std::string abstract = std::string(1, '\0') + "dunvo-conn-" + std::to_string(::getpid());

  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name == path ? "path" : "abstract");
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(name));
    std::optional<Connection> server, client;
    auto accept = [&]() -> asio::awaitable<bool> {
      auto c = Connection::try_from(co_await acceptor.async_accept(asio::use_awaitable));
      if (c) server.emplace(std::move(*c));
      co_return c.has_value();
    };
    auto connect = [&]() -> asio::awaitable<bool> {
      auto c = co_await Connection::establish(unix_addr(name));
      if (c) client.emplace(std::move(*c));
      co_return c.has_value();
    };
    auto [accepted, connected] = run_both(io, accept(), connect());
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(connected);

    EXPECT_EQ(client->kind(), ConnectionKind::Unix);
    EXPECT_EQ(client->peer_address(), unix_addr(name));  // as connected to, not re-read
    // The client did not bind: unnamed on both sides of the stream.
    EXPECT_EQ(client->local_address().to_string(), "[unnamed]");
    EXPECT_EQ(server->peer_address().to_string(), "[unnamed]");
    // An abstract name has no path, so the server's own end reads as unnamed.
    EXPECT_EQ(server->local_address().to_string(), name == path ? path : "[unnamed]");

    auto exchange = [&]() -> asio::awaitable<std::string> {
      auto w = co_await write_text(*server, "pong");
      co_return w + " " + co_await read_exactly(*client, 4);
    };
    EXPECT_EQ(run(io, exchange()), "ok pong");
  }
  std::filesystem::remove_all(dir);
}

TEST(Establish, Failures) {
  asio::io_context io;
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  struct Case {
    SocketAddr address;
    std::string text;
    std::string cause;
  };
  const std::vector<Case> cases{
      {SocketAddr(IpSocketAddr::v4({127, 0, 0, 1}, port)),
       "Failed to establish connection to 127.0.0.1:" + std::to_string(port), "Connection refused (os error 111)"},
      {unix_addr("/nonexistent/dunvo.sock"), "Failed to establish connection to /nonexistent/dunvo.sock",
       "No such file or directory (os error 2)"},
      {SocketAddr(UnixSocketAddr()), "Tried to connect to a unix socket using `unnamed` address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto attempt = [&]() -> asio::awaitable<std::string> {
      auto r = co_await Connection::establish(c.address);
      if (r) co_return "connected";
      co_return r.error().message + "|" + (r.error().source ? r.error().source->message : "");
    };
    EXPECT_EQ(run(io, attempt()), c.text + "|" + c.cause);
  }
}

// ---- TLS -------------------------------------------------------------------

struct TlsPair {
  Connection server;
  Connection client;
  int client_fd;
};

// The socket under a TLS connection over a socket pair.
int tls_socket_of(Connection& c) {
  return std::get<connection::detail::TlsUnixStream>(c.stream()->io).next_layer().native_handle();
}

std::string upgrade_both(asio::io_context& io, Connection& server, Connection& client,
                         connection::TlsAcceptor& acceptor, const connection::TlsConnector& connector,
                         std::string domain) {
  auto accept = [&]() -> asio::awaitable<std::string> {
    auto r = co_await server.tls_accept(acceptor);
    co_return r ? std::string("ok") : r.error().message;
  };
  auto connect = [&]() -> asio::awaitable<std::string> {
    auto r = co_await client.tls_connect(connector, domain);
    co_return r ? std::string("ok") : r.error().message;
  };
  auto [a, c] = run_both(io, accept(), connect());
  return a + "/" + c;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new connection::test::Identity(
        connection::test::make_identity(connection::test::KeyType::EcP384, EVP_sha256()));
  }
  static void TearDownTestSuite() { delete identity_; }

  // A socket pair upgraded to TLS: server side with our certificate, client
  // side verifying it for "localhost".
  TlsPair upgraded() {
    int fd = -1;
    auto [server, client] = socket_pair(io_, &fd);
    acceptor_ = connection::test::server_context(*identity_);
    connection::TlsConnector connector{connection::test::client_context(*identity_)};
    EXPECT_EQ(upgrade_both(io_, server, client, *acceptor_, connector, "localhost"), "ok/ok");
    return {std::move(server), std::move(client), fd};
  }

  static connection::test::Identity* identity_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> acceptor_;
};
connection::test::Identity* Tls::identity_ = nullptr;

TEST_F(Tls, EndPointHashFollowsTheSignatureDigest) {
  using connection::test::KeyType;
  struct Case {
    const char* name;
    KeyType key;
    const EVP_MD* sign;
    const EVP_MD* expected;  // null: no hash
  };
  const std::vector<Case> cases{
      {"RSA with SHA-256", KeyType::Rsa2048, EVP_sha256(), EVP_sha256()},
      {"ECDSA with SHA-384", KeyType::EcP384, EVP_sha384(), EVP_sha384()},
      {"RSA with SHA-1 hashes with SHA-256", KeyType::Rsa2048, EVP_sha1(), EVP_sha256()},
      {"RSA with MD5 hashes with SHA-256", KeyType::Rsa2048, EVP_md5(), EVP_sha256()},
      {"Ed25519 has no digest", KeyType::Ed25519, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = connection::test::make_identity(c.key, c.sign);
    auto [server, client] = socket_pair(io_);
    auto acceptor = connection::test::server_context(identity);
    connection::TlsConnector connector{connection::test::client_context(identity)};
    ASSERT_EQ(upgrade_both(io_, server, client, *acceptor, connector, "localhost"), "ok/ok");
    EXPECT_EQ(server.kind(), ConnectionKind::TlsUnix);
    EXPECT_EQ(client.kind(), ConnectionKind::TlsUnix);

    const auto server_hash = server.tls_server_end_point();  // our own certificate
    const auto client_hash = client.tls_server_end_point();  // the peer's
    if (c.expected == nullptr) {
      EXPECT_FALSE(server_hash.has_value());
      EXPECT_FALSE(client_hash.has_value());
    } else {
      const auto expected = connection::test::digest_of(c.expected, connection::test::der_of(identity));
      EXPECT_EQ(server_hash, expected);
      EXPECT_EQ(client_hash, expected);
    }
  }
}

TEST_F(Tls, SecondUpgradeMakesNoHandshake) {
  auto pair = upgraded();
  // No peer answers a second handshake: it must not be attempted.
  auto again = [&]() -> asio::awaitable<std::string> {
    auto r = co_await pair.server.tls_accept(*acceptor_);
    co_return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(run(io_, again()), "ok");
  EXPECT_EQ(pair.server.kind(), ConnectionKind::TlsUnix);
  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto w = co_await write_text(pair.server, "still");
    co_return w + " " + co_await read_exactly(pair.client, 5);
  };
  EXPECT_EQ(run(io_, exchange()), "ok still");
}

TEST_F(Tls, FailedHandshakeLeavesTheConnectionEmpty) {
  auto [server, client] = socket_pair(io_);
  auto acceptor = connection::test::server_context(*identity_);
  connection::TlsConnector connector{connection::test::client_context(*identity_)};
  // The certificate does not name this host.
  const auto result = upgrade_both(io_, server, client, *acceptor, connector, "db.example.com");
  EXPECT_EQ(result, "Unable to wrap a connection in a TLS/Unable to wrap a connection in a TLS");
  EXPECT_EQ(client.kind(), ConnectionKind::Empty);
  EXPECT_EQ(server.kind(), ConnectionKind::Empty);
  EXPECT_FALSE(client.usable());
  EXPECT_FALSE(server.usable());
  auto write = [&]() -> asio::awaitable<std::string> { co_return co_await write_text(client, "x"); };
  EXPECT_EQ(run(io_, write()), "connection has no stream");
}

TEST_F(Tls, ConnectorSwitches) {
  struct Case {
    const char* name;
    connection::TlsConnector connector;
    const char* domain;
    const char* client_result;
  };
  const auto trusting = connection::test::client_context(*identity_);
  const auto trusting_nothing = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  const std::vector<Case> cases{
      {"IP literal checked against the IP entry", {trusting}, "127.0.0.1", "ok"},
      {"wrong IP refused", {trusting}, "127.0.0.2", "Unable to wrap a connection in a TLS"},
      {"host-name check off", {trusting, true, true, false}, "db.example.com", "ok"},
      {"untrusted certificate refused", {trusting_nothing}, "localhost", "Unable to wrap a connection in a TLS"},
      {"verification off", {trusting_nothing, true, false, true}, "localhost", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = socket_pair(io_);
    auto acceptor = connection::test::server_context(*identity_);
    const auto result = upgrade_both(io_, server, client, *acceptor, c.connector, c.domain);
    EXPECT_EQ(result.substr(result.find('/') + 1), c.client_result);
  }
}

// ---- Readiness ---------------------------------------------------------------

// Waits for readability against a time limit: true when readable first.
asio::awaitable<bool> readable_within(Connection& c, std::chrono::milliseconds limit) {
  auto r = co_await (c.wait_readable() || elapsed(limit));
  if (r.index() == 1) co_return false;
  co_return std::get<0>(r).has_value();
}

TEST_F(Tls, BytesHeldByOpenSslAreReadable) {
  auto pair = upgraded();
  // One record of 10 bytes; reading 4 leaves 6 decrypted inside OpenSSL and
  // nothing on the socket.
  auto body = [&]() -> asio::awaitable<std::string> {
    auto w = co_await write_text(pair.server, "0123456789");
    auto first = co_await read_exactly(pair.client, 4);
    int queued = -1;
    ::ioctl(pair.client_fd, FIONREAD, &queued);
    if (queued != 0) co_return "socket still holds " + std::to_string(queued) + " bytes";
    const bool ready = co_await readable_within(pair.client, kReady);
    auto rest = co_await read_exactly(pair.client, 6);
    co_return w + " " + first + (ready ? " ready " : " blocked ") + rest;
  };
  EXPECT_EQ(run(io_, body()), "ok 0123 ready 456789");
}

TEST_F(Tls, RecordsWithoutDataAreNotReadable) {
  auto pair = upgraded();
  auto body = [&]() -> asio::awaitable<std::string> {
    // TLS 1.3 session tickets reach the client after its handshake: the
    // socket is readable, yet there is nothing for the protocol to read.
    int queued = 0;
    for (int i = 0; i < 6000 && queued == 0; ++i) {
      co_await elapsed(10ms);
      ::ioctl(pair.client_fd, FIONREAD, &queued);
    }
    if (queued == 0) co_return "no post-handshake records seen";
    const bool early = co_await readable_within(pair.client, 200ms);
    auto w = co_await write_text(pair.server, "x");
    const bool later = co_await readable_within(pair.client, kReady);
    auto data = co_await read_exactly(pair.client, 1);
    co_return std::string(early ? "early " : "quiet ") + w + (later ? " ready " : " blocked ") + data;
  };
  EXPECT_EQ(run(io_, body()), "quiet ok ready x");
}

TEST_F(Tls, CancelledWaitsLoseNothing) {
  auto pair = upgraded();
  auto body = [&]() -> asio::awaitable<std::string> {
    std::string out;
    for (const char* message : {"one", "two", "six"}) {
      // Lose the race once, then send: the data must arrive whole.
      const bool early = co_await readable_within(pair.client, 20ms);
      out += early ? "early " : "";
      out += co_await write_text(pair.server, message);
      const bool ready = co_await readable_within(pair.client, kReady);
      out += ready ? " " : " blocked ";
      out += co_await read_exactly(pair.client, 3);
      out += ";";
    }
    co_return out;
  };
  EXPECT_EQ(run(io_, body()), "ok one;ok two;ok six;");
}

// Full duplex on one TLS connection, as the relay uses it: a read waits
// (and completes) while write_all is still pushing more than the socket
// buffers hold, on both ends at once.
TEST_F(Tls, ReadCompletesWhileWriteAllRuns) {
  auto pair = upgraded();
  static constexpr std::size_t kSize = 8 << 20;
  auto side = [](Connection& c, std::uint8_t fill) -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> out(kSize, fill);
    std::vector<std::uint8_t> in(kSize);
    auto read_all = [](Connection& c, std::vector<std::uint8_t>& in) -> asio::awaitable<std::string> {
      auto [ec, got] = co_await asio::async_read(c, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      co_return ec ? "read: " + ec.message() : "read " + std::to_string(got);
    };
    auto write_all = [](Connection& c, std::vector<std::uint8_t>& out) -> asio::awaitable<std::string> {
      auto r = co_await c.write_all(out);
      co_return r ? std::string("wrote") : "write: " + r.error().message;
    };
    auto [read, wrote] = co_await (read_all(c, in) && write_all(c, out));
    const bool intact = std::all_of(in.begin(), in.end(), [&](std::uint8_t b) { return b == (fill ^ 1); });
    co_return read + " " + wrote + (intact ? "" : " corrupted");
  };
  auto body = [&]() -> asio::awaitable<std::string> {
    auto both = co_await ((side(pair.server, 's') && side(pair.client, 'r')) || elapsed(60000ms));
    if (both.index() == 1) co_return "stuck";
    auto [server, client] = std::get<0>(both);
    co_return server + " / " + client;
  };
  const std::string expected = "read " + std::to_string(kSize) + " wrote";
  EXPECT_EQ(run(io_, body()), expected + " / " + expected);
}

TEST(Readiness, PlainStreams) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  auto body = [&]() -> asio::awaitable<std::string> {
    const bool early = co_await readable_within(client, 20ms);
    auto w = co_await write_text(server, "abc");
    const bool ready = co_await readable_within(client, kReady);
    auto data = co_await read_exactly(client, 3);
    co_return std::string(early ? "early " : "quiet ") + w + (ready ? " ready " : " blocked ") + data;
  };
  EXPECT_EQ(run(io, body()), "quiet ok ready abc");
}

TEST(Readiness, InputPendingPeeksWithoutTakingAnything) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  auto body = [&]() -> asio::awaitable<std::string> {
    const bool before = client.input_pending();
    auto w = co_await write_text(server, "abc");
    const bool after = client.input_pending();
    auto data = co_await read_exactly(client, 3);
    const bool drained = client.input_pending();
    server.close();
    const bool ended = client.input_pending();
    co_return std::string(before ? "pending " : "none ") + w + (after ? " pending " : " none ") + data +
              (drained ? " pending" : " none") + (ended ? " ended" : " open");
  };
  EXPECT_EQ(run(io, body()), "none ok pending abc none ended");
}

// A readiness wait that lost a select stays queued on the socket. When data
// comes, a read queued behind it takes the data, and the wait's completion
// can reach a source made before it: that completion is not readiness.
TEST(Readiness, AnOldWaitForDataAReadTookIsNotReadiness) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  auto body = [&]() -> asio::awaitable<std::string> {
    auto lost = co_await rt::select(connection::readable(client), rt::until(rt::Clock::now() + 20ms));
    auto held = connection::readable(client);
    auto w = co_await write_text(server, "x");
    auto taken = co_await read_exactly(client, 1);
    auto stale = co_await rt::select(std::move(held), rt::until(rt::Clock::now() + 100ms));
    auto w2 = co_await write_text(server, "y");
    auto fresh = co_await rt::select(connection::readable(client), rt::until(rt::Clock::now() + kReady));
    auto data = co_await read_exactly(client, 1);
    co_return std::string(lost.index() == 1 ? "lost " : "won ") + w + " " + taken +
              (stale.index() == 1 ? " quiet " : " stale ") + w2 + (fresh.index() == 0 ? " ready " : " blocked ") + data;
  };
  EXPECT_EQ(run(io, body()), "lost ok x quiet ok ready y");
}

// The reactor can learn of bytes that a read then takes before it reports
// them to a wait (a read takes bytes that are there without asking the
// reactor). That report speaks of bytes that are gone: a wait that took it
// for readiness would leave its caller blocked on a read (the relay holding a
// backend for a client that sent nothing).
TEST(Readiness, AReportForBytesAnotherReadTookIsNotReadiness) {
  for (const bool through_select : {false, true}) {
    SCOPED_TRACE(through_select ? "connection::readable" : "wait_readable");
    asio::io_context io;
    RawPeerPair pair(io);
    Connection& waiting = *pair.conn;
    const int* fds = pair.fds;
    std::optional<bool> ready;
    if (through_select) {
      spawn_readable_wait(io, waiting, ready);
    } else {
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { ready = (co_await waiting.wait_readable()).has_value(); },
          asio::detached);
    }
    io.poll();
    ASSERT_FALSE(ready) << "ready before anything was sent";

    ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
    // Queued behind the reactor's next look at the sockets and ahead of the
    // wait's completion: the part a read at once by the waiting side plays.
    asio::post(io, [&] {
      std::uint8_t byte = 0;
      boost::system::error_code ec;
      EXPECT_EQ(waiting.read_now(std::span<std::uint8_t>(&byte, 1), ec), 1u);
    });
    io.poll();
    EXPECT_FALSE(ready) << "ready with nothing to read";

    ASSERT_EQ(::send(fds[1], "y", 1, 0), 1);
    const auto until = std::chrono::steady_clock::now() + kReady;
    while (!ready && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    EXPECT_EQ(ready, std::optional<bool>(true));
  }
}

// A readiness report resumes the task that waits for it in the same turn of
// the scheduler, without a second poll of the reactor; the bytes are there,
// and no read came between the wait and the report, so no peek is needed.
TEST(Readiness, AReportResumesItsWaiterInTheSameTurn) {
  asio::io_context io;
  RawPeerPair pair(io);
  Connection& waiting = *pair.conn;
  const int* fds = pair.fds;
  std::optional<bool> ready;
  spawn_readable_wait(io, waiting, ready);
  io.poll();
  ASSERT_FALSE(ready);
  ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  // One handler: the reactor's report, which resumes the task itself.
  EXPECT_EQ(io.run_one_for(kReady), 1u);
  EXPECT_EQ(ready, std::optional<bool>(true));
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(waiting.read_now(std::span<std::uint8_t>(&byte, 1), ec), 1u);
  EXPECT_EQ(byte, 'x');
}

// A read that finds nothing lets the next wait skip re-arming the
// descriptor in the reactor; one that comes back short does not (the end of
// the stream may wait behind its bytes), and the wait re-arms. Bytes that
// come after that read must wake the wait either way, whether they come
// before it is queued or after. (A report can also speak of bytes the read
// took, when the reactor learned of them before the read; the waiter then
// finds nothing and waits again, as every caller does.)
TEST(Readiness, AWaitAfterADrainingReadSeesTheBytesThatCameAfterIt) {
  for (const bool short_read : {false, true}) {
    for (const bool bytes_before_wait : {true, false}) {
      SCOPED_TRACE(std::string(short_read ? "short read" : "nothing read") +
                   (bytes_before_wait ? ", bytes before the wait" : ", bytes after the wait"));
      asio::io_context io;
      RawPeerPair pair(io);
      Connection& waiting = *pair.conn;
      const int peer = pair.fds[1];
      // Asio sets the descriptor non-blocking at its first wait; a worker's
      // sockets are so from the start.
      EXPECT_FALSE(run(io, readable_within(waiting, 10ms)));
      if (short_read) ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
      const connection::test::Rearms rearms(pair.fds[0]);
      std::optional<std::string> outcome;
      bool waiting_for_z = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // Read, send and wait without a turn of the reactor between them:
            // the flag the read cleared is still clear when the wait queues.
            std::array<std::uint8_t, 16> buffer{};
            boost::system::error_code ec;
            const std::size_t n = waiting.read_now(buffer, ec);
            std::string seen(reinterpret_cast<const char*>(buffer.data()), n);
            if (bytes_before_wait && ::send(peer, "z", 1, 0) != 1) seen += " send failed";
            std::size_t m = 0;
            for (int reports = 0; m == 0 && reports < 3; ++reports) {
              waiting_for_z = true;
              auto ev = co_await rt::select(connection::readable(waiting), rt::until(rt::Clock::now() + kReady));
              waiting_for_z = false;
              if (ev.index() != 0) break;
              m = waiting.read_now(buffer, ec);
            }
            outcome = seen + " then " + std::string(reinterpret_cast<const char*>(buffer.data()), m);
          },
          asio::detached);
      io.restart();
      io.poll();
      if (!bytes_before_wait) {
        const auto until = std::chrono::steady_clock::now() + kReady;
        while (!waiting_for_z && std::chrono::steady_clock::now() < until) io.run_one_for(kReady);
        ASSERT_TRUE(waiting_for_z);
        ASSERT_EQ(::send(peer, "z", 1, 0), 1);
      }
      const auto until = std::chrono::steady_clock::now() + kReady;
      while (!outcome && std::chrono::steady_clock::now() < until) io.run_one_for(kReady);
      EXPECT_EQ(outcome, std::optional<std::string>(std::string(short_read ? "ab" : "") + " then z"));
      EXPECT_EQ(rearms.count(), short_read ? 1 : 0);
    }
  }
}

// The same on TLS, where the read under a read at once is the session's
// recv: short (no mark), or finding nothing after a recv that filled the
// session's input buffer. What the session took from the socket
// beyond the data read is readiness of its own (a second record that the same
// recv took): a wait with the socket drained is ready at once for it.
TEST_F(Tls, AWaitAfterADrainingReadSeesTheRecordsThatCameAfterIt) {
  // The ciphertext a one-byte record takes, measured on the socket.
  std::size_t overhead = 0;
  {
    auto pair = upgraded();
    ASSERT_TRUE(pair.client.write_now(bytes_of("a")));
    int queued = 0;
    ::ioctl(tls_socket_of(pair.server), FIONREAD, &queued);
    ASSERT_GT(queued, 1);
    overhead = static_cast<std::size_t>(queued) - 1;
  }
  // A full record and a second whose ciphertext ends exactly where the
  // session's input buffer (Asio's) does: the recv that takes them fills the
  // buffer, and only the read after the second finds the socket drained.
  static constexpr std::size_t kFullRecord = 16384;
  const std::size_t fill =
      std::size_t{asio::ssl::detail::stream_core::max_tls_record_size} - kFullRecord - 2 * overhead;

  struct Case {
    std::string name;
    std::vector<std::string> records;  // sent before the draining read
    int reads_at_once;                 // reads before the wait (the last one drains)
    bool z_before_wait;                // "z" comes before the wait is queued, else after
    std::string expected;              // what the reads before the wait took | after it
    bool no_rearm;                     // no reactor turn can come between the drain and the wait
  };
  const std::vector<Case> cases{
      {"nothing read, record before the wait", {}, 1, true, "- | z", true},
      {"nothing read, record after the wait", {}, 1, false, "- | z", true},
      // A short recv marks nothing (the end may wait behind its bytes): the
      // wait re-arms.
      {"short read, record before the wait", {"ab"}, 1, true, "ab | z", false},
      {"short read, record after the wait", {"ab"}, 1, false, "ab | z", false},
      {"a recv that fills the input buffer, then one that finds nothing",
       {std::string(kFullRecord + fill, 'x')},
       3,
       false,
       std::to_string(kFullRecord) + " " + std::to_string(fill) + " - | z",
       true},
      // The first wait is ready from the session, and may cost a turn of the
      // reactor that learns of "z": the second wait may then re-arm.
      {"two records taken by one recv", {"ab", "cd"}, 1, false, "ab | cdz", false},
  };
  auto shown = [](std::span<const std::uint8_t> got) {
    if (got.empty()) return std::string("-");
    if (got.size() > 8) return std::to_string(got.size());
    return std::string(got.begin(), got.end());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = upgraded();
    Connection& waiting = pair.server;
    Connection& peer = pair.client;
    for (const auto& record : c.records) ASSERT_TRUE(peer.write_now(bytes_of(record)));
    // The reactor learns of these records before they are read, so that
    // Asio's record says "try the socket" until a read says otherwise.
    io_.restart();
    io_.poll();
    const connection::test::Rearms rearms(tls_socket_of(waiting));
    std::optional<std::string> outcome;
    bool waiting_for_z = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // Reads, the send and the wait without a turn of the reactor.
          std::vector<std::uint8_t> buffer(64 << 10);
          boost::system::error_code ec;
          std::string seen;
          for (int i = 0; i < c.reads_at_once; ++i) {
            const std::size_t n = waiting.read_now(buffer, ec);
            seen += (i == 0 ? "" : " ") + shown(std::span(buffer).first(n)) + (ec ? " " + ec.message() : "");
          }
          if (c.z_before_wait && !peer.write_now(bytes_of("z"))) seen += " send failed";
          seen += " | ";
          for (int reports = 0; seen.back() != 'z' && reports < 4; ++reports) {
            waiting_for_z = true;
            auto ev = co_await rt::select(connection::readable(waiting), rt::until(rt::Clock::now() + kReady));
            waiting_for_z = false;
            if (ev.index() != 0) break;
            const std::size_t n = waiting.read_now(buffer, ec);
            if (ec) seen += ec.message();
            seen.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
          }
          outcome = seen;
        },
        asio::detached);
    io_.restart();
    io_.poll();
    if (!c.z_before_wait) {
      const auto until = std::chrono::steady_clock::now() + kReady;
      while (!waiting_for_z && !outcome && std::chrono::steady_clock::now() < until) io_.run_one_for(kReady);
      ASSERT_TRUE(waiting_for_z);
      ASSERT_TRUE(peer.write_now(bytes_of("z")));
    }
    const auto until = std::chrono::steady_clock::now() + kReady;
    while (!outcome && std::chrono::steady_clock::now() < until) io_.run_one_for(kReady);
    // Not ended: the task still refers to this case's locals.
    ASSERT_TRUE(outcome) << "the wait did not end";
    EXPECT_EQ(*outcome, c.expected);
    if (c.no_rearm) EXPECT_EQ(rearms.count(), 0) << "the wait after the draining read re-armed the socket";
  }
}

// A connection moved to another io_context completes there, and a readiness
// wait left queued on its old registration (it lost a select) neither reads
// as readiness afterwards nor takes the data.
TEST(MoveTo, CompletesOnItsNewContextWithNoOldReadiness) {
  asio::io_context from, to;
  RawPeerPair pair(from);
  Connection& moved = *pair.conn;
  const int* fds = pair.fds;
  // The lost wait stays queued: run() would not return.
  std::optional<bool> lost;
  asio::co_spawn(
      from,
      [&]() -> asio::awaitable<void> {
        auto ev = co_await rt::select(connection::readable(moved), rt::until(rt::Clock::now() + 20ms));
        lost = ev.index() == 1;
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + kReady;
  while (!lost && std::chrono::steady_clock::now() < until) from.run_one_for(10ms);
  ASSERT_EQ(lost, std::optional<bool>(true));

  moved.move_to(to.get_executor());
  EXPECT_EQ(&asio::query(moved.get_executor(), asio::execution::context), static_cast<asio::execution_context*>(&to));
  EXPECT_TRUE(moved.usable());
  auto body = [&]() -> asio::awaitable<std::string> {
    const bool early = co_await readable_within(moved, 50ms);
    if (::send(fds[1], "x", 1, 0) != 1) co_return "send failed";
    const bool ready = co_await readable_within(moved, kReady);
    auto data = co_await read_exactly(moved, 1);
    co_return std::string(early ? "early " : "quiet ") + (ready ? "ready " : "blocked ") + data;
  };
  EXPECT_EQ(run(to, body()), "quiet ready x");
  // The old wait ends on the old context, aborted, touching nothing.
  from.restart();
  from.poll();
  EXPECT_TRUE(moved.usable());
}

// A moved socket stays in non-blocking mode, which the new registration
// takes as known: a read with nothing to read waits on the new context
// instead of blocking its thread, and completes when bytes come.
TEST(MoveTo, AReadWithNothingToReadWaitsOnTheNewContext) {
  asio::io_context from, to;
  RawPeerPair pair(from, to);
  Connection& moved = *pair.conn;
  const int* fds = pair.fds;
  // A first wait on the old context puts the descriptor in non-blocking mode.
  EXPECT_FALSE(run(from, readable_within(moved, 10ms)));
  moved.move_to(to.get_executor());
  ASSERT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  auto writer = [&]() -> asio::awaitable<std::string> {
    co_return ::send(fds[1], "yz", 2, 0) == 2 ? "sent" : "send failed";
  };
  auto [data, sent] = run_both(to, read_exactly(moved, 2), writer());
  EXPECT_EQ(sent, "sent");
  EXPECT_EQ(data, "yz");
}

// A connection moved by the thread that runs its new context waits there
// without re-arming: bytes that were there before the move, and bytes that
// come after it, both wake that wait.
TEST(MoveTo, AWaitRightAfterTheMoveSeesBytesFromBeforeAndAfterIt) {
  for (const bool bytes_before_move : {true, false}) {
    SCOPED_TRACE(bytes_before_move ? "bytes before the move" : "bytes after the move");
    asio::io_context from, to;
    RawPeerPair pair(from, to);
    Connection& moved = *pair.conn;
    const int peer = pair.fds[1];
    // A first wait on the old context, as a pooled backend has had.
    EXPECT_FALSE(run(from, readable_within(moved, 10ms)));
    if (bytes_before_move) ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    std::optional<std::string> outcome;
    asio::co_spawn(
        to,
        [&]() -> asio::awaitable<void> {
          moved.move_to(co_await asio::this_coro::executor);
          auto ev = co_await rt::select(connection::readable(moved), rt::until(rt::Clock::now() + kReady));
          std::uint8_t byte = 0;
          boost::system::error_code ec;
          const std::size_t n = moved.read_now(std::span<std::uint8_t>(&byte, 1), ec);
          outcome = std::string(ev.index() == 0 ? "ready " : "blocked ") + (n == 1 ? std::string(1, char(byte)) : "-");
        },
        asio::detached);
    to.poll();
    if (!bytes_before_move) {
      ASSERT_FALSE(outcome);
      ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    }
    const auto until = std::chrono::steady_clock::now() + kReady;
    while (!outcome && std::chrono::steady_clock::now() < until) to.run_one_for(kReady);
    EXPECT_EQ(outcome, std::optional<std::string>("ready x"));
  }
}

// A TCP connection keeps working on its new context: the socket is made
// again for the family of the address it recorded (IPv4 here).
TEST(MoveTo, TcpConnectionWorksOnItsNewContext) {
  asio::io_context from, to;
  asio::ip::tcp::acceptor acceptor(from, {asio::ip::make_address("127.0.0.1"), 0});
  connection::TcpSocket client(from);
  client.connect(acceptor.local_endpoint());
  connection::TcpSocket accepted = acceptor.accept();
  Connection moved = std::move(*Connection::try_from(std::move(accepted)));
  Connection peer = std::move(*Connection::try_from(std::move(client)));

  moved.move_to(to.get_executor());
  EXPECT_EQ(&asio::query(moved.get_executor(), asio::execution::context), static_cast<asio::execution_context*>(&to));
  EXPECT_EQ(run(to, write_text(moved, "over")), "ok");
  EXPECT_EQ(run(from, read_exactly(peer, 4)), "over");
  EXPECT_EQ(run(from, write_text(peer, "back")), "ok");
  EXPECT_EQ(run(to, read_exactly(moved, 4)), "back");
}

// ---- Moving TLS streams ------------------------------------------------------

bool on_context(Connection& c, asio::io_context& io) {
  auto& socket = std::get<connection::detail::TlsUnixStream>(c.stream()->io).next_layer();
  auto* context = static_cast<asio::execution_context*>(&io);
  return &asio::query(c.get_executor(), asio::execution::context) == context &&
         &asio::query(socket.get_executor(), asio::execution::context) == context;
}

// Bytes of the peer's not yet taken by the session.
std::size_t session_input_left(Connection& c) {
  SSL* ssl = std::get<connection::detail::TlsUnixStream>(c.stream()->io).native_handle();
  return BIO_ctrl_pending(SSL_get_rbio(ssl));
}

// A TLS stream moves with whatever it holds at that moment, wherever it
// holds it, and goes on where it stopped on its new context: nothing lost,
// nothing reordered, in either direction.
TEST_F(Tls, AMoveCarriesWhatTheStreamHolds) {
  static constexpr std::size_t kRecord = 16384;
  struct Case {
    const char* name;
    // Brings the moving end (the client) into the state; what it read.
    std::function<std::string(TlsPair&)> before;
    std::size_t rest;      // how much the peer sent that is still to be read after the move
    std::string expected;  // that rest
  };
  // Full records, numbered so that a lost or repeated piece shows.
  std::string records(3 * kRecord, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<char>('a' + i / 1000 % 26);
  const std::vector<Case> cases{
      {"decrypted bytes in the session",
       [&](TlsPair& p) {
         EXPECT_EQ(run(io_, write_text(p.server, "0123456789")), "ok");
         return run(io_, read_exactly(p.client, 4));
       },
       6, "456789"},
      {"a record the session has not read",
       [&](TlsPair& p) {
         EXPECT_TRUE(p.server.write_now(bytes_of("ab")));
         EXPECT_TRUE(p.server.write_now(bytes_of("cd")));
         std::array<std::uint8_t, 64> buffer{};
         boost::system::error_code ec;
         // Both records come in one recv; the read decrypts the first only.
         const std::size_t n = p.client.read_now(buffer, ec);
         EXPECT_FALSE(ec) << ec.message();
         EXPECT_GT(session_input_left(p.client), 0u);
         return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
       },
       2, "cd"},
      {"the byte a readiness wait decrypted ahead",
       [&](TlsPair& p) {
         EXPECT_TRUE(p.server.write_now(bytes_of("xyz")));
         EXPECT_TRUE(run(io_, readable_within(p.client, kReady)));
         return std::string("-");
       },
       3, "xyz"},
      {"part of a record taken from the socket, the rest still there",
       [&](TlsPair& p) {
         // A recv takes a record's room: a full record and part of the next.
         EXPECT_EQ(run(io_, write_text(p.server, records)), "ok");
         std::string got = run(io_, read_exactly(p.client, kRecord));
         std::vector<std::uint8_t> buffer(kRecord);
         boost::system::error_code ec;
         const std::size_t n = p.client.read_now(buffer, ec);
         got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
         EXPECT_GT(session_input_left(p.client), 0u);
         int queued = 0;
         ::ioctl(p.client_fd, FIONREAD, &queued);
         EXPECT_GT(queued, 0);
         return std::to_string(got.size() - n) + "+" + std::to_string(n);
       },
       kRecord, records.substr(2 * kRecord)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context to;  // outlives the connections
    auto pair = upgraded();
    const std::string before = c.before(pair);
    pair.client.move_to(to.get_executor());
    ASSERT_TRUE(on_context(pair.client, to));
    const std::string rest = run(to, read_exactly(pair.client, c.rest));
    EXPECT_EQ(rest.size(), c.expected.size());
    EXPECT_TRUE(rest == c.expected) << "read before the move: " << before;
    // Both ways on the new context; the peer stays where it was.
    EXPECT_EQ(run(to, write_text(pair.client, "ping")), "ok");
    EXPECT_EQ(run(io_, read_exactly(pair.server, 4)), "ping");
    EXPECT_EQ(run(io_, write_text(pair.server, "pong")), "ok");
    EXPECT_EQ(run(to, read_exactly(pair.client, 4)), "pong");
  }
}

// Output the socket did not take when the stream moved (a write at once that
// stopped part-way) leaves first, from the new context, ahead of the rest of
// the same write.
TEST_F(Tls, AMoveCarriesOutputNotYetSent) {
  asio::io_context to;
  auto pair = upgraded();
  std::vector<std::uint8_t> message(8 << 20);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_FALSE(pair.client.write_now(message)) << "the socket took 8 MiB at once";
  pair.client.move_to(to.get_executor());
  ASSERT_TRUE(on_context(pair.client, to));
  std::optional<std::string> wrote;
  std::thread writer([&] {
    auto rest = [&]() -> asio::awaitable<std::string> {
      auto r = co_await (pair.client.write_all(message) || elapsed(kReady));
      if (r.index() == 1) co_return "stuck";
      co_return std::get<0>(r) ? "ok" : std::get<0>(r).error().message;
    };
    wrote = run(to, rest());
  });
  auto read = [&]() -> asio::awaitable<std::string> {
    auto r = co_await (read_exactly(pair.server, message.size()) || elapsed(kReady));
    co_return r.index() == 0 ? std::get<0>(std::move(r)) : "stuck";
  };
  const std::string got = run(io_, read());
  writer.join();
  EXPECT_EQ(wrote, std::optional<std::string>("ok"));
  ASSERT_EQ(got.size(), message.size());
  EXPECT_TRUE(std::equal(message.begin(), message.end(), reinterpret_cast<const std::uint8_t*>(got.data())));
  EXPECT_TRUE(pair.client.usable());
}

// A stream whose Asio read is under way stays where it is: the read ends on
// its own context with what comes; once it has, the stream moves.
TEST_F(Tls, AStreamWithAnAsioReadUnderWayStaysWhereItIs) {
  asio::io_context to;
  auto pair = upgraded();
  std::optional<std::string> got;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { got = co_await read_exactly(pair.client, 3); }, asio::detached);
  io_.restart();
  io_.poll();
  ASSERT_FALSE(got);
  pair.client.move_to(to.get_executor());
  EXPECT_TRUE(on_context(pair.client, io_));
  ASSERT_TRUE(pair.server.write_now(bytes_of("abc")));
  const auto until = std::chrono::steady_clock::now() + kReady;
  while (!got && std::chrono::steady_clock::now() < until) io_.run_one_for(kReady);
  EXPECT_EQ(got, std::optional<std::string>("abc"));

  pair.client.move_to(to.get_executor());
  ASSERT_TRUE(on_context(pair.client, to));
  EXPECT_EQ(run(io_, write_text(pair.server, "def")), "ok");
  EXPECT_EQ(run(to, read_exactly(pair.client, 3)), "def");
}

// ---- Adopted accepted sockets -----------------------------------------------

// A listener's own accept4 result, adopted with the addresses it knows.
struct Adopted {
  Connection server;
  connection::TcpSocket client;
};
Adopted accept_and_adopt(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, const SocketAddr& local) {
  connection::TcpSocket client(io);
  client.connect(acceptor.local_endpoint());
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&storage), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto peer = IpSocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  EXPECT_TRUE(peer.has_value());
  auto adopted = Connection::adopt_accepted(fd, io.get_executor(), local, SocketAddr(*peer));
  EXPECT_TRUE(adopted.has_value());
  return {std::move(*adopted), std::move(client)};
}

// The adopted socket carries the addresses it was given, and its reads wait
// for data in the reactor (a read started before the peer writes neither
// fails nor holds the thread), both ways.
TEST(AdoptAccepted, CarriesItsAddressesAndWaitsInTheReactor) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr local(IpSocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()));
  auto [server, client_socket] = accept_and_adopt(io, acceptor, local);
  const SocketAddr client_local(IpSocketAddr::v4({127, 0, 0, 1}, client_socket.local_endpoint().port()));
  Connection client = std::move(*Connection::try_from(std::move(client_socket)));

  EXPECT_EQ(server.kind(), ConnectionKind::Tcp);
  EXPECT_EQ(server.local_address(), local);
  EXPECT_EQ(server.peer_address(), client_local);

  auto later = [](Connection& c, std::string text) -> asio::awaitable<std::string> {
    co_await elapsed(20ms);
    co_return co_await write_text(c, std::move(text));
  };
  using Both = std::pair<std::string, std::string>;
  EXPECT_EQ(run_both(io, read_exactly(server, 4), later(client, "ping")), Both("ping", "ok"));
  EXPECT_EQ(run_both(io, read_exactly(client, 4), later(server, "pong")), Both("pong", "ok"));
}

// Asio skips its own FIONBIO only where it believes the descriptor is
// non-blocking: that belief must be the descriptor's truth, for an adopted
// socket, also once moved, and for a blocking one moved (a wrong
// "non-blocking" would let a read hold the worker; a wrong "blocking" costs
// a system call).
TEST(AdoptAccepted, AsioBelievesWhatTheDescriptorIsAlsoAfterAMove) {
  asio::io_context from, to;
  asio::ip::tcp::acceptor acceptor(from, {asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr local(IpSocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()));
  auto socket_of = [](Connection& c) -> connection::TcpSocket& { return std::get<connection::TcpSocket>(c.stream()->io); };
  auto check = [&](Connection& c, bool non_blocking) {
    connection::TcpSocket& socket = socket_of(c);
    EXPECT_EQ((::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK) != 0, non_blocking);
    EXPECT_EQ(socket.native_non_blocking(), non_blocking);
  };

  auto adopted = accept_and_adopt(from, acceptor, local);
  {
    SCOPED_TRACE("adopted");
    check(adopted.server, true);
  }
  {
    SCOPED_TRACE("adopted, moved");
    adopted.server.move_to(to.get_executor());
    check(adopted.server, true);
  }

  connection::TcpSocket client(from);
  client.connect(acceptor.local_endpoint());
  Connection blocking = std::move(*Connection::try_from(acceptor.accept()));
  {
    SCOPED_TRACE("accepted blocking, moved");
    blocking.move_to(to.get_executor());
    check(blocking, false);
  }
}

// ---- Writes -------------------------------------------------------------------

// More than the socket buffers hold, read meanwhile by the peer: the part the
// socket takes at once and the part written after waits arrive whole, in
// order, and the connection stays usable.
TEST(Write, LargerThanTheSocketBuffersArrivesWholeInOrder) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  std::vector<std::uint8_t> big(8 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  auto writer = [](Connection& c, std::vector<std::uint8_t>& bytes) -> asio::awaitable<std::string> {
    auto r = co_await c.write_all(bytes);
    co_return r ? (c.usable() ? "ok" : "unusable") : r.error().message;
  };
  auto [read, wrote] = run_both(io, read_exactly(client, big.size()), writer(server, big));
  EXPECT_EQ(wrote, "ok");
  ASSERT_EQ(read.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), reinterpret_cast<const std::uint8_t*>(read.data())));
}

// A write at once: whole when the socket takes it all; when it takes only
// part, the connection is unusable until the write_all of the same bytes has
// sent the rest, which arrives once, in order, after what went ahead.
TEST(Write, NowWholeOrContinuedByWriteAll) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  const std::vector<std::uint8_t> small{'a', 'b', 'c'};
  ASSERT_TRUE(server.write_now(small));
  EXPECT_TRUE(server.usable());
  EXPECT_EQ(run(io, read_exactly(client, 3)), "abc");

  std::vector<std::uint8_t> big(8 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_FALSE(server.write_now(big));
  EXPECT_FALSE(server.usable());
  auto writer = [](Connection& c, std::vector<std::uint8_t>& bytes) -> asio::awaitable<std::string> {
    std::size_t accepted = 0;
    auto r = co_await c.write_all(bytes, &accepted);
    if (!r) co_return r.error().message;
    co_return (c.usable() ? "ok " : "unusable ") + std::to_string(accepted);
  };
  auto [read, wrote] = run_both(io, read_exactly(client, big.size()), writer(server, big));
  EXPECT_EQ(wrote, "ok " + std::to_string(big.size()));
  ASSERT_EQ(read.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), reinterpret_cast<const std::uint8_t*>(read.data())));
  ASSERT_TRUE(server.write_now(small));
  EXPECT_EQ(run(io, read_exactly(client, 3)), "abc");
}

// A TLS write at once: whole when the socket takes the session's output; when
// it does not, the output left in the session goes out first, in order,
// through the write_all of the same bytes, and later writes follow it. The
// session may have taken the whole message (only its output is owed) or part
// of it (a message larger than the session's output room).
TEST_F(Tls, WriteNowWholeOrContinuedByWriteAll) {
  auto pair = upgraded();
  const std::vector<std::uint8_t> small{'t', 'l', 's'};
  ASSERT_TRUE(pair.server.write_now(small));
  EXPECT_TRUE(pair.server.usable());
  EXPECT_EQ(run(io_, read_exactly(pair.client, 3)), "tls");

  for (const std::size_t message_size : {std::size_t{16000}, std::size_t{8} << 20}) {
    SCOPED_TRACE(message_size);
    // Messages nobody reads until the socket refuses one; each is numbered
    // in every byte so that order and completeness show.
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < 10000; ++i) {
      messages.emplace_back(message_size, static_cast<std::uint8_t>(i % 251));
      if (!pair.server.write_now(messages.back())) break;
      ASSERT_TRUE(pair.server.usable());
    }
    ASSERT_LT(messages.size(), 10000u) << "the socket never filled";
    EXPECT_FALSE(pair.server.usable());
    std::size_t total = 0;
    for (const auto& m : messages) total += m.size();
    auto writer = [](Connection& c, std::vector<std::uint8_t>& bytes) -> asio::awaitable<std::string> {
      std::size_t accepted = 0;
      auto r = co_await c.write_all(bytes, &accepted);
      if (!r) co_return r.error().message;
      co_return (c.usable() ? "ok " : "unusable ") + std::to_string(accepted);
    };
    auto [read, wrote] = run_both(io_, read_exactly(pair.client, total), writer(pair.server, messages.back()));
    EXPECT_EQ(wrote, "ok " + std::to_string(message_size));
    ASSERT_EQ(read.size(), total);
    std::size_t at = 0;
    for (const auto& m : messages) {
      ASSERT_TRUE(std::equal(m.begin(), m.end(), reinterpret_cast<const std::uint8_t*>(read.data()) + at))
          << "message " << (&m - messages.data()) << " of " << messages.size();
      at += m.size();
    }
    ASSERT_TRUE(pair.server.write_now(small));
    EXPECT_EQ(run(io_, read_exactly(pair.client, 3)), "tls");
  }
}

// A read at once takes what is there, says 0 while nothing is, and reports
// the end of the stream as an awaited read does.
TEST(Read, NowTakesWhatIsThereAndReportsTheEnd) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  std::array<std::uint8_t, 16> buffer{};
  boost::system::error_code ec;
  EXPECT_EQ(server.read_now(buffer, ec), 0u);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(client.write_now(std::vector<std::uint8_t>{'a', 'b', 'c'}));
  ASSERT_EQ(server.read_now(buffer, ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  { Connection gone = std::move(client); }
  EXPECT_EQ(server.read_now(buffer, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// The end of the stream right behind the bytes a short read took, both in
// one readiness report that ends a wait queued after a read found nothing
// (as a worker's first wait for a client is): the short read tells the
// reactor the socket is drained, and no new readiness ever comes for the
// end. The next read meets the end, and every read or wait after it meets it
// again at once. `arrive` sends the bytes and the end while the wait is
// queued; what the reads saw, with `end` shown as "end".
std::string end_behind_short_read(asio::io_context& io, Connection& conn, bool awaited_read,
                                  const std::function<void()>& arrive, boost::system::error_code end) {
  std::optional<std::string> outcome;
  bool waiting = false;
  const auto said = [&](std::size_t n, const boost::system::error_code& ec) {
    return std::to_string(n) + " " + (ec == end ? "end" : ec.message());
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buffer{};
        boost::system::error_code ec;
        std::string seen = said(conn.read_now(buffer, ec), ec);
        waiting = true;
        auto ev = co_await rt::select(connection::readable(conn), rt::until(rt::Clock::now() + kReady));
        waiting = false;
        if (ev.index() != 0) {
          outcome = "never readable";
          co_return;
        }
        const std::size_t first = conn.read_now(buffer, ec);
        seen += " | " + said(first, ec);
        const std::size_t second = conn.read_now(buffer, ec);
        seen += " | " + said(second, ec);
        if (awaited_read) {
          auto r = co_await (conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                             elapsed(kReady));
          if (r.index() == 1) {
            outcome = seen + " | the read waits";
            co_return;
          }
          const auto [failed, n] = std::get<0>(r);
          outcome = seen + " | " + said(n, failed);
          co_return;
        }
        auto again = co_await rt::select(connection::readable(conn), rt::until(rt::Clock::now() + kReady));
        outcome = seen + (again.index() == 0 ? " | readable" : " | the wait waits");
      },
      asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + kReady;
  while (!waiting && !outcome && std::chrono::steady_clock::now() < until) io.run_one_for(kReady);
  if (!waiting) return outcome.value_or("never waited");
  arrive();
  while (!outcome && std::chrono::steady_clock::now() < until + kReady) io.run_one_for(kReady);
  return outcome.value_or("no outcome");
}

TEST(Read, TheEndBehindAShortReadEndsEveryLaterReadAndWait) {
  for (const bool awaited_read : {true, false}) {
    SCOPED_TRACE(awaited_read ? "an awaited read" : "a readiness wait");
    asio::io_context io;
    RawPeerPair pair(io);
    // Asio sets the descriptor non-blocking at its first wait; a worker's
    // sockets are so from the start.
    EXPECT_FALSE(run(io, readable_within(*pair.conn, 10ms)));
    const int peer = pair.fds[1];
    const auto arrive = [peer] {
      ASSERT_EQ(::send(peer, "abcdef", 6, 0), 6);
      ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
    };
    EXPECT_EQ(end_behind_short_read(io, *pair.conn, awaited_read, arrive, asio::error::eof),
              std::string("0 Success | 6 Success | 0 end | ") + (awaited_read ? "0 end" : "readable"));
  }
}

// The end of the stream right behind the bytes of a short read, both in
// the readiness report the reactor handled before that read: the next wait
// must see the end, for no report follows it. A read at once leaves the
// reactor's record as the report set it, and so must Asio's own read (a
// session's idle wait and a header fetch use it): a library whose read
// cleared the record after a short read would leave that wait queued for
// good.
TEST(Read, AWaitAfterAShortReadSeesTheEndBehindItsBytes) {
  for (const bool asio_read : {false, true}) {
    SCOPED_TRACE(asio_read ? "Asio's read" : "a read at once");
    asio::io_context io;
    RawPeerPair pair(io);
    Connection& conn = *pair.conn;
    // Asio sets the descriptor non-blocking at its first wait; a worker's
    // sockets are so from the start.
    EXPECT_FALSE(run(io, readable_within(conn, 10ms)));
    ASSERT_EQ(::send(pair.fds[1], "abc", 3, 0), 3);
    ASSERT_EQ(::shutdown(pair.fds[1], SHUT_WR), 0);
    // The reactor reports the bytes and the end together, and has handled
    // every report of them before the read.
    ASSERT_TRUE(run(io, readable_within(conn, kReady)));
    io.restart();
    io.poll();
    std::optional<std::string> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 16> buffer{};
          boost::system::error_code ec;
          std::size_t n = 0;
          if (asio_read) {
            std::tie(ec, n) =
                co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          } else {
            n = conn.read_now(buffer, ec);
          }
          const std::string seen = std::to_string(n) + " " + ec.message();
          // The wait the relay makes (Asio's own `async_wait` always re-arms).
          auto ev = co_await rt::select(connection::readable(conn), rt::until(rt::Clock::now() + kReady));
          if (ev.index() != 0) {
            outcome = seen + " | the wait waits";
            co_return;
          }
          n = conn.read_now(buffer, ec);
          outcome = seen + " | " + std::to_string(n) + (ec == asio::error::eof ? " end" : " " + ec.message());
        },
        asio::detached);
    io.restart();
    const auto until = std::chrono::steady_clock::now() + kReady;
    while (!outcome && std::chrono::steady_clock::now() < until) io.run_one_for(kReady);
    // Not ended: the task still refers to this case's locals.
    ASSERT_TRUE(outcome) << "the wait did not end";
    EXPECT_EQ(*outcome, "3 Success | 0 end");
  }
}

// The same on TLS, where the short read is the session's recv under a
// readiness wait or a read at once.
TEST_F(Tls, TheEndBehindAShortReadEndsEveryLaterReadAndWait) {
  for (const bool awaited_read : {true, false}) {
    SCOPED_TRACE(awaited_read ? "an awaited read" : "a readiness wait");
    auto pair = upgraded();
    // The session tickets, read first: nothing else comes to the client.
    std::array<std::uint8_t, 1> none{};
    boost::system::error_code ignored;
    EXPECT_EQ(pair.client.read_now(none, ignored), 0u);
    const auto arrive = [&] {
      ASSERT_TRUE(pair.client.write_now(bytes_of("abcdef")));
      ASSERT_EQ(::shutdown(pair.client_fd, SHUT_WR), 0);
    };
    EXPECT_EQ(end_behind_short_read(io_, pair.server, awaited_read, arrive, asio::ssl::error::stream_truncated),
              std::string("0 Success | 6 Success | 0 end | ") + (awaited_read ? "0 end" : "readable"));
  }
}

// The end of a TLS stream, read at once, is what an awaited read reports: the
// peer's close_notify reads as the end, a socket closed without it as a
// truncated stream.
TEST_F(Tls, ReadNowReportsThePeerClosing) {
  struct Case {
    const char* name;
    bool close_notify;
    boost::system::error_code expected;
  };
  const std::vector<Case> cases{
      {"close_notify", true, asio::error::eof},
      {"socket closed", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = upgraded();
    if (c.close_notify) {
      // The alert goes out with the last data; the session refuses to write
      // after it, so the write reports a failure.
      SSL_shutdown(std::get<connection::detail::TlsUnixStream>(pair.client.stream()->io).native_handle());
      (void)pair.client.write_now(bytes_of("x"));
    } else {
      ASSERT_TRUE(pair.client.write_now(bytes_of("x")));
      // The session tickets read first: a socket closed with unread bytes
      // resets the connection instead of ending it.
      std::array<std::uint8_t, 1> none{};
      boost::system::error_code ignored;
      EXPECT_EQ(pair.client.read_now(none, ignored), 0u);
      pair.client.close();
    }
    std::array<std::uint8_t, 16> buffer{};
    boost::system::error_code ec;
    // Readable (the read reports the end, not the wait).
    auto ready = [&]() -> asio::awaitable<bool> {
      auto ev = co_await rt::select(connection::readable(pair.server), rt::until(rt::Clock::now() + kReady));
      co_return ev.index() == 0 && std::get<0>(ev).has_value();
    };
    ASSERT_TRUE(run(io_, ready()));
    std::size_t n = pair.server.read_now(buffer, ec);
    if (c.close_notify) {
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_EQ(n, 1u);
      EXPECT_FALSE(ec);
      n = pair.server.read_now(buffer, ec);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(ec, c.expected) << ec.message();
  }
}

// TLS 1.3 messages without data after the handshake pass through reads at
// once: session tickets (to the client) read as nothing yet, and a key update
// asked of either side is answered by the reading side and the data on both
// sides still reads.
TEST_F(Tls, PostHandshakeMessagesPassReadsAtOnce) {
  auto pair = upgraded();
  std::array<std::uint8_t, 16> buffer{};
  boost::system::error_code ec;
  auto tickets = [&]() -> asio::awaitable<int> {
    int queued = 0;
    for (int i = 0; i < 6000 && queued == 0; ++i) {
      co_await elapsed(10ms);
      ::ioctl(pair.client_fd, FIONREAD, &queued);
    }
    co_return queued;
  };
  ASSERT_GT(run(io_, tickets()), 0) << "no post-handshake records seen";
  EXPECT_EQ(pair.client.read_now(buffer, ec), 0u);
  EXPECT_FALSE(ec) << ec.message();

  auto ssl = [](Connection& c) { return std::get<connection::detail::TlsUnixStream>(c.stream()->io).native_handle(); };
  for (Connection* asking : {&pair.client, &pair.server}) {
    Connection& answering = asking == &pair.client ? pair.server : pair.client;
    SCOPED_TRACE(asking == &pair.client ? "client asks" : "server asks");
    ASSERT_EQ(SSL_key_update(ssl(*asking), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_TRUE(asking->write_now(bytes_of("ku")));
    ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<bool> { co_return co_await readable_within(answering, kReady); }()));
    ASSERT_EQ(answering.read_now(buffer, ec), 2u) << ec.message();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ku");
    // The answer (the reader's own key update) went ahead of this reply.
    ASSERT_TRUE(answering.write_now(bytes_of("ok")));
    EXPECT_EQ(run(io_, read_exactly(*asking, 2)), "ok");
  }
}

// A TLS pair whose client-to-server bytes pass through the test once the
// handshake is done, so that it decides how the client's records reach the
// server: several in one segment, one cut across segments.
struct TappedTls {
  std::optional<Connection> server;
  std::optional<Connection> client;
  int server_tap = -1;  // the server reads what is sent here
  int client_tap = -1;  // what the client writes is read here

  TappedTls(asio::io_context& io, connection::TlsAcceptor& acceptor, const connection::TlsConnector& connector) {
    connection::UnixSocket s1(io), s2(io), c1(io), c2(io);
    asio::local::connect_pair(s1, s2);
    asio::local::connect_pair(c1, c2);
    server.emplace(std::move(*Connection::try_from(std::move(s1))));
    client.emplace(std::move(*Connection::try_from(std::move(c1))));
    auto pump = [](connection::UnixSocket& from, connection::UnixSocket& to) -> asio::awaitable<void> {
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    };
    auto accept = [&]() -> asio::awaitable<bool> { co_return (co_await server->tls_accept(acceptor)).has_value(); };
    auto connect = [&]() -> asio::awaitable<bool> {
      co_return (co_await client->tls_connect(connector, "localhost")).has_value();
    };
    auto handshake = [&]() -> asio::awaitable<bool> {
      auto r = co_await ((accept() && connect()) || (pump(c2, s2) && pump(s2, c2)) || elapsed(kReady));
      if (r.index() != 0) co_return false;
      auto [a, c] = std::get<0>(r);
      co_return a && c;
    };
    const bool shaken = run(io, handshake());
    server_tap = s2.release();
    client_tap = c2.release();
    if (!shaken) throw std::runtime_error("handshake through the tap failed");
  }
  ~TappedTls() {
    ::close(server_tap);
    ::close(client_tap);
  }

  // Has the client write `text` (one record) and returns the record as it
  // left the client.
  std::string record_of(const std::string& text) {
    if (!client->write_now(bytes_of(text))) throw std::runtime_error("the client's write did not go at once");
    std::string out;
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::recv(client_tap, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
  void deliver(std::string_view bytes) const {
    if (::send(server_tap, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("tap send failed");
    }
  }
};

// However the client's records arrive (whole, several in one segment, cut in
// the header or the body), reads at once, awaited reads and both readiness
// waits see the same data in order: a readiness wait is ready while data
// waits in the session, even with the socket quiet, and not ready while only
// part of a record is there.
TEST_F(Tls, ReadsAndReadinessFollowRecordsHoweverTheyArrive) {
  static constexpr std::size_t kMiddle = SIZE_MAX;
  struct Cut {
    std::size_t record;
    std::size_t at;  // bytes into that record's ciphertext; kMiddle for half of it
  };
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<Cut> cuts;                         // where segments end, in order
    std::vector<std::vector<std::string>> reads;   // what reads find after each segment
  };
  const std::vector<Case> cases{
      {"one record", {"hello"}, {}, {{"hello"}}},
      {"two records in one segment", {"first", "second"}, {}, {{"first", "second"}}},
      {"three records in one segment", {"a", "bb", "ccc"}, {}, {{"a", "bb", "ccc"}}},
      {"a record cut in its body", {"split"}, {{0, kMiddle}}, {{}, {"split"}}},
      {"a record cut in its header", {"header"}, {{0, 3}}, {{}, {"header"}}},
      {"a record and the start of the next", {"one", "two"}, {{1, kMiddle}}, {{"one"}, {"two"}}},
  };
  auto acceptor = connection::test::server_context(*identity_);
  connection::TlsConnector connector{connection::test::client_context(*identity_)};
  int read_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TappedTls tap(io_, *acceptor, connector);
    Connection& server = *tap.server;
    std::vector<std::size_t> starts;
    std::string wire;
    for (const auto& text : c.records) {
      starts.push_back(wire.size());
      wire += tap.record_of(text);
    }
    std::vector<std::size_t> ends;
    for (const auto& cut : c.cuts) {
      const std::size_t length = (cut.record + 1 < starts.size() ? starts[cut.record + 1] : wire.size()) - starts[cut.record];
      ends.push_back(starts[cut.record] + (cut.at == kMiddle ? length / 2 : cut.at));
    }
    ends.push_back(wire.size());
    ASSERT_EQ(ends.size(), c.reads.size());

    std::size_t from = 0;
    for (std::size_t step = 0; step < ends.size(); ++step) {
      tap.deliver(std::string_view(wire).substr(from, ends[step] - from));
      from = ends[step];
      for (const auto& expected : c.reads[step]) {
        // Every path in turn: readiness through a select or wait_readable,
        // the read at once or awaited.
        const bool through_select = read_index % 2 == 0;
        const bool at_once = read_index / 2 % 2 == 0;
        ++read_index;
        auto ready = [&]() -> asio::awaitable<bool> {
          if (!through_select) co_return co_await readable_within(server, kReady);
          auto ev = co_await rt::select(connection::readable(server), rt::until(rt::Clock::now() + kReady));
          co_return ev.index() == 0 && std::get<0>(ev).has_value();
        };
        ASSERT_TRUE(run(io_, ready())) << "not readable before " << expected;
        std::string got;
        if (at_once) {
          std::vector<std::uint8_t> buffer(expected.size());
          boost::system::error_code ec;
          const std::size_t n = server.read_now(buffer, ec);
          EXPECT_FALSE(ec) << ec.message();
          got.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
          got = run(io_, read_exactly(server, expected.size()));
        }
        EXPECT_EQ(got, expected) << (at_once ? "read at once" : "awaited read");
      }
      // Nothing more is there (at most part of a record): no readiness, and
      // a read at once finds nothing. (A losing select would leave its
      // socket wait queued, and `run` would wait for it.)
      auto quiet = [&]() -> asio::awaitable<bool> { co_return !co_await readable_within(server, 50ms); };
      EXPECT_TRUE(run(io_, quiet())) << "readable after step " << step;
      std::array<std::uint8_t, 8> buffer{};
      boost::system::error_code ec;
      EXPECT_EQ(server.read_now(buffer, ec), 0u);
      EXPECT_FALSE(ec) << ec.message();
    }
  }
}

// ---- Interrupted writes ------------------------------------------------------

// Writes more than the socket buffers hold while nobody reads, and gives up.
asio::awaitable<std::string> abandoned_write(Connection& c) {
  std::vector<std::uint8_t> big(32 << 20, 'z');
  auto r = co_await (c.write_all(big) || elapsed(100ms));
  if (r.index() == 0) co_return "write finished";
  co_return c.usable() ? "usable" : "unusable";
}

TEST_F(Tls, InterruptedWriteMakesTheConnectionUnusable) {
  auto pair = upgraded();
  EXPECT_TRUE(pair.server.usable());
  auto body = [&]() -> asio::awaitable<std::string> {
    auto state = co_await abandoned_write(pair.server);
    co_return state + " " + co_await write_text(pair.server, "more");
  };
  EXPECT_EQ(run(io_, body()), "unusable connection is unusable after an interrupted write");
}

TEST(InterruptedWrite, PlainStreamsToo) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  auto body = [&]() -> asio::awaitable<std::string> {
    auto complete = co_await write_text(server, "whole");
    const bool usable_after_complete = server.usable();
    auto state = co_await abandoned_write(server);
    co_return complete + (usable_after_complete ? " usable " : " unusable ") + state;
  };
  EXPECT_EQ(run(io, body()), "ok usable unusable");
}

TEST(InterruptedWrite, FailedWriteToAGonePeer) {
  asio::io_context io;
  auto [server, client] = socket_pair(io);
  { Connection gone = std::move(client); }
  auto body = [&]() -> asio::awaitable<std::string> { co_return co_await write_text(server, "hello"); };
  EXPECT_EQ(run(io, body()), "Broken pipe (os error 32)");
  EXPECT_FALSE(server.usable());
}

}  // namespace

