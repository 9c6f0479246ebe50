// The shared state of an instance: its counts, sweeps and maps, and the
// backends it holds (deadlines, display, up/down marks).
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/log_capture.hpp"
#include "pool_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/notify.hpp"
#include "servers_pool/futures_util/abort.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using pool_fixture::BackendFactory;
using pool_fixture::tcp;
using server::shared::Shared;

// Completes when the peer's side of the connection was closed.
rt::Task<bool> shared_peer_sees_close(pool_fixture::PeerSocket& peer) {
  // The buffer holds one byte, so the read ends only when the peer gets data or the connection
  // ends. With as_tuple the error comes back as a value instead of being thrown.
  std::array<std::uint8_t, 1> byte{};
  auto [ec, n] = co_await boost::asio::async_read(peer, boost::asio::buffer(byte),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  // A clean close gives eof with n == 0. A byte that arrives gives n == 1 and no error, and a
  // reset gives another error, so both yield false.
  co_return ec == boost::asio::error::eof && n == 0;
}

// Stands in for a client or a connection attempt: within a test's run it ends only by being
// aborted, so a finished task proves the abort.
rt::Task<void> shared_never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

TEST(Shared, CountsSweepsAndMaps) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    const auto address = tcp("127.0.0.1:5432");
    auto state = Shared::create_without_heart_beat(4);
    EXPECT_EQ(state->connections_count(), 0u);
    EXPECT_EQ(state->active_connections(), 0u);

    auto a = factory.make_backend(ex, address);
    auto b = factory.make_backend(ex, address);
    auto c = factory.make_backend(ex, address);
    // The id is copied first because the backend itself is moved into the state on the next line.
    const auto a_id = a.backend.id;
    state->return_back(std::move(a.backend));
    state->return_back(std::move(b.backend));
    state->return_back(std::move(c.backend));

    // One of the three goes to a client: the one idle longest.
    auto client = rt::spawn(shared_never_ends());
    auto taken = state->give_away(client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    // The ASSERT macros use a plain return, which a coroutine does not allow. Hence the EXPECT
    // above, followed by a co_return before the empty result could be dereferenced.
    if (!taken) co_return;
    EXPECT_EQ(taken->backend.id, a_id);
    EXPECT_EQ(taken->given_away, 1u);

    // The two halves part ways: the state keeps the handle under the attempt's id, and the
    // receiver goes into the abortable wrapper. That is how a sweep of the state can stop a task
    // it never sees.
    auto [handle, receiver] = futures_util::abort::AbortHandle::create();
    const auto attempt_id = server::backend::BackendId::next();
    state->insert_abort(attempt_id, std::move(handle));
    auto attempt = rt::spawn(futures_util::abort::abortable(std::move(receiver), shared_never_ends()));

    EXPECT_EQ(state->connections_count(), 4u);   // 2 idle, 1 attempt, 1 given away
    EXPECT_EQ(state->active_connections(), 2u);  // idle ones do not count

    // disable: idle closed, the attempt aborted, the client keeps its backend.
    state->disable();
    // b and c were the idle ones. The backend of a lives on in taken, so its peer is not expected
    // to see a close.
    EXPECT_TRUE(co_await shared_peer_sees_close(b.peer));
    EXPECT_TRUE(co_await shared_peer_sees_close(c.peer));
    auto aborted = co_await attempt.join();
    // There are two layers of result. The outer one has a value because the task ran to its end;
    // the inner one is empty because the wrapped sleep was cut short.
    EXPECT_TRUE(aborted.has_value() && !aborted->has_value());
    // Of the earlier 2 active, the attempt is gone and the given-away backend remains, so both
    // counts are now 1.
    EXPECT_EQ(state->active_connections(), 1u);
    EXPECT_EQ(state->connections_count(), 1u);
    EXPECT_FALSE(client.is_finished());

    // The attempt's entry is gone: its task learns it was aborted.
    EXPECT_TRUE(state->remove_abort(attempt_id));
    // The result is the number still given away. An id without an entry changes nothing, so it
    // stays 1; removing a_id then brings it to 0.
    EXPECT_EQ(state->remove_from_given_away(server::backend::BackendId(999999)), 1u);
    EXPECT_EQ(state->remove_from_given_away(a_id), 0u);
    client.abort();
  }());
}

TEST(Shared, CloseAllLogsEveryEntryAndAbortsClients) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  // The log capture comes in as a parameter, so the reference is kept in the coroutine's own frame
  // and does not depend on the lambda object, as a capture would.
  runtime.block_on([](base::testing::LogCapture& logs) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    const auto address = tcp("127.0.0.1:5432");
    auto state = Shared::create_without_heart_beat(4);

    // Returned first, so this is the backend idle longest and the one give_away hands out. The
    // second stays idle, which leaves close_all one idle backend, one attempt and one client to
    // deal with.
    auto held = factory.make_backend(ex, address);
    state->return_back(std::move(held.backend));
    auto idle = factory.make_backend(ex, address);
    const auto idle_id = idle.backend.id;
    state->return_back(std::move(idle.backend));
    auto client = rt::spawn(shared_never_ends());
    auto taken = state->give_away(client.abort_handle());
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;

    auto [handle, receiver] = futures_util::abort::AbortHandle::create();
    const auto attempt_id = server::backend::BackendId::next();
    state->insert_abort(attempt_id, std::move(handle));
    EXPECT_FALSE(state->remove_abort(attempt_id));  // found and removed: not aborted
    // The first handle was moved into the state and removed there, so entering the same id again
    // takes a new pair. No task waits on either receiver; only the entry and its log line matter
    // here.
    auto [handle2, receiver2] = futures_util::abort::AbortHandle::create();
    state->insert_abort(attempt_id, std::move(handle2));

    state->close_all();
    const auto debug = logs.messages(base::log::Level::Debug, "servers_pool::server::shared");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Dropping " + idle_id.to_string()), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Aborting connection attempt (" + attempt_id.to_string() + ")"),
              debug.end());
    const auto info = logs.messages(base::log::Level::Info, "servers_pool::server::shared");
    // The whole list is compared, so a second info message would fail the test. The debug messages
    // are only searched, and others may stand beside them.
    EXPECT_EQ(info, std::vector<std::string>{"Aborting running backend (" + taken->backend.id.to_string() + ")"});
    auto joined = co_await client.join();
    EXPECT_FALSE(joined.has_value());  // the holder was aborted
    // True means no entry was found: close_all has already taken it out.
    EXPECT_TRUE(state->remove_abort(attempt_id));
    EXPECT_EQ(state->connections_count(), 0u);
    (void)receiver;
    (void)receiver2;
  }(logs));
}

// A client's own take and give-back: the backend idle longest goes out and
// comes back at the back of the queue, the books move with it in one step,
// and one given back after a sweep is closed, its place announced.
TEST(Shared, ClientsTakeAndGiveBackThemselves) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    const auto address = tcp("127.0.0.1:5432");
    auto slot_freed = std::make_shared<rt::Notify>();
    auto state = Shared::create_without_heart_beat(4, slot_freed);
    auto a = factory.make_backend(ex, address);
    auto b = factory.make_backend(ex, address);
    const auto a_id = a.backend.id;
    const auto b_id = b.backend.id;
    state->return_back(std::move(a.backend));
    state->return_back(std::move(b.backend));
    auto client = rt::spawn(shared_never_ends());

    std::optional<server::backend::Backend> held;
    // The backend is placed in held, and the returned number counts those given away, this one
    // included.
    EXPECT_EQ(state->give_away_into(client.abort_handle(), held), std::optional<std::size_t>(1));
    EXPECT_TRUE(held && held->id == a_id);
    if (!held) co_return;
    // The backend carries the generation it was taken in. Handing that value back on return lets
    // the state tell whether a sweep came in between.
    EXPECT_EQ(held->taken_in, state->generation());
    // One backend is idle and one is with the client, which makes 2.
    EXPECT_EQ(state->settled_count(), 2u);
    EXPECT_EQ(state->return_from_client(std::move(*held), held->taken_in), 0u);
    // Moving the backend out leaves the optional engaged, so it must be reset to count as empty
    // again.
    held.reset();
    EXPECT_EQ(state->given_away_count(), 0u);
    EXPECT_EQ(state->idle_count(), 2u);
    EXPECT_EQ(state->travelling(), 0u);

    // a went to the back: b is idle longest now.
    EXPECT_EQ(state->give_away_into(client.abort_handle(), held), std::optional<std::size_t>(1));
    EXPECT_TRUE(held && held->id == b_id);
    if (!held) co_return;
    state->disable();  // sweeps a; b stays with its client
    EXPECT_TRUE(co_await shared_peer_sees_close(a.peer));
    // This generation dates from before disable, so the return below ends in a close instead of a
    // place in the queue.
    const auto taken_in = held->taken_in;
    // The result is 0 here as it was for the first return, since it only counts what is still
    // given away. The close shows at the peer.
    EXPECT_EQ(state->return_from_client(std::move(*held), taken_in), 0u);
    held.reset();
    EXPECT_TRUE(co_await shared_peer_sees_close(b.peer));
    EXPECT_EQ(state->connections_count(), 0u);
    EXPECT_EQ(state->travelling(), 0u);
    // The timeout turns a missing announcement into a failed check instead of a test that hangs.
    auto announced = co_await rt::timeout(10s, slot_freed->notified());
    EXPECT_TRUE(announced.has_value());

    // Nothing idle: nothing taken, no entry made.
    EXPECT_FALSE(state->give_away_into(client.abort_handle(), held).has_value());
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(state->given_away_count(), 0u);
    client.abort();
  }());
  EXPECT_TRUE(logs.contains("Dropping Backend #"));
}

TEST(Backend, ExpiryAtDeadlineOrIdleExpiration) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    auto& b = pair.backend;
    // Taken once and used for both the offsets and the check, so the 0s cases compare exactly
    // equal times.
    const auto now = std::chrono::steady_clock::now();
    struct Case {
      std::chrono::steady_clock::duration deadline, expiration;
      bool expired;
    };
    // Either limit alone is enough, and a limit equal to now already counts as reached. Only the
    // last case, with 1h and 1s both still ahead, is not expired.
    for (const Case& c : {Case{1h, -1s, true}, Case{-1s, 1h, true}, Case{0s, 1h, true}, Case{1h, 0s, true},
                          Case{1h, 1s, false}}) {
      b.deadline = now + c.deadline;
      b.expiration = now + c.expiration;
      EXPECT_EQ(b.expired(now), c.expired);
    }
  }());
}

TEST(Backend, DisplayForms) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto full = factory.make_backend(ex, tcp("10.0.0.5:5432"));
    EXPECT_EQ(full.backend.display().to_string(),
              "backend at 10.0.0.5:5432 (pid 4711, user \"alice\", db \"sales\", server version 15.4)");
    // No pid and a null version: both have their own wording in the text.
    auto bare = factory.make_backend(ex, tcp("db1:5432"), server::server_id::ServerId(0), std::nullopt,
                                     std::chrono::hours(1), nullptr);
    EXPECT_EQ(bare.backend.display().to_string(),
              "backend at db1:5432 (unknown pid, user \"alice\", db \"sales\", server version unknown)");
    // The length 2 takes in the literal's closing nul, which from_bytes_with_nul needs. The byte
    // 0xff is never valid in UTF-8, and such a version is displayed as unknown, just like an
    // absent one.
    auto odd = factory.make_backend(
        ex, tcp("db1:5432"), server::server_id::ServerId(0), 1, std::chrono::hours(1),
        std::make_shared<const c_strings::CString>(*c_strings::CString::from_bytes_with_nul(std::string_view("\xff", 2))));
    EXPECT_NE(odd.backend.display().to_string().find("server version unknown"), std::string::npos);
    EXPECT_EQ(server::backend::BackendId(12).to_string(), "Backend #12");
    EXPECT_EQ(pid_fmt::PidFmt{4711}.debug(), "pid Some(4711)");
    EXPECT_EQ(pid_fmt::PidFmt{}.debug(), "pid None");
  }());
}

TEST(Backend, DownIsMarkedEvenWhenTheReportIsLost) {
  rt::Runtime runtime(1);
  base::testing::LogCapture logs;
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    pair.backend.down();
    EXPECT_TRUE(pair.backend.is_down());
    // The report is already queued when down() returns, so it can be fetched without waiting.
    auto report = factory.reports.try_recv();
    EXPECT_TRUE(report.has_value() && report->down);
    pair.backend.up();
    EXPECT_FALSE(pair.backend.is_down());
    report = factory.reports.try_recv();
    EXPECT_TRUE(report.has_value() && !report->down);

    // Assigning an empty value drops the receiving end, so the next report cannot be delivered.
    // The mark must be set regardless, and the failure shows only in the log.
    factory.reports = {};  // the pool manager is gone
    pair.backend.down();
    EXPECT_TRUE(pair.backend.is_down());
  }());
  EXPECT_TRUE(logs.contains("Can't update server state"));
}

TEST(ServerId, ConsecutiveNumbers) {
  // Two separate statements fix the order of the draws. The difference of exactly 1 holds as long
  // as nothing else draws an id in between.
  const auto a = server::server_id::ServerId::next();
  const auto b = server::server_id::ServerId::next();
  EXPECT_EQ(b.value(), a.value() + 1);
  EXPECT_EQ(fmt::format("{}", server::server_id::ServerId(7)), "7");
}

}  // namespace
}  // namespace servers_pool
