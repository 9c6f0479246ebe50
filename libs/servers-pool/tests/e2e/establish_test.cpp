// Opening backend connections against a real PostgreSQL 15: every
// authentication method over TCP, TLS and the Unix socket; TLS required and
// optional; certificate and host-name checks that must not fall back to a
// plain connection, a TLS failure that may; a wrong password, retried; a
// server that is down and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "base/duration.hpp"
#include "rt/rt.hpp"
#include "servers_pool/server/establish.hpp"
#include "test_support/pg_environment.hpp"
#include "yaml_strict/document.hpp"

namespace {

const auto* const pg_env = test_support::PgEnvironment::install();

using namespace std::chrono_literals;
using servers_pool::back_off::BackOffConfig;
using servers_pool::cluster::up_down_reporter::UpDownReporter;
using servers_pool::config::connection::ServerConnectionCfg;
using servers_pool::config::tls::TlsClientConfig;
using servers_pool::config::tls::TlsClientOptions;
using servers_pool::server::establish::ErrorKind;
using servers_pool::server::establish::Opened;
using servers_pool::server::server_address::ServerAddress;
using test_support::PgCluster;
using Level = base::log::Level;
using Result = std::expected<Opened, servers_pool::server::establish::Error>;

constexpr std::string_view kEstablish = "servers_pool::server::establish";

test_support::PgCluster& pg() { return test_support::PgEnvironment::cluster(); }

// `yaml` is a tls_client mapping; "{ca}" stands for the fixture's CA file.
TlsClientOptions tls(std::string yaml) {
  if (auto at = yaml.find("{ca}"); at != std::string::npos) yaml.replace(at, 4, pg().ca_file().string());
  auto doc = yaml_strict::parse(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto config = TlsClientConfig::from_yaml(doc->root());
  EXPECT_TRUE(config) << yaml;
  auto options = config->init();
  EXPECT_TRUE(options) << base::chain_form(options.error());
  return std::move(*options);
}
const std::string kVerifiedTls = "{only_tls: true, disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}]}";

ServerConnectionCfg user(std::string_view name, std::optional<std::string_view> password) {
  ServerConnectionCfg c;
  c.username = std::string(name);
  if (password && !password->empty()) c.password = std::string(*password);
  c.database = std::string(PgCluster::kDatabase);
  c.options["application_name"] = "dunvo-establish-test";
  return c;
}

enum class Via { Tcp, Localhost, Unix };

struct Target {
  std::string host;
  ServerAddress address;
  connection::addr::SocketAddr socket;
};

Target target(Via via) {
  const auto ip = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, pg().port());
  switch (via) {
    case Via::Tcp:
      return {"127.0.0.1", ServerAddress(ServerAddress::TcpFixed{ip}), ip};
    case Via::Localhost:
      return {"localhost", ServerAddress(ServerAddress::Tcp{"localhost", pg().port()}), ip};
    case Via::Unix: {
      const std::string path = (pg().socket_dir() / (".s.PGSQL." + std::to_string(pg().port()))).string();
      return {path, ServerAddress(ServerAddress::Unix{path}),
              *connection::addr::uds::UnixSocketAddr::from_path(path)};
    }
  }
  std::abort();
}

rt::Task<Result> run(Target t, ServerConnectionCfg cfg, TlsClientOptions options, BackOffConfig back_off,
                     UpDownReporter reporter) {
  co_return co_await servers_pool::server::establish::establish(std::move(t.host), std::move(t.address),
                                                                std::move(t.socket), std::move(cfg), std::move(options),
                                                                back_off, 0ns, std::move(reporter));
}

struct Outcome {
  Result result;
  std::vector<bool> reports;  // the down flags, in order
};

// One runtime for the whole binary: the connections the tests get back
// belong to it and must go before it does. It ends with the test run, while
// the TLS library is still set up.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  static rt::Runtime& get() { return *instance_->runtime_; }
  void SetUp() override {
    runtime_ = std::make_unique<rt::Runtime>(2);
    instance_ = this;
  }
  void TearDown() override { runtime_.reset(); }

 private:
  static inline RuntimeEnvironment* instance_ = nullptr;
  std::unique_ptr<rt::Runtime> runtime_;
};
const auto* const runtime_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

rt::Runtime& runtime() { return RuntimeEnvironment::get(); }

Outcome establish(Via via, ServerConnectionCfg cfg, TlsClientOptions options, BackOffConfig back_off = {0, 0s, 0s}) {
  auto [reporter, reports] = UpDownReporter::channel();
  Outcome out{runtime().block_on(run(target(via), std::move(cfg), std::move(options), back_off, std::move(reporter))), {}};
  while (auto s = reports.try_recv()) out.reports.push_back(s->down);
  return out;
}

std::string describe(const Result& r) { return r ? "ok" : base::chain_form(r.error()); }

TEST(Establish, EveryAuthenticationMethodOverEveryTransport) {
  for (const auto& u : PgCluster::users()) {
    for (Via via : {Via::Tcp, Via::Localhost, Via::Unix}) {
      for (bool with_tls : {false, true}) {
        if (via == Via::Unix && with_tls) continue;  // the server offers no TLS there
        SCOPED_TRACE(std::string(u.name) + (with_tls ? " tls" : " plain") + " via " + std::to_string(int(via)));
        base::testing::LogCapture log;
        auto out = establish(via, user(u.name, u.password), with_tls ? tls(kVerifiedTls) : tls("{no_tls: true}"));
        ASSERT_TRUE(out.result) << describe(out.result);
        const auto& e = out.result->established;
        EXPECT_EQ(e.connection.is_tls(), with_tls);
        ASSERT_TRUE(e.key_data);
        ASSERT_TRUE(e.server_version);
        EXPECT_TRUE(e.server_version->view().starts_with("15")) << e.server_version->view();
        EXPECT_EQ(out.reports, std::vector<bool>{false});  // one up report
        const auto info = log.messages(Level::Info, kEstablish);
        ASSERT_EQ(info.size(), 1u);
        const std::string expected_start =
            fmt::format("Connection to {} (user \"{}\", db \"postgres\", pid {}, TLS {}) established in ",
                        target(via).socket, u.name, e.key_data->process_id, with_tls ? "enabled" : "disabled");
        EXPECT_TRUE(info[0].starts_with(expected_start)) << info[0];
        for (const auto& l : log.lines()) {
          if (!u.password.empty()) {
            EXPECT_EQ(l.message.find(u.password), std::string::npos) << l.message;
          }
        }
      }
    }
  }
}

TEST(Establish, OptionalTlsRefusedContinuesOnTheSameStream) {
  base::testing::LogCapture log;
  auto out = establish(Via::Unix, user(PgCluster::kScramUser, PgCluster::kScramUserPassword), tls("{}"));
  ASSERT_TRUE(out.result) << describe(out.result);
  EXPECT_FALSE(out.result->established.connection.is_tls());
  const auto debug = log.messages(Level::Debug, kEstablish);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Server refused to initialize a TLS connection"), debug.end());
  EXPECT_TRUE(log.messages(Level::Error, kEstablish).empty());
}

TEST(Establish, RequiredTlsRefusedEndsTheSequence) {
  base::testing::LogCapture log;
  auto out = establish(Via::Unix, user(PgCluster::kTrustUser, std::nullopt), tls("{only_tls: true}"));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, ErrorKind::TlsRequired);
  EXPECT_EQ(out.result.error().message, "TLS is required, but the server refused");
  EXPECT_EQ(out.reports, std::vector<bool>{true});
  EXPECT_TRUE(log.messages(Level::Warn, "servers_pool::back_off").empty());
}

// A server whose certificate or name fails the checks may be anyone: the
// attempt fails rather than sending the password in the clear.
TEST(Establish, FailedCertificateChecksNeverFallBackToPlain) {
  struct Case {
    const char* name;
    std::string tls;
    Via via;
  };
  const Case cases[] = {
      {"no trusted root", "{disable_built_in_roots: true}", Via::Tcp},
      {"other name", "{disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}], domain_override: db.invalid}",
       Via::Tcp},
      {"other IP address",
       "{disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}], domain_override: 127.0.0.2}", Via::Tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    auto out = establish(c.via, user(PgCluster::kPasswordUser, PgCluster::kPasswordUserPassword), tls(c.tls));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, ErrorKind::TlsUpgrade);
    EXPECT_EQ(out.result.error().message, "Unable to upgrade connection to a TLS");
    EXPECT_NE(base::chain_form(out.result.error()).find("certificate verify failed"), std::string::npos)
        << base::chain_form(out.result.error());
    EXPECT_EQ(out.reports, std::vector<bool>{true});
    EXPECT_TRUE(log.messages(Level::Error, kEstablish).empty());
  }
}

TEST(Establish, CertificateChecksSwitchedOff) {
  struct Case {
    const char* name;
    std::string tls;
    Via via;
  };
  const Case cases[] = {
      {"any certificate", "{only_tls: true, disable_built_in_roots: true, danger_accept_invalid_certs: true}", Via::Tcp},
      {"any name",
       "{only_tls: true, disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}], domain_override: db.invalid,"
       " danger_accept_invalid_hostnames: true}",
       Via::Tcp},
      {"no SNI", "{only_tls: true, use_sni: false, disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}]}",
       Via::Localhost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = establish(c.via, user(PgCluster::kMd5User, PgCluster::kMd5UserPassword), tls(c.tls));
    ASSERT_TRUE(out.result) << describe(out.result);
    EXPECT_TRUE(out.result->established.connection.is_tls());
  }
}

TEST(Establish, OtherTlsFailureFallsBackToANewPlainConnection) {
  base::testing::LogCapture log;
  // The server allows TLS 1.2 and later only.
  auto out = establish(Via::Tcp, user(PgCluster::kScramUser, PgCluster::kScramUserPassword),
                       tls("{max_protocol_version: TLSv11, disable_built_in_roots: true, root_certificates: [{PEM: '{ca}'}]}"));
  ASSERT_TRUE(out.result) << describe(out.result);
  EXPECT_FALSE(out.result->established.connection.is_tls());
  const auto errors = log.messages(Level::Error, kEstablish);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Unable to establish a TLS connection: Unable to upgrade connection to a TLS\n"
                                    "Caused by:\n  -> Unable to wrap a connection in a TLS\n"))
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("\nFalling back to a non-TLS")) << errors[0];
  EXPECT_EQ(out.reports, std::vector<bool>{false});
  EXPECT_TRUE(log.messages(Level::Info, kEstablish).at(0).find("TLS disabled") != std::string::npos);
}

// Runs the attempts until `downs` failures were reported, then stops them
// as the connection task's abort would.
rt::Task<int> failures_then_abort(Target t, ServerConnectionCfg cfg, int downs) {
  auto [reporter, reports] = UpDownReporter::channel();
  auto attempts = rt::spawn(run(std::move(t), std::move(cfg), tls("{no_tls: true}"), BackOffConfig{0, 0s, 0s},
                                std::move(reporter)));
  int seen = 0;
  while (seen < downs) {
    auto report = co_await rt::timeout(30s, reports.recv());
    if (!report || !*report) break;
    if ((*report)->down) ++seen;
  }
  attempts.abort();
  (void)co_await attempts.join();
  co_return seen;
}

// The password may be set on the server later: a wrong one is retried after
// a wait, and never shown.
TEST(Establish, WrongPasswordIsRetriedAfterAWait) {
  for (const auto* name : {PgCluster::kPasswordUser.data(), PgCluster::kMd5User.data(), PgCluster::kScramUser.data()}) {
    SCOPED_TRACE(name);
    base::testing::LogCapture log;
    EXPECT_EQ(runtime().block_on(failures_then_abort(target(Via::Tcp), user(name, "wrong-password"), 2)), 2);
    const auto retries = log.messages(Level::Warn, "servers_pool::back_off");
    ASSERT_FALSE(retries.empty());
    EXPECT_TRUE(retries[0].starts_with("Login error\nCaused by:\n")) << retries[0];
    EXPECT_NE(retries[0].find("password authentication failed"), std::string::npos) << retries[0];
    EXPECT_NE(retries[0].find("28P01"), std::string::npos) << retries[0];
    EXPECT_NE(retries[0].find(", attempt #1, will retry in "), std::string::npos) << retries[0];
    for (const auto& l : log.lines()) EXPECT_EQ(l.message.find("wrong-password"), std::string::npos) << l.message;
  }
}

rt::Task<Result> stopped_then_started(UpDownReporter reporter, rt::mpsc::Receiver<servers_pool::cluster::up_down_reporter::ServerState>* reports,
                                      int* downs_before_start) {
  auto attempt = rt::spawn(run(target(Via::Tcp), user(PgCluster::kScramUser, PgCluster::kScramUserPassword),
                               tls(kVerifiedTls), BackOffConfig{3, 200ms, 600ms}, std::move(reporter)));
  // Two refused attempts, then the server comes back.
  while (*downs_before_start < 2) {
    auto report = co_await reports->recv();
    if (!report) break;
    if (report->down) ++*downs_before_start;
  }
  auto start_again = [] { pg().start_again(); };
  co_await rt::spawn_blocking(std::move(start_again));
  auto joined = co_await attempt.join();
  co_return std::move(joined.value());
}

// Runs last: it stops the cluster that the other tests use.
TEST(Establish, ZzServerDownIsRetriedWithGrowingWaitsUntilItComesBack) {
  // Waits before the random part: 400 ms after the first refusal, 600 ms
  // from the second on. How many refusals come depends on how long the server
  // takes to start again, which a loaded machine can stretch.
  const auto base_wait = [](std::size_t i) -> std::chrono::nanoseconds { return i == 0 ? 400ms : 600ms; };
  base::testing::LogCapture log;
  pg().stop_server();
  auto [reporter, reports] = UpDownReporter::channel();
  int downs = 0;
  auto result = runtime().block_on(stopped_then_started(std::move(reporter), &reports, &downs));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_TRUE(result->established.connection.is_tls());
  EXPECT_EQ(downs, 2);
  std::vector<bool> rest;
  while (auto s = reports.try_recv()) rest.push_back(s->down);
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(rest.back());  // up once it got in

  const auto retries = log.messages(Level::Warn, "servers_pool::back_off");
  ASSERT_GE(retries.size(), 2u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    const std::string_view marker = ", will retry in ";
    const auto wait = base::duration::parse(retries[i].substr(retries[i].rfind(marker) + marker.size()));
    ASSERT_TRUE(wait) << retries[i];
    EXPECT_GE(*wait, base_wait(i)) << retries[i];
    // The wait the back-off chose and logged (its base plus up to 3 s at
    // random), not a measured time: a slow machine cannot break this bound.
    EXPECT_LT(*wait, base_wait(i) + 3s) << retries[i];
    // Refused while the server is down, or, on a loaded machine, its login
    // refused while it starts (57P03): both are waited out the same way.
    const bool refused_connect =
        retries[i].starts_with("Connection establish error\nCaused by:\n  -> Failed to establish connection to 127.0.0.1:" +
                               std::to_string(pg().port()) + "\n  -> Connection refused (os error 111), attempt #" +
                               std::to_string(i + 1) + ", will retry in ");
    const bool refused_login =
        retries[i].starts_with("Login error\nCaused by:\n") &&
        retries[i].find("[FATAL] [57P03] the database system is starting up") != std::string::npos &&
        retries[i].find(", attempt #" + std::to_string(i + 1) + ", will retry in ") != std::string::npos;
    EXPECT_TRUE(refused_connect || refused_login) << retries[i];
  }
}

}  // namespace
