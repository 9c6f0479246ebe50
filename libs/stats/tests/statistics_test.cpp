// The statistics actor on a real multi-threaded runtime.
#include "stats/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/asio.hpp"
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"

using namespace std::chrono_literals;
using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using rt::Task;
using stats::BackendStatus;

namespace {

SocketAddr addr(std::uint16_t port) { return SocketAddr(IpSocketAddr::v4({10, 0, 0, 1}, port)); }

// The `stats` target's lines as "LEVEL message".
std::vector<std::string> stats_lines(const base::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.target == "stats") out.push_back(std::string(base::log::level_name(l.level)) + " " + l.message);
  }
  return out;
}

struct Actor {
  stats::ClientsManager clients;
  stats::BackendsManager backends;
  stats::Snapshot snapshot;
  rt::JoinHandle<void> task;
};

Actor start() {
  stats::Statistics s;
  auto clients = s.clients();
  auto backends = s.backends();
  auto snapshot = s.snapshots();
  auto task = rt::spawn(stats::Statistics::run(std::move(s)));
  return Actor{std::move(clients), std::move(backends), std::move(snapshot), std::move(task)};
}

TEST(Statistics, IdsCountFromZeroPerKind) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    auto c0 = co_await a.clients.register_client({addr(1)});
    auto b0 = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
    auto c1 = co_await a.clients.register_client({addr(2)});
    auto b1 = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
    CO_ASSERT(c0 && c1 && b0 && b1);
    EXPECT_EQ(c0->id(), 0u);
    EXPECT_EQ(c1->id(), 1u);
    EXPECT_EQ(b0->id(), 0u);
    EXPECT_EQ(b1->id(), 1u);

    co_await a.snapshot.update();
    auto clients = a.snapshot.clients();
    std::sort(clients.begin(), clients.end(), [](auto& x, auto& y) { return x.tcp()->port < y.tcp()->port; });
    EXPECT_EQ(clients, (std::vector<SocketAddr>{addr(1), addr(2)}));
    EXPECT_EQ(a.snapshot.backends().size(), 2u);
    a.task.abort();
  }());
}

TEST(Statistics, WrappedClientUnregistersAndClosesWhenDropped) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    namespace asio = boost::asio;
    auto a = start();
    auto executor = co_await asio::this_coro::executor;
    connection::UnixSocket ours(executor), peer(executor);
    asio::local::connect_pair(ours, peer);
    auto conn = connection::Connection::try_from(std::move(ours));
    CO_ASSERT(conn);
    const SocketAddr address = conn->peer_address();

    {
      auto client = co_await a.clients.wrap(std::move(*conn));
      CO_ASSERT(client);
      EXPECT_EQ(client->registration.id(), 0u);
      co_await a.snapshot.update();
      EXPECT_EQ(a.snapshot.clients(), std::vector{address});
    }
    // The peer sees the end of the stream.
    std::uint8_t byte;
    boost::system::error_code ec;
    co_await asio::async_read(peer, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    auto probe = co_await a.backends.register_backend(BackendStatus::establishing(addr(1)));
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.clients().empty());
    a.task.abort();
  }());
}

// A client that leaves sends no command; the next snapshot, with no other
// command in between, no longer shows it, also after more clients left
// than wait without a nudge.
TEST(Statistics, LeftClientsAreGoneFromTheNextSnapshot) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    std::vector<stats::ClientRegistration> kept;
    for (std::uint16_t port = 1; port <= 3; ++port) {
      auto r = co_await a.clients.register_client({addr(port)});
      CO_ASSERT(r);
      kept.push_back(std::move(*r));
    }
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.clients().size(), 3u);
    kept.erase(kept.begin());
    co_await a.snapshot.update();
    auto left = a.snapshot.clients();
    std::sort(left.begin(), left.end(), [](auto& x, auto& y) { return x.tcp()->port < y.tcp()->port; });
    EXPECT_EQ(left, (std::vector<SocketAddr>{addr(2), addr(3)}));

    for (std::uint16_t port = 100; port < 100 + 3 * stats::ClientChanges::kNudgeAt; ++port) {
      auto r = co_await a.clients.register_client({addr(port)});
      CO_ASSERT(r);
      kept.push_back(std::move(*r));
    }
    kept.clear();
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.clients().empty());
    a.task.abort();
  }());
}

// A client that joins and leaves while the actor handles no command is
// never shown and leaves no record behind, whether or not its leave is
// folded in with its join.
TEST(Statistics, ClientThatJoinsAndLeavesBetweenCommandsIsNeverShown) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    {
      auto brief = co_await a.clients.register_client({addr(1)});
      CO_ASSERT(brief);
    }
    auto kept = co_await a.clients.register_client({addr(2)});
    CO_ASSERT(kept);
    EXPECT_EQ(kept->id(), 1u);
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.clients(), std::vector{addr(2)});
    EXPECT_EQ(a.snapshot.version(), 3u);  // two joins and a leave

    // A join and leave with a snapshot of the other client in between.
    auto late = co_await a.clients.register_client({addr(3)});
    CO_ASSERT(late);
    kept = std::unexpected(stats::terminated());
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.clients(), std::vector{addr(3)});
    late = std::unexpected(stats::terminated());
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.clients().empty());
    a.task.abort();
  }());
}

TEST(Statistics, StatusChangesThenDropLeavesNothing) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    {
      auto b = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
      CO_ASSERT(b);
      b->set_status(BackendStatus::waiting(addr(40000)));
      co_await a.snapshot.update();
      EXPECT_EQ(a.snapshot.backends(), std::vector{BackendStatus::waiting(addr(40000))});
      b->set_status(BackendStatus::active(addr(40000)));
    }  // the drop's unregister follows the status change on the same channel
    // A client's registration moves the count; the snapshot's request
    // follows the drop's command on the channel.
    auto probe = co_await a.clients.register_client({addr(9)});
    CO_ASSERT(probe);
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.backends().empty());
    EXPECT_EQ(a.snapshot.clients(), std::vector{addr(9)});
    a.task.abort();
  }());
}

// A status of the kind last sent changes nothing and is not sent again;
// every change of kind still reaches the actor.
TEST(Statistics, RepeatedStatusKindIsSentOnce) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    auto b = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
    CO_ASSERT(b);
    co_await a.snapshot.update();
    const auto registered = a.snapshot.version();
    b->set_status(BackendStatus::waiting(addr(40000)));
    b->set_status(BackendStatus::waiting(addr(40000)));
    b->set_status(BackendStatus::active(addr(40000)));
    b->set_status(BackendStatus::waiting(addr(40000)));
    // A backend's registration, answered by the actor, proves it handled all
    // that was sent before.
    auto probe = co_await a.backends.register_backend(BackendStatus::establishing(addr(9)));
    CO_ASSERT(probe);
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.version(), registered + 3 + 1);
    auto shown = a.snapshot.backends();
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), BackendStatus::waiting(addr(40000))), shown.end());
    a.task.abort();
  }());
}

// Changes of kind at the registered address are stored, not sent, and
// snapshots read them as if they had been; once a status with another
// address went by message, the actor's record is the one snapshots show.
TEST(Statistics, StatusKindsAtTheRegisteredAddressReachSnapshots) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    auto b = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
    CO_ASSERT(b);
    co_await a.snapshot.update();
    const auto registered = a.snapshot.version();
    b->set_status(BackendStatus::Kind::Waiting, addr(5432));
    b->set_status(BackendStatus::waiting(addr(5432)));  // no change
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.version(), registered + 1);
    EXPECT_EQ(a.snapshot.backends(), std::vector{BackendStatus::waiting(addr(5432))});
    b->set_status(BackendStatus::active(addr(5432)));
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.backends(), std::vector{BackendStatus::active(addr(5432))});

    b->set_status(BackendStatus::waiting(addr(40000)));
    b->set_status(BackendStatus::Kind::Active, addr(5432));
    // Moves the count; the snapshot's request follows both on the channel.
    auto probe = co_await a.clients.register_client({addr(9)});
    CO_ASSERT(probe);
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.backends(), std::vector{BackendStatus::active(addr(5432))});
    b = std::unexpected(stats::terminated());  // unregisters
    auto second = co_await a.clients.register_client({addr(10)});
    CO_ASSERT(second);
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.backends().empty());
    a.task.abort();
  }());
}

TEST(Statistics, UpdateAsksOnlyWhenTheCounterMoved) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    stats::Statistics s;
    auto snapshot = s.snapshots();
    auto backends = s.backends();
    EXPECT_TRUE(snapshot.clients().empty());
    EXPECT_TRUE(snapshot.backends().empty());

    // The actor is not running: a request would never be answered, so an
    // update that returns at all sent none.
    const auto taken_at = snapshot.refreshed_at();
    auto r = co_await rt::timeout(5s, snapshot.update());
    EXPECT_TRUE(r);
    EXPECT_EQ(snapshot.refreshed_at(), taken_at);
    EXPECT_EQ(snapshot.version(), 0u);

    auto task = rt::spawn(stats::Statistics::run(std::move(s)));
    auto reg = co_await backends.register_backend(BackendStatus::establishing(addr(5432)));
    CO_ASSERT(reg);
    co_await snapshot.update();
    EXPECT_EQ(snapshot.version(), 1u);
    EXPECT_EQ(snapshot.backends().size(), 1u);

    // Nothing changed since: no second request.
    const auto refreshed = snapshot.refreshed_at();
    co_await snapshot.update();
    EXPECT_EQ(snapshot.refreshed_at(), refreshed);

    // A copy refreshes on its own.
    stats::Snapshot copy = snapshot;
    reg->set_status(BackendStatus::waiting(addr(1)));
    auto probe = co_await backends.register_backend(BackendStatus::establishing(addr(5432)));
    co_await copy.update();
    EXPECT_EQ(copy.version(), 3u);
    EXPECT_EQ(copy.backends().size(), 2u);
    EXPECT_EQ(snapshot.backends().size(), 1u);
    task.abort();
  }());
}

TEST(Statistics, RegistrationOfAGoneRequesterIsUndone) {
  base::testing::LogCapture log(base::log::Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([&log]() -> Task<void> {
    stats::Statistics s;
    auto backends = s.backends();
    auto snapshot = s.snapshots();

    // The requester sends its command and gives up before the actor answers.
    auto requester = rt::spawn(backends.register_backend(BackendStatus::establishing(addr(1))));
    requester.abort();
    auto gone = co_await requester.join();
    EXPECT_FALSE(gone);

    auto task = rt::spawn(stats::Statistics::run(std::move(s)));
    auto next = co_await backends.register_backend(BackendStatus::establishing(addr(2)));
    CO_ASSERT(next);
    EXPECT_EQ(next->id(), 0u);
    const auto lines = stats_lines(log);
    EXPECT_EQ(lines, std::vector<std::string>{"WARN Unable to send backend registration"});

    co_await snapshot.update();
    EXPECT_EQ(snapshot.backends(), std::vector{BackendStatus::establishing(addr(2))});
    EXPECT_EQ(snapshot.version(), 1u);  // the undone registration changed nothing
    task.abort();
  }());
}

TEST(Statistics, ActorGone) {
  base::testing::LogCapture log(base::log::Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([&log]() -> Task<void> {
    auto a = start();
    auto reg = co_await a.backends.register_backend(BackendStatus::establishing(addr(5432)));
    CO_ASSERT(reg);
    co_await a.snapshot.update();

    a.task.abort();
    auto ended = co_await a.task.join();
    EXPECT_FALSE(ended);

    auto refused = co_await a.clients.register_client({addr(1)});
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message, "Statistics backend has terminated");
    {
      // A wrapped connection is refused and closed.
      namespace asio = boost::asio;
      connection::UnixSocket ours(co_await asio::this_coro::executor), peer(co_await asio::this_coro::executor);
      asio::local::connect_pair(ours, peer);
      auto conn = connection::Connection::try_from(std::move(ours));
      CO_ASSERT(conn);
      auto wrapped = co_await a.clients.wrap(std::move(*conn));
      CO_ASSERT(!wrapped);
      EXPECT_EQ(wrapped.error().kind, stats::ErrorKind::Terminated);
      std::uint8_t byte;
      boost::system::error_code ec;
      co_await asio::async_read(peer, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::eof);
    }
    auto refused_backend = co_await a.backends.register_backend(BackendStatus::establishing(addr(1)));
    EXPECT_FALSE(refused_backend);

    reg->set_status(BackendStatus::active(addr(1)));
    // The copies are kept. (Its counter moved with the set_status sent before
    // the abort took effect, or it did not: either way nothing is lost.)
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.backends().size(), 1u);
    const auto lines = stats_lines(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Unable to change status of a backend."), lines.end());
  }());
}

TEST(Statistics, UpdateAfterActorGoneLogsAndKeepsCopies) {
  base::testing::LogCapture log(base::log::Level::Info);
  rt::Runtime runtime(2);
  runtime.block_on([&log]() -> Task<void> {
    auto a = start();
    auto reg = co_await a.clients.register_client({addr(7)});
    CO_ASSERT(reg);
    co_await a.snapshot.update();
    auto reg2 = co_await a.clients.register_client({addr(8)});  // moves the counter
    a.task.abort();
    (void)co_await a.task.join();
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.clients(), std::vector{addr(7)});
    const auto lines = stats_lines(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Statistics update failed: Statistics backend has terminated"),
              lines.end());
  }());
}

TEST(Statistics, RegistrationsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    std::vector<rt::JoinHandle<std::vector<stats::ClientId>>> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.push_back(rt::spawn([](stats::ClientsManager clients, stats::BackendsManager backends,
                                     int t) -> Task<std::vector<stats::ClientId>> {
        std::vector<stats::ClientId> ids;
        std::vector<stats::ClientRegistration> kept;
        for (int i = 0; i < kPerThread; ++i) {
          auto r = co_await clients.register_client({addr(static_cast<std::uint16_t>(t * 1000 + i))});
          if (!r) co_return ids;
          ids.push_back(r->id());
          kept.push_back(std::move(*r));
          // Backend registrations come and go meanwhile.
          auto b = co_await backends.register_backend(BackendStatus::establishing(addr(1)));
          if (b) b->set_status(BackendStatus::waiting(addr(2)));
        }
        co_return ids;
      }(a.clients, a.backends, t)));
    }
    std::set<stats::ClientId> all;
    for (auto& w : workers) {
      auto ids = co_await w.join();
      CO_ASSERT(ids);
      EXPECT_EQ(ids->size(), static_cast<std::size_t>(kPerThread));
      all.insert(ids->begin(), ids->end());
    }
    // Every id handed out once, and no more ids than registrations.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.rbegin(), static_cast<stats::ClientId>(kThreads * kPerThread - 1));
    // The workers dropped everything; a last registration moves the count,
    // and the snapshot's request follows every unregistration on the channel.
    auto probe = co_await a.clients.register_client({addr(1)});
    CO_ASSERT(probe);
    co_await a.snapshot.update();
    EXPECT_EQ(a.snapshot.clients().size(), 1u);
    EXPECT_TRUE(a.snapshot.backends().empty());
    a.task.abort();
  }());
}

// Clients join and leave from many threads while snapshots are taken, so the
// actor folds joins and leaves in every mix: a join and its leave in one
// batch, in two, and many of both beyond the nudge. Ids follow the order of
// registration and are never handed out twice; once all is quiet the
// snapshot shows exactly the clients still registered.
TEST(Statistics, JoinsAndLeavesFromManyThreadsFoldToTheLiveClients) {
  constexpr int kTasks = 8;
  constexpr int kPerTask = 300;
  rt::Runtime runtime(4);
  runtime.block_on([]() -> Task<void> {
    auto a = start();
    struct Outcome {
      std::vector<stats::ClientId> ids;         // in the order registered
      std::vector<stats::ClientRegistration> kept;
      std::vector<SocketAddr> kept_addresses;
    };
    std::atomic<bool> done{false};
    // Snapshots meanwhile: every update is a command before which the actor folds.
    auto watcher = rt::spawn([](stats::Snapshot snapshot, std::atomic<bool>& done) -> Task<int> {
      int updates = 0;
      while (!done.load(std::memory_order_acquire)) {
        co_await snapshot.update();
        ++updates;
        co_await rt::sleep(100us);  // lets the others run, orders nothing
      }
      co_return updates;
    }(a.snapshot, done));
    std::vector<rt::JoinHandle<Outcome>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(rt::spawn([](stats::ClientsManager clients, int t) -> Task<Outcome> {
        Outcome out;
        std::vector<stats::ClientRegistration> passing;
        for (int i = 0; i < kPerTask; ++i) {
          const SocketAddr address = addr(static_cast<std::uint16_t>(t * 1000 + i));
          auto r = co_await clients.register_client({address});
          if (!r) co_return out;
          out.ids.push_back(r->id());
          switch (i % 4) {
            case 0:  // stays to the end
              out.kept.push_back(std::move(*r));
              out.kept_addresses.push_back(address);
              break;
            case 1:  // leaves at once
              break;
            default:  // leaves a little later, after other joins
              passing.push_back(std::move(*r));
              if (passing.size() == 2) {
                passing.clear();
                co_await rt::sleep(100us);  // lets the others run, orders nothing
              }
          }
        }
        co_return out;
      }(a.clients, t)));
    }
    std::set<stats::ClientId> all;
    std::vector<stats::ClientRegistration> kept;
    std::vector<SocketAddr> expected;
    for (auto& task : tasks) {
      auto out = co_await task.join();
      CO_ASSERT(out);
      CO_ASSERT(out->ids.size() == static_cast<std::size_t>(kPerTask));
      EXPECT_EQ(std::adjacent_find(out->ids.begin(), out->ids.end(), std::greater_equal<>{}), out->ids.end())
          << "ids of one task not increasing";
      all.insert(out->ids.begin(), out->ids.end());
      for (auto& r : out->kept) kept.push_back(std::move(r));
      expected.insert(expected.end(), out->kept_addresses.begin(), out->kept_addresses.end());
    }
    done.store(true, std::memory_order_release);
    auto updates = co_await watcher.join();
    CO_ASSERT(updates);
    // Every id once, from 0 with no gap.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks * kPerTask));
    EXPECT_EQ(*all.rbegin(), static_cast<stats::ClientId>(kTasks * kPerTask - 1));

    auto by_port = [](auto& x, auto& y) { return x.tcp()->port < y.tcp()->port; };
    co_await a.snapshot.update();
    auto shown = a.snapshot.clients();
    std::sort(shown.begin(), shown.end(), by_port);
    std::sort(expected.begin(), expected.end(), by_port);
    EXPECT_EQ(shown, expected);

    kept.clear();
    co_await a.snapshot.update();
    EXPECT_TRUE(a.snapshot.clients().empty());
    a.task.abort();
  }());
}

}  // namespace
