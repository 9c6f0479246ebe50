// The Patroni primary search, the down detector and the facade's Patroni
// back end, against the fake Patroni REST servers of tests/support (nodes on
// 127.0.0.2 and up).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "test_support/fake_patroni.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::testing::LogCapture;
using servers_pool::cluster::Cluster;
using servers_pool::cluster::ClusterEvent;
using servers_pool::cluster::ReplicaSet;
using servers_pool::cluster::config::ClusterConfig;
using servers_pool::cluster::patroni::FindMasterErrorKind;
using servers_pool::cluster::patroni::PatroniCluster;
using servers_pool::cluster::patroni::PatroniNode;
using servers_pool::cluster::patroni::RestUrl;
using servers_pool::server::server_address::ServerAddress;
using test_support::FakePatroni;

constexpr std::string_view kTarget = "servers_pool::cluster::patroni";

// The database address given to fake node i (nothing listens there).
ServerAddress db(std::size_t i) { return *ServerAddress::parse_tcp("127.0.0." + std::to_string(2 + i) + ":5432"); }

PatroniCluster cluster_of(const FakePatroni& fake, std::chrono::nanoseconds single_try = 2s,
                          std::chrono::nanoseconds check = 400ms) {
  PatroniCluster p;
  p.cluster_name = "main";
  p.single_try_timeout = single_try;
  p.master_check_interval = check;
  for (std::size_t i = 0; i < fake.size(); ++i) p.nodes.insert({db(i), *RestUrl::parse(fake.url(i))});
  return p;
}

// The same pairing as in cluster_of, so results can be compared with db(i).
PatroniNode node_of(const FakePatroni& fake, std::size_t i) { return {db(i), *RestUrl::parse(fake.url(i))}; }

// Counts lines, not occurrences: a line that holds the text twice counts once. Other log targets
// are left out, so their lines cannot upset the exact counts below.
std::size_t lines_with(const LogCapture& log, Level level, std::string_view text) {
  auto m = log.messages(level, kTarget);
  return static_cast<std::size_t>(
      std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
}

TEST(PatroniSearch, OneLeaderAmongThreeAfterEveryNodeAnswered) {
  FakePatroni fake;
  fake.set_leader(1);
  // The last answer can still reveal a second primary: the search waits for it.
  fake.set_delay(2, 300ms);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    const auto p = cluster_of(fake);
    const auto started = rt::Clock::now();
    auto found = co_await p.master_impl();
    CO_ASSERT(found.has_value());
    EXPECT_EQ(found->dbms_address, db(1));
    // Node 1 says it leads long before node 2's delayed answer, so a search that stopped at the
    // first primary would finish in under 300 ms and fail here.
    EXPECT_GE(rt::Clock::now() - started, 300ms);
    for (std::size_t i = 0; i < 3; ++i) {
      auto requests = fake.requests(i);
      // One request per node: a successful search does not ask anyone twice.
      CO_ASSERT(requests.size() == 1u);
      EXPECT_EQ(requests[0].path, "/primary");
      EXPECT_EQ(requests[0].host_header, fake.host(i) + ":" + std::to_string(fake.port(i)));
      EXPECT_EQ(requests[0].header_count, 1u);  // Host only
    }
  }(fake));
}

TEST(PatroniSearch, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    // The node that answers as primary; with nullopt none does.
    std::optional<std::size_t> leader;
    // The answer forced on node 1. With 200 it claims to be primary beside leader 0, which makes
    // two; 307 is set up apart below, because a redirect also needs a target.
    std::optional<unsigned> second_status;
    FindMasterErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"two primaries", 0, 200, FindMasterErrorKind::MultipleMasters, "At least two masters detected"},
      {"no primary", std::nullopt, std::nullopt, FindMasterErrorKind::NoMaster, "No master found"},
      {"a redirect is no primary", std::nullopt, 307, FindMasterErrorKind::NoMaster, "No master found"},
  };
  for (const auto& c : cases) {
    FakePatroni fake({.nodes = 2});
    fake.set_leader(c.leader);
    if (c.second_status == 307u) {
      // The redirect points at node 0, so following it would raise that node's request count from
      // 1 to 2, which the check after the run would catch.
      fake.set_redirect(1, fake.url(0) + "primary");
    } else {
      fake.set_status(1, c.second_status);
    }
    rt::Runtime runtime(2);
    runtime.block_on([](FakePatroni& fake, const Case& c) -> rt::Task<void> {
      auto found = co_await cluster_of(fake).master_impl();
      CO_ASSERT(!found.has_value());
      EXPECT_EQ(found.error().kind, c.kind) << c.name;
      EXPECT_EQ(found.error().message, c.text) << c.name;
      if (c.kind == FindMasterErrorKind::MultipleMasters) {
        // The error must name both claimants, and they must be two different nodes.
        EXPECT_TRUE(found.error().first && found.error().second && *found.error().first != *found.error().second);
      }
    }(fake, c));
    // The redirect was not followed.
    EXPECT_EQ(fake.request_count(0), 1u) << c.name;
  }
}

TEST(PatroniSearch, ASlowNodeLosesItsVoteWithOneWarning) {
  FakePatroni fake;
  fake.set_leader(0);
  // Far beyond the 500 ms limit passed below, so node 2 can drop out only through that limit.
  fake.set_delay(2, 20s);
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    const auto started = rt::Clock::now();
    auto found = co_await cluster_of(fake, 500ms).master_impl();
    CO_ASSERT(found.has_value());
    EXPECT_EQ(found->dbms_address, db(0));
    // The known leader does not cut the search short: the silent node is given its full limit
    // first.
    EXPECT_GE(rt::Clock::now() - started, 500ms);
  }(fake));
  EXPECT_EQ(lines_with(log, Level::Warn, "Node " + db(2).to_string() + " is-master check terminated with an error"), 1u);
  EXPECT_EQ(lines_with(log, Level::Warn, "operation timed out"), 1u);
}

TEST(PatroniSearch, RepeatsPacedFromTheStartOfEachAttempt) {
  FakePatroni fake({.nodes = 2});
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    // Read before the search is spawned, so it is no later than the first attempt and the lower
    // bounds below hold.
    const auto started = rt::Clock::now();
    // The cluster is a by-value parameter, not a capture: the lambda object dies at the end of
    // this statement, while its coroutine runs on and keeps parameters in its own frame.
    auto search = rt::spawn([](PatroniCluster p) -> rt::Task<PatroniNode> { co_return co_await p.master(); }(
        cluster_of(fake, 300ms)));
    // The wait blocks its thread, so it runs on a blocking thread and leaves the runtime free to
    // send the probes it waits for.
    CO_ASSERT(co_await rt::spawn_blocking([&] { return fake.wait_for_requests(0, 3, 30s); }));
    // No node led until now, so the attempts before the third request to node 0 have failed.
    fake.set_leader(1);
    auto found = co_await rt::timeout(30s, search.join());
    CO_ASSERT(found && found->has_value());
    EXPECT_EQ((*found)->dbms_address, db(1));
    // Attempt k starts no earlier than k limits after the first: its probe
    // cannot arrive before that (arrivals may bunch up, starts cannot).
    auto requests = fake.requests(0);
    // With the 300 ms limit, request 1 may not arrive before 300 ms, nor request 2 before 600 ms.
    for (std::size_t k = 1; k < requests.size(); ++k) EXPECT_GE(requests[k].at - started, k * 300ms);
  }(fake));
  // At least two, not exactly two: the third attempt may have probed node 1 before it became
  // leader, and then it fails as well.
  EXPECT_GE(lines_with(log, Level::Warn, "Unable to find the master yet: No master found"), 2u);
}

TEST(PatroniSearch, TlsChecksTheCertificateAgainstTheAddress) {
  // Node 1 presents a certificate for another address. The fake's own CA reaches the probes
  // through SSL_CERT_FILE, so the variable is set before the first search.
  FakePatroni fake({.nodes = 2, .tls = true, .wrong_host_certificate = {1}});
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    fake.set_leader(0);
    auto found = co_await cluster_of(fake).master_impl();
    CO_ASSERT(found.has_value());
    EXPECT_EQ(found->dbms_address, db(0));
    // The node whose certificate names another address loses its vote.
    fake.set_leader(1);
    // Node 1 now leads but fails the handshake, and node 0 answers that it is not primary, so no
    // vote is left.
    auto lost = co_await cluster_of(fake).master_impl();
    CO_ASSERT(!lost.has_value());
    EXPECT_EQ(lost.error().kind, FindMasterErrorKind::NoMaster);
  }(fake));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(lines_with(log, Level::Warn, "TLS handshake failed"), 2u);  // one per search
  // The handshake fails before any HTTP is sent, so node 1 sees no request although both searches
  // tried it.
  EXPECT_EQ(fake.request_count(1), 0u);
}

TEST(PatroniSearch, NoLineShowsAUrlPassword) {
  FakePatroni fake({.nodes = 2});
  fake.set_leader(0);
  // Makes the probe of node 1 time out, so the log also covers a failure, where a URL is easily
  // quoted.
  fake.set_delay(1, 20s);
  LogCapture log(Level::Debug);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    PatroniCluster p = cluster_of(fake, 300ms);
    // Replaces the plain URLs with ones that carry a user and a password; the database addresses
    // stay the same.
    p.nodes.clear();
    for (std::size_t i = 0; i < 2; ++i) {
      auto url = "http://patroni:s3cret@" + fake.host(i) + ":" + std::to_string(fake.port(i)) + "/";
      p.nodes.insert({db(i), *RestUrl::parse(url)});
    }
    auto found = co_await p.master_impl();
    EXPECT_TRUE(found.has_value());
  }(fake));
  // The masked form must appear, or the absence of the password below would prove nothing: a log
  // without URLs would pass too.
  EXPECT_TRUE(log.contains("http://patroni:***@"));
  EXPECT_FALSE(log.contains("s3cret"));
}

TEST(PatroniDownDetector, ProbesEveryPeriodAndReportsA503) {
  FakePatroni fake({.nodes = 2});
  fake.set_leader(0);
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    // Half the period bounds each probe: room for a loaded machine.
    const auto period = 1s;
    const auto started = rt::Clock::now();
    auto down = node_of(fake, 0).down_detector(period);
    // The detector names its node as primary until it reports it down; after that master() is
    // empty.
    EXPECT_EQ(down.master(), db(0));
    CO_ASSERT(co_await rt::spawn_blocking([&] { return fake.wait_for_requests(0, 3, 30s); }));
    // Probes k = 0, 1, 2 go out no earlier than k periods after the start.
    auto requests = fake.requests(0);
    // With a 1 s period, probe 2 may not arrive before 2 s.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_GE(requests[k].at - started, k * period);
    // Moving the lead makes node 0 answer the next probe as a non-primary.
    fake.set_leader(1);
    auto reported = co_await rt::timeout(30s, down.wait_down());
    CO_ASSERT(reported.has_value());
    // Two layers: the outer value says the wait beat the 30 s limit, the inner one that the
    // detector delivered its report.
    EXPECT_TRUE(reported->has_value());
    EXPECT_EQ(down.master(), std::nullopt);
    // Already reported: at once.
    auto again = co_await rt::timeout(1s, down.wait_down());
    EXPECT_TRUE(again && again->has_value());
  }(fake));
  // One line, although wait_down() was called twice: the second call hands back the earlier
  // report.
  EXPECT_EQ(lines_with(log, Level::Warn, db(0).to_string() + " is no longer a master"), 1u);
}

TEST(PatroniDownDetector, AProbeSlowerThanHalfThePeriodReportsDown) {
  FakePatroni fake({.nodes = 1});
  fake.set_leader(0);
  // Far longer than the limit of a probe, here 300 ms of a 600 ms period, so the report must come
  // from the timeout.
  fake.set_delay(0, 20s);
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    const auto started = rt::Clock::now();
    auto down = node_of(fake, 0).down_detector(600ms);
    auto reported = co_await rt::timeout(30s, down.wait_down());
    CO_ASSERT(reported && reported->has_value());
    EXPECT_GE(rt::Clock::now() - started, 300ms);  // the limit is half the period
  }(fake));
  // A probe without an answer has its own text, unlike the "no longer a master" of a node that
  // answers.
  EXPECT_EQ(lines_with(log, Level::Warn, "Unable to check if a node is a master"), 1u);
}

TEST(PatroniDownDetector, EndsQuietlyWhenItsReceiverIsDropped) {
  FakePatroni fake({.nodes = 1});
  fake.set_leader(0);
  LogCapture log(Level::Debug);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    // Each probe must answer within half the period, or the detector reports
    // the node down and ends by itself (with a warning): the period leaves a
    // loaded machine room for that.
    const auto period = 2s;
    {
      // The inner block ends the detector's receiver while the fake node stays healthy, so a
      // report of the node going down cannot be what stops the probes.
      auto down = node_of(fake, 0).down_detector(period);
      CO_ASSERT(co_await rt::spawn_blocking([&] { return fake.wait_for_requests(0, 2, 30s); }));
    }
    const auto count = fake.request_count(0);
    // Three periods, 6 s: a detector still running would send about three more probes, well over
    // the one allowed below.
    co_await rt::sleep(3 * period);
    // At most the probe that was under way when the receiver went.
    EXPECT_LE(fake.request_count(0), count + 1);
  }(fake));
  // The capture starts at Debug, so a warning would have been seen; its absence shows the detector
  // did not stop by reporting the node down.
  EXPECT_TRUE(log.messages(Level::Warn, kTarget).empty());
}

TEST(PatroniFacade, SearchReportsReplicasOnceThenFollowsThePrimary) {
  FakePatroni fake;
  fake.set_leader(0);
  LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  runtime.block_on([](FakePatroni& fake) -> rt::Task<void> {
    auto built = co_await Cluster::init(ClusterConfig(cluster_of(fake, 500ms, 300ms)));
    CO_ASSERT(built.has_value());
    Cluster& cluster = *built;
    EXPECT_EQ(co_await cluster.master(), db(0));
    // Each configured node except the primary found.
    EXPECT_EQ(cluster.replicas(), (ReplicaSet{db(1), db(2)}));
    CO_ASSERT(cluster.can_produce_events());

    // The first event after a search is the replica list, once.
    auto first = co_await rt::timeout(1s, cluster.wait_event());
    CO_ASSERT(first.has_value());
    auto* replicas = std::get_if<ClusterEvent::ReplicasChanged>(&first->value());
    CO_ASSERT(replicas != nullptr);
    EXPECT_EQ(replicas->replicas, (ReplicaSet{db(1), db(2)}));
    // Index 1 is the timer: for 50 ms the event source stays silent, so the replica list is not
    // sent again.
    auto idle = co_await rt::select(cluster.event_source(), rt::until(rt::Clock::now() + 50ms));
    EXPECT_EQ(idle.index(), 1u);

    // The primary moves: down first, then the next search finds the new one.
    fake.set_leader(2);
    auto second = co_await rt::timeout(30s, cluster.wait_event());
    CO_ASSERT(second.has_value());
    EXPECT_TRUE(std::holds_alternative<ClusterEvent::MasterDown>(second->value()));
    // With the primary lost there is nothing to watch; events can come again only after another
    // search.
    EXPECT_FALSE(cluster.can_produce_events());
    // While no primary is known, all three nodes count as replicas, the old primary included.
    EXPECT_EQ(cluster.replicas()->size(), 3u);
    // Calling master() again runs the new search, which moves node 2 out of the replicas and
    // leaves node 0 among them.
    EXPECT_EQ(co_await cluster.master(), db(2));
    EXPECT_EQ(cluster.replicas(), (ReplicaSet{db(0), db(1)}));
  }(fake));
}

}  // namespace
