// Connection establishment against scripted servers, for what a real
// database server will not do: answer the SSLRequest with something other
// than 'S' or 'N', say nothing at all, or close in the middle of the login.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "scripted_peer.hpp"
#include "servers_pool/server/establish.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::cluster::up_down_reporter::ServerState;
using servers_pool::cluster::up_down_reporter::UpDownReporter;
using servers_pool::config::tls::TlsClientConfig;
using servers_pool::config::tls::TlsClientOptions;
using servers_pool::server::establish::ErrorKind;
using servers_pool::server::establish::Opened;
using servers_pool::server::server_address::ServerAddress;
using servers_pool::testing::ScriptedPeer;
using Level = base::log::Level;
using Result = std::expected<Opened, servers_pool::server::establish::Error>;

constexpr std::string_view kSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

TlsClientOptions tls_options(bool no_tls, bool only_tls = false) {
  TlsClientConfig c;
  c.no_tls = no_tls;
  c.only_tls = only_tls;
  return c.init().value();
}

servers_pool::config::connection::ServerConnectionCfg alice() {
  servers_pool::config::connection::ServerConnectionCfg c;
  c.username = "alice";
  c.password = "secret";
  return c;
}

rt::Task<Result> run_establish(std::uint16_t port, TlsClientOptions tls, UpDownReporter reporter,
                               std::chrono::nanoseconds limit) {
  // The shortest waits there are: the random part alone (under 3 s).
  const servers_pool::back_off::BackOffConfig back_off{0, 0s, 0s};
  const auto fixed = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, port);
  co_return co_await servers_pool::server::establish::establish(
      "127.0.0.1", ServerAddress(ServerAddress::TcpFixed{fixed}), connection::addr::SocketAddr(fixed), alice(),
      std::move(tls), back_off, 0ns, std::move(reporter), limit);
}

struct Outcome {
  Result result;
  std::vector<bool> reports;  // down flags, in order
  std::chrono::nanoseconds took;
};

Outcome establish_against(const ScriptedPeer& peer, TlsClientOptions tls, std::chrono::nanoseconds limit = 5s) {
  rt::Runtime runtime(2);
  auto [reporter, reports] = UpDownReporter::channel();
  const auto start = std::chrono::steady_clock::now();
  Result r = runtime.block_on(run_establish(peer.port(), std::move(tls), std::move(reporter), limit));
  Outcome out{std::move(r), {}, std::chrono::steady_clock::now() - start};
  while (auto s = reports.try_recv()) out.reports.push_back(s->down);
  return out;
}

std::vector<std::string> texts(const servers_pool::server::establish::Error& e) {
  std::vector<std::string> out{e.message};
  for (auto& c : base::cause_texts(e.source)) out.push_back(c);
  return out;
}

TEST(EstablishScripted, UnknownSslAnswerEndsTheSequence) {
  for (char answer : {'E', 'x'}) {
    ScriptedPeer peer([answer](int fd) {
      if (ScriptedPeer::read_n(fd, 8) == kSslRequest) ScriptedPeer::write_all(fd, std::string(1, answer));
      ScriptedPeer::read_to_end(fd);
    });
    base::testing::LogCapture log;
    auto out = establish_against(peer, tls_options(false));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, ErrorKind::SslRequest);
    const auto t = texts(out.result.error());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "Unable to request an SSL connection");
    EXPECT_EQ(t[1], std::string("Unknown SSL response '") + answer + "' ('" + answer + "')");
    EXPECT_EQ(out.reports, std::vector<bool>{true});  // one attempt, reported down
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_TRUE(log.messages(Level::Warn, "servers_pool::back_off").empty());
  }
}

TEST(EstablishScripted, SilentServerAfterSslRequestTimesOut) {
  ScriptedPeer peer([](int fd) { ScriptedPeer::read_to_end(fd); });
  auto out = establish_against(peer, tls_options(false), 300ms);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, ErrorKind::SslRequest);
  const auto t = texts(out.result.error());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1], "Unable to read a response to the SSL request");
  EXPECT_EQ(t[2], "no answer from the server within 300ms");
  EXPECT_EQ(out.reports, std::vector<bool>{true});
  EXPECT_GE(out.took, 300ms);
  EXPECT_LT(out.took, 60s);  // a hang, not a slow machine
}

TEST(EstablishScripted, SilentServerDuringLoginTimesOut) {
  std::mutex mu;
  std::string first_bytes;
  std::optional<ScriptedPeer> peer;
  peer.emplace([&](int fd) {
    std::string got = ScriptedPeer::read_to_end(fd);
    std::lock_guard lock(mu);
    first_bytes = got.substr(0, 8);
  });
  base::testing::LogCapture log;
  auto out = establish_against(*peer, tls_options(/*no_tls=*/true), 300ms);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, ErrorKind::Login);
  ASSERT_TRUE(out.result.error().transport);
  EXPECT_EQ(out.result.error().transport->kind, base::IoKind::TimedOut);
  EXPECT_EQ(out.reports, std::vector<bool>{true});  // a failed attempt; timed out is not retried
  EXPECT_TRUE(log.messages(Level::Warn, "servers_pool::back_off").empty());
  // With no_tls no SSLRequest is sent: the StartupMessage comes first.
  peer.reset();  // joins the session
  std::lock_guard lock(mu);
  ASSERT_EQ(first_bytes.size(), 8u);
  EXPECT_EQ(first_bytes.substr(4), std::string("\x00\x03\x00\x00", 4));
}

TEST(EstablishScripted, CloseDuringLoginGivesUpAtOnce) {
  ScriptedPeer peer([](int fd) {
    (void)ScriptedPeer::read_n(fd, 8);
    ScriptedPeer::write_all(fd, "N");
    // The whole StartupMessage, then a clean close (nothing left unread,
    // which would make it a reset).
    const std::string length = ScriptedPeer::read_n(fd, 4);
    if (length.size() == 4) {
      (void)ScriptedPeer::read_n(fd, ntohl(*reinterpret_cast<const std::uint32_t*>(length.data())) - 4);
    }
  });
  auto out = establish_against(peer, tls_options(false));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, ErrorKind::Login);
  EXPECT_FALSE(out.result.error().transport);  // an early end of stream: no retry
  EXPECT_EQ(out.reports, std::vector<bool>{true});
  EXPECT_EQ(peer.accepted(), 1);
}

TEST(EstablishScripted, ResetDuringLoginIsRetriedAfterAWait) {
  std::atomic<int> sessions{0};
  ScriptedPeer peer([&](int fd) {
    (void)ScriptedPeer::read_n(fd, 8);
    if (sessions.fetch_add(1) == 0) {
      // Reset the connection: a server going down under us.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    // The second attempt meets a server that refuses the user.
    (void)ScriptedPeer::read_n(fd, 4);
    const std::string fields("SFATAL\0C28000\0Mno such role\0\0", 29);
    std::string error("E");
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(fields.size() + 4));
    error.append(reinterpret_cast<const char*>(&length), 4);
    error += fields;
    ScriptedPeer::write_all(fd, error);
    ScriptedPeer::read_to_end(fd);
  });
  base::testing::LogCapture log;
  auto out = establish_against(peer, tls_options(true));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_EQ(out.reports, (std::vector<bool>{true, true}));
  const auto retries = log.messages(Level::Warn, "servers_pool::back_off");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0].find("Login error\nCaused by:"), std::string::npos) << retries[0];
  EXPECT_NE(retries[0].find("attempt #1, will retry in "), std::string::npos) << retries[0];
  EXPECT_EQ(out.result.error().kind, ErrorKind::Login);
  EXPECT_NE(base::chain_form(out.result.error()).find("no such role"), std::string::npos);
}

}  // namespace
