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

// One backend message: its kind, length and body.
std::string backend_message(char kind, std::string_view body) {
  std::string out(1, kind);
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size() + 4));
  out.append(reinterpret_cast<const char*>(&length), 4);
  out += body;
  return out;
}
std::string fatal(std::string_view sqlstate, std::string_view text) {
  std::string fields = "SFATAL";
  fields += '\0';
  fields += 'C';
  fields += sqlstate;
  fields += '\0';
  fields += 'M';
  fields += text;
  fields += '\0';
  fields += '\0';
  return backend_message('E', fields);
}
const std::string kAuthenticationOk = backend_message('R', std::string(4, '\0'));

// The whole StartupMessage, so that closing leaves nothing unread (which
// would make the close a reset).
void read_startup(int fd) {
  const std::string length = ScriptedPeer::read_n(fd, 4);
  if (length.size() == 4) {
    (void)ScriptedPeer::read_n(fd, ntohl(*reinterpret_cast<const std::uint32_t*>(length.data())) - 4);
  }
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
    if (sessions.fetch_add(1) == 0) {
      (void)ScriptedPeer::read_n(fd, 8);
      // Reset the connection: a server going down under us.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    // The second attempt meets a server without the database: final.
    read_startup(fd);
    ScriptedPeer::write_all(fd, fatal("3D000", "no such database"));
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
  EXPECT_NE(base::chain_form(out.result.error()).find("no such database"), std::string::npos);
}

// A server that refuses logins for a while (starting up, out of connection
// slots, the password or the role not yet in place), before and after the
// authentication, is asked again after a wait each time, until it lets the
// pooler in.
TEST(EstablishScripted, RefusedLoginsAreRetriedAfterAWaitUntilAccepted) {
  const std::string refusals[] = {
      fatal("57P03", "the database system is starting up"),
      kAuthenticationOk + fatal("53300", "too many connections for role \"alice\""),
      fatal("28P01", "password authentication failed for user \"alice\""),
      kAuthenticationOk + fatal("28000", "role \"alice\" does not exist"),
  };
  std::atomic<std::size_t> sessions{0};
  ScriptedPeer peer([&](int fd) {
    const std::size_t n = sessions.fetch_add(1);
    read_startup(fd);
    if (n < std::size(refusals)) {
      ScriptedPeer::write_all(fd, refusals[n]);
    } else {
      const std::string key_data("\0\0\0\x4d\0\0\0\x01", 8);
      ScriptedPeer::write_all(fd, kAuthenticationOk + backend_message('K', key_data) + backend_message('Z', "I"));
    }
    ScriptedPeer::read_to_end(fd);
  });
  base::testing::LogCapture log;
  rt::Runtime runtime(2);
  auto [reporter, reports] = UpDownReporter::channel();
  Result result = runtime.block_on(run_establish(peer.port(), tls_options(/*no_tls=*/true), std::move(reporter), 5s));
  ASSERT_TRUE(result) << base::chain_form(result.error());
  EXPECT_EQ(result->established.key_data->process_id, 0x4d);
  EXPECT_EQ(peer.accepted(), 5);
  std::vector<bool> downs;
  while (auto s = reports.try_recv()) downs.push_back(s->down);
  EXPECT_EQ(downs, (std::vector<bool>{true, true, true, true, false}));
  const auto retries = log.messages(Level::Warn, "servers_pool::back_off");
  ASSERT_EQ(retries.size(), 4u);
  const char* causes[] = {"57P03", "53300", "28P01", "28000"};
  for (std::size_t i = 0; i < retries.size(); ++i) {
    SCOPED_TRACE(retries[i]);
    EXPECT_TRUE(retries[i].starts_with(i % 2 == 0 ? "Login error\nCaused by:\n"
                                                  : "Packet loading error while waiting for ready-for-query\nCaused by:\n"));
    EXPECT_NE(retries[i].find(causes[i]), std::string::npos);
    EXPECT_NE(retries[i].find(", attempt #" + std::to_string(i + 1) + ", will retry in "), std::string::npos);
  }
}

}  // namespace
