// The database health check against a real PostgreSQL: probes, passes and
// their reports, the node map following events, and the section reader.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "tandel/healthcheck.hpp"
#include "test_support/pg_cluster.hpp"
#include "test_support/pg_environment.hpp"
#include "yaml_strict/document.hpp"

using namespace tandel;
using namespace std::chrono_literals;
using cluster::commands::Command;
using cluster::controller::ClusterCtl;
using cluster::events::Event;
using healthcheck::HealthCheck;
using healthcheck::HealthCheckCfg;
using test_support::PgCluster;
using test_support::PgEnvironment;
using Level = ::base::log::Level;

namespace {

// The server also listens on 127.0.0.2 and ::1; any role logs in by trust
// from 127.0.0.0/8 and ::1 unless the fixture's own lines (first) say otherwise.
const auto* const pg_env = PgEnvironment::install(PgCluster::Options{
    {"listen_addresses = '127.0.0.1,127.0.0.2,::1'"},
    {"host all all 127.0.0.0/8 trust", "host all all ::1/128 trust"}});

// A listening socket that never accepts: connects succeed, nothing answers.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one and
  // getsockname reads it back. The backlog of 16 lets the kernel finish handshakes by itself,
  // which is why a client sees a successful connect although accept is never called.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on loopback that nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 reserves a free port and the close gives it up again. The socket never went
  // through listen, so a later connect to the returned number is refused at once, unlike one to
  // SilentListener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Both ports are set or both are absent: a record with a database port also gets api_port 1, a
// placeholder that no test here connects to.
node::NodeAddress record(std::uint64_t id, node::NodeRole role, std::optional<std::uint16_t> db_port,
                         IpAddr ip = IpAddr::v4({127, 0, 0, 1})) {
  node::NodeAddress r;
  r.id = id;
  r.ip = ip;
  r.role = role;
  r.db_port = db_port;
  if (db_port) r.api_port = 1;
  return r;
}

// The interval matters to a single probe too: a server that stays silent holds the probe for at
// least that long, as ProbeOneNode checks with 1s.
HealthCheckCfg cfg_for(std::string user, std::chrono::nanoseconds interval = 2s) {
  HealthCheckCfg c;
  c.db_user = std::move(user);
  c.db_name = std::string(PgCluster::kDatabase);
  c.interval = interval;
  return c;
}

// The configuration comes in by pointer, so the caller's object must outlive the coroutine. The
// tests meet this by running it under block_on, which returns only once the probe is done.
rt::Task<bool> probe(const HealthCheckCfg* cfg, node::NodeAddress node) {
  auto r = co_await cfg->test_node(node);
  co_return r.has_value();
}

// The shared_ptr is taken by value, so the coroutine frame holds its own share until it is moved
// into the call. The wrappers below do the same.
rt::Task<std::expected<void, cluster::internal::Error>> pass(std::shared_ptr<HealthCheck> hc) {
  co_return co_await HealthCheck::test_nodes(std::move(hc));
}

rt::Task<void> apply(std::shared_ptr<HealthCheck> hc, Event e) { co_await HealthCheck::process_event(std::move(hc), std::move(e)); }

rt::Task<HealthCheck::NodeMap> nodes_of(std::shared_ptr<HealthCheck> hc) { co_return co_await HealthCheck::nodes(std::move(hc)); }

// Takes exactly one command without waiting, so the report must already be queued. A missing
// command or one of another kind is recorded as a failure before the empty list is returned; an
// empty result in a passing test therefore means a report that names no failed node.
std::vector<std::uint64_t> failed_of(rt::mpsc::Receiver<Command>& rx) {
  auto c = rx.try_recv();
  EXPECT_TRUE(c.has_value());
  std::vector<std::uint64_t> out;
  if (!c) return out;
  auto* u = std::get_if<Command::UpdateVarelProbe>(&c->value);
  EXPECT_NE(u, nullptr);
  if (u) u->failed.for_each([&](std::uint64_t id) { out.push_back(id); });
  return out;
}

// `run` is called on the runtime.
rt::Task<void> start(std::shared_ptr<HealthCheck> hc, rt::mpsc::Receiver<Event> events) {
  HealthCheck::run(std::move(hc), std::move(events));
  co_return;
}

// Two layers are unwrapped: the outer value is absent when the 30s run out, the inner one when the
// channel is closed with nothing left. The command itself is consumed, so the next call waits for
// a new one.
rt::Task<bool> command_arrives(rt::mpsc::Receiver<Command>* rx) {
  auto r = co_await rt::timeout(30s, rt::recv(*rx));
  co_return r.has_value() && r->has_value();
}

}  // namespace

TEST(HealthCheck, ProbeOneNode) {
  const auto& pg = PgEnvironment::cluster();
  rt::Runtime runtime(2);
  SilentListener silent;
  struct Case {
    std::string name;
    std::string user;
    std::optional<std::uint16_t> port;
    bool ok;
  };
  // The two middle kinds of failure differ in where they arise: the server turns down the password
  // user and the unknown user during log-in, while the closed port fails at the connect.
  const std::vector<Case> cases = {
      {"trusted user", std::string(PgCluster::kTrustUser), pg.port(), true},
      {"user that needs a password", std::string(PgCluster::kPasswordUser), pg.port(), false},
      {"unknown user", "nobody here", pg.port(), false},
      {"closed port", std::string(PgCluster::kTrustUser), closed_port(), false},
      {"silent listener", std::string(PgCluster::kTrustUser), silent.port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = cfg_for(c.user, 1s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.block_on(probe(&cfg, record(1, node::NodeRole::VAREL, c.port))), c.ok);
    // The connect to this listener succeeds, so only the time limit can end the probe. With an
    // interval of 1s, a failure reported sooner would mean that something other than the limit
    // ended it.
    if (c.name == "silent listener") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
  }
  // No probe session is left behind.
  auto gone = [&pg] {
    // A server process ends a little after its client hangs up, so the count is polled until it
    // reaches 0. The role name is spelled out here and must match kTrustUser; with another name
    // the count would be 0 from the start and the check would prove nothing.
    return pg.query_value("select count(*) from pg_stat_activity where usename = 'trust_user'") == "0";
  };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(gone)));
}

TEST(HealthCheck, ProbesReachEveryAddressAndTakeNamesAsValues) {
  const auto& pg = PgEnvironment::cluster();
  // A name with a blank and quotes breaks or extends a connection text; as a
  // start-up value it is just a name.
  const std::string odd = "odd u'ser \"x\"";
  // Inside a quoted SQL identifier a double quote is doubled and a single quote stands as it is.
  // In the string literal of the query further down it is the other way round. Both spell the same
  // name as odd.
  pg.exec("create role \"odd u'ser \"\"x\"\"\" login");
  rt::Runtime runtime(2);
  struct Case {
    std::string name;
    std::string user;
    IpAddr ip;
  };
  const std::vector<Case> cases = {
      {"second IPv4 address", std::string(PgCluster::kTrustUser), IpAddr::v4({127, 0, 0, 2})},
      {"IPv6", std::string(PgCluster::kTrustUser), *IpAddr::parse("::1")},
      {"odd user name", odd, IpAddr::v4({127, 0, 0, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = cfg_for(c.user, 10s);
    EXPECT_TRUE(runtime.block_on(probe(&cfg, record(1, node::NodeRole::VAREL, pg.port(), c.ip))));
  }
  auto gone = [&pg] {
    return pg.query_value("select count(*) from pg_stat_activity where usename in ('trust_user', 'odd u''ser \"x\"')") ==
           "0";
  };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(gone)));
}

// Of the five nodes, 1 answers, 2 refuses the connection and 3 stays silent. Nodes 4 and 5 have no
// database port, so they are neither probed nor counted as failed, and the report is 2 and 3.
TEST(HealthCheck, PassReportsExactlyTheFailedDatabaseNodes) {
  const auto& pg = PgEnvironment::cluster();
  ::base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  SilentListener silent;
  HealthCheck::NodeMap map;
  map.emplace(1, record(1, node::NodeRole::VAREL, pg.port()));
  map.emplace(2, record(2, node::NodeRole::VAREL, closed_port()));
  map.emplace(3, record(3, node::NodeRole::VAREL, silent.port()));
  map.emplace(4, record(4, node::NodeRole::DUNVO, std::nullopt));
  map.emplace(5, record(5, node::NodeRole::VAREL, std::nullopt));
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  auto hc = HealthCheck::create(cfg_for(std::string(PgCluster::kTrustUser), 1s), ClusterCtl(tx), map);
  ASSERT_TRUE(runtime.block_on(pass(hc)).has_value());
  EXPECT_EQ(failed_of(rx), (std::vector<std::uint64_t>{2, 3}));
  std::size_t warns = 0;
  for (const auto& l : logs.lines()) {
    if (l.level == Level::Warn && l.target == "tandel::healthcheck") {
      ++warns;
      // The messages are compared letter for letter, so a change to the log text has to be made
      // here as well.
      EXPECT_TRUE(l.message == "cheking varel on node@2 failed" || l.message == "cheking varel on node@3 failed")
          << l.message;
    }
  }
  EXPECT_EQ(warns, 2u);
}

TEST(HealthCheck, NothingToProbeStillReports) {
  rt::Runtime runtime(2);
  // One round has an empty map and the other has nodes without a database port. In both, a command
  // with an empty failed set must still be sent.
  for (bool empty : {true, false}) {
    HealthCheck::NodeMap map;
    if (!empty) {
      map.emplace(4, record(4, node::NodeRole::DUNVO, std::nullopt));
      map.emplace(5, record(5, node::NodeRole::VAREL, std::nullopt));
    }
    auto [tx, rx] = rt::mpsc::unbounded<Command>();
    auto hc = HealthCheck::create(cfg_for("varel"), ClusterCtl(tx), map);
    ASSERT_TRUE(runtime.block_on(pass(hc)).has_value());
    EXPECT_TRUE(failed_of(rx).empty());
  }
}

// No pass runs here, so port 5432 is never contacted. Events are applied one at a time and each
// effect is read back through nodes or active.
TEST(HealthCheck, EventsKeepTheNodeMap) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  auto hc = HealthCheck::create(cfg_for("varel"), ClusterCtl(tx), {});
  auto a = record(1, node::NodeRole::VAREL, 5432);
  runtime.block_on(apply(hc, Event{Event::NodeAdded{a}}));
  auto down = a;
  down.db_port.reset();
  down.api_port.reset();
  // The event carries a whole record, and that record replaces the stored one: after it both ports
  // are gone, and VarelReady brings them back.
  runtime.block_on(apply(hc, Event{Event::VarelDown{down}}));
  EXPECT_EQ(runtime.block_on(nodes_of(hc)).at(1), down);
  runtime.block_on(apply(hc, Event{Event::VarelReady{a}}));
  EXPECT_EQ(runtime.block_on(nodes_of(hc)).at(1), a);
  runtime.block_on(apply(hc, Event{Event::LeaderLost{3}}));
  EXPECT_FALSE(hc->active());
  runtime.block_on(apply(hc, Event{Event::LeaderChanged{2, 4}}));
  EXPECT_TRUE(hc->active());
  runtime.block_on(apply(hc, Event{Event::NodeRemoved{1}}));
  EXPECT_TRUE(runtime.block_on(nodes_of(hc)).empty());
}

TEST(HealthCheck, LoopStopsAfterAFailedReport) {
  ::base::testing::LogCapture logs;
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  auto [etx, erx] = rt::mpsc::unbounded<Event>();
  auto hc = HealthCheck::create(cfg_for("varel", 10ms), ClusterCtl(tx), {});
  std::weak_ptr<HealthCheck> weak = hc;
  // The node task is gone: every report fails.
  rx.close();
  // Moving hc away leaves the test with only the weak pointer, so the object lives just as long as
  // the tasks that run started.
  runtime.block_on(start(std::move(hc), std::move(erx)));
  auto logged = [&logs] {
    for (const auto& l : logs.lines())
      if (l.level == Level::Error && l.message.starts_with("error sending healthcheck result: node is stopped"))
        return true;
    return false;
  };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(logged)));
  // Closing the event channel ends the event task; with it the last share.
  etx = {};
  auto freed = [&weak] { return weak.expired(); };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(freed)));
  // Counted only after the object is freed, when the loop can no longer log. With a 10ms interval,
  // a loop that went on after the first failed report would have added more errors by now.
  std::size_t errors = 0;
  for (const auto& l : logs.lines()) errors += l.level == Level::Error;
  EXPECT_EQ(errors, 1u);
}

TEST(HealthCheck, NoPassWithoutALeaderAndTheLoopEndsWithItsEvents) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  auto [etx, erx] = rt::mpsc::unbounded<Event>();
  auto hc = HealthCheck::create(cfg_for("varel", 20ms), ClusterCtl(tx), {});
  std::weak_ptr<HealthCheck> weak = hc;
  runtime.block_on(start(std::move(hc), std::move(erx)));
  EXPECT_TRUE(runtime.block_on(command_arrives(&rx)));  // the first pass runs at once
  ASSERT_TRUE(etx.send(Event{Event::LeaderLost{1}}).has_value());
  // The weak pointer is locked only for the length of the check, so polling does not keep the
  // object alive. A freed object counts as not paused.
  auto paused = [&weak] { auto s = weak.lock(); return s && !s->active(); };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(paused)));
  // Reports sent before the pause may still be queued; they are drained so that the check after
  // the sleep sees only new ones.
  while (rx.try_recv()) {
  }
  // At an interval of 20ms, 100ms cover about five ticks.
  runtime.block_on(rt::sleep(100ms));  // several ticks pass without a report
  EXPECT_FALSE(rx.try_recv().has_value());
  ASSERT_TRUE(etx.send(Event{Event::LeaderChanged{2, 2}}).has_value());
  EXPECT_TRUE(runtime.block_on(command_arrives(&rx)));
  // Without events the loop ends too, and the state is freed.
  etx = {};
  auto freed = [&weak] { return weak.expired(); };
  EXPECT_TRUE(runtime.block_on(rt::testing::eventually(freed)));
}

TEST(HealthCheck, SectionReader) {
  struct Case {
    std::string yaml;
    std::optional<HealthCheckCfg> want;
    std::string error;
  };
  // Just one field is set, so the matching case also shows that keys left out keep their defaults.
  HealthCheckCfg only_interval;
  only_interval.interval = 1s;
  HealthCheckCfg all;
  all.db_user = "u";
  all.db_name = "d";
  all.interval = 30s;
  // A zero duration has the right form but a refused value, while a bare 5 has no unit and is
  // already the wrong type. The key with an underscore is unknown, since the section spells its
  // keys with hyphens.
  const std::vector<Case> cases = {
      {"{}", HealthCheckCfg{}, ""},
      {"interval: 1s", only_interval, ""},
      {"db-user: u\ndb-name: d\ninterval: 30s", all, ""},
      {"db_user: u", std::nullopt, "unknown field `db_user`, expected one of `db-user`, `db-name`, `interval`"},
      {"interval: 0s", std::nullopt, "interval: invalid value"},
      {"interval: 5", std::nullopt, "interval: invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = yaml_strict::parse(c.yaml);
    ASSERT_TRUE(doc.has_value());
    auto r = HealthCheckCfg::from_yaml(doc->root());
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the start of the message is compared, so the reader may add detail after it.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
  // The empty section is compared with a default-constructed configuration, which would hold
  // whatever the defaults were. These three lines pin the actual values.
  EXPECT_EQ(HealthCheckCfg{}.db_user, "varel");
  EXPECT_EQ(HealthCheckCfg{}.db_name, "pendrel");
  EXPECT_EQ(HealthCheckCfg{}.interval, 5s);
}
