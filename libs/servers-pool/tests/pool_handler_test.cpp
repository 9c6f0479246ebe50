// The pool handle and the guard of a taken backend, against channels the
// test holds in place of the pool manager: the release rule, answers that
// nobody receives any more, the bounded take channel, and the three
// outcomes of a take.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/co_assert.hpp"
#include "pool_fixture.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/testing/settle.hpp"
#include "rt/time.hpp"
#include "servers_pool/handler/pool_handler.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using handler::BackendSocketHandler;
using handler::PoolHandler;
using handler::PoolUnavailable;
using pool_fixture::BackendFactory;
using pool_fixture::shared_c_string;
using pool_fixture::tcp;

using rt::testing::eventually;

rt::Task<void> handler_never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

// True when the far end of a backend's socket pair sees the end of the stream.
rt::Task<bool> closed_at_peer(pool_fixture::PeerSocket& peer) {
  std::array<char, 1> byte{};
  auto [ec, n] = co_await boost::asio::async_read(peer, boost::asio::buffer(byte),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec == boost::asio::error::eof;
}

// A handle whose other ends the test holds.
struct Manager {
  rt::mpsc::Receiver<pool::Take> takes;
  rt::watch::Sender<handler::ServerVersion> version;
  rt::mpsc::Receiver<std::int64_t> writable;
  PoolHandler handle;

  static Manager make() {
    auto [take_tx, take_rx] = rt::mpsc::channel<pool::Take>(10);
    auto [version_tx, version_rx] = rt::watch::channel<handler::ServerVersion>(nullptr);
    auto [writable_tx, writable_rx] = rt::mpsc::unbounded<std::int64_t>();
    return Manager{std::move(take_rx), std::move(version_tx), std::move(writable_rx),
                   PoolHandler(std::move(take_tx), std::move(version_rx), std::move(writable_tx))};
  }
};

using TakeResult = std::expected<BackendSocketHandler, handler::TakeError>;

// A client's take, its outcome stored in `out`. (A coroutine's parameters
// live in its frame; a lambda's captures would not outlive the spawn.)
rt::Task<void> take_into(PoolHandler* handle, rt::AbortHandle client, std::optional<TakeResult>* out) {
  auto r = co_await handle->take(StatementKind::master(), shared_c_string("alice"), shared_c_string("sales"),
                                 std::move(client));
  if (out) *out = std::move(r);
}

// The same through `send_take`, as the relay does it: a take the channel
// has no room for waits in the caller's own select; the reply slot goes
// back to the handle once the answer has come.
rt::Task<void> send_take_into(PoolHandler* handle, const char* user, rt::AbortHandle client,
                              std::optional<TakeResult>* out) {
  auto sent = handle->send_take(StatementKind::master(), shared_c_string(user), shared_c_string("sales"),
                                std::move(client));
  if (!sent) {
    *out = std::unexpected(handler::TakeError(sent.error()));
    co_return;
  }
  if (sent->unsent) {
    auto went = co_await rt::select(std::move(*sent->unsent));
    if (!std::get<0>(went)) {
      *out = std::unexpected(handler::TakeError(PoolUnavailable{}));
      co_return;
    }
  }
  auto answer = co_await sent->reply.recv();
  handle->reuse_reply(std::move(sent->reply));
  if (!answer) {
    *out = std::unexpected(handler::TakeError(PoolUnavailable{}));
  } else if (!*answer) {
    *out = std::unexpected(handler::TakeError(std::move(answer->error())));
  } else {
    *out = std::move(**answer);
  }
}

// A handle whose other ends the test holds, backends to answer its takes
// with, and a client to take for. Made inside the runtime.
struct Scene {
  boost::asio::any_io_executor ex;
  BackendFactory factory = BackendFactory::make();
  std::pair<rt::mpsc::UnboundedSender<pool::Put>, rt::mpsc::Receiver<pool::Put>> puts =
      rt::mpsc::unbounded<pool::Put>();
  Manager m = Manager::make();
  rt::JoinHandle<void> client = rt::spawn(handler_never_ends());

  ~Scene() { client.abort(); }

  // Answers `take` with a fresh backend: its id, and whether the answer
  // reached the requester (a guard nobody received gives the backend back).
  std::pair<server::backend::BackendId, bool> answer(pool::Take& take, bool replica_requested = false) {
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    const auto id = pair.backend.id;
    const bool sent =
        take.reply.send(pool::TakeAnswer(BackendSocketHandler(std::move(pair.backend), puts.first, false,
                                                              replica_requested)))
            .has_value();
    return {id, sent};
  }
};

TEST(BackendSocketHandler, ReleaseSendsTheFlagsTheRelayLeft) {
  struct Case {
    std::uint64_t ready_for_query_pending;
    bool request_running;
    bool reset_needed;
    bool keep;
    bool want_reset;
    bool want_cancel;
    bool finish_requests = false;
  };
  const Case cases[] = {
      {0, false, false, false, false, false},
      {2, false, false, false, false, true},  // outstanding answers alone ask for a cancel
      {0, true, false, false, false, true},
      {0, false, true, false, true, false},
      {1, true, true, true, true, true},  // keep plays no part in the release
      // The client said Terminate behind its requests: they finish, and the
      // reset reads past their answers.
      {2, true, false, false, true, false, true},
      {0, false, false, false, false, false, true},
  };
  rt::Runtime runtime(1);
  runtime.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    for (const auto& c : cases) {
      auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
      const auto id = pair.backend.id;
      {
        BackendSocketHandler guard(std::move(pair.backend), put_tx, true, false);
        EXPECT_TRUE(guard.replica());
        EXPECT_FALSE(guard.replica_requested());
        guard.ready_for_query_pending = c.ready_for_query_pending;
        guard.request_running = c.request_running;
        guard.reset_needed = c.reset_needed;
        guard.keep = c.keep;
        guard.finish_requests = c.finish_requests;
      }
      auto put = put_rx.try_recv();
      EXPECT_TRUE(put.has_value());
      if (!put) continue;
      EXPECT_EQ(put->backend.id, id);
      EXPECT_EQ(put->reset, c.want_reset);
      EXPECT_EQ(put->cancel, c.want_cancel);
    }
    // Released once: a moved-from guard gives nothing back.
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    BackendSocketHandler first(std::move(pair.backend), put_tx, false, false);
    BackendSocketHandler second(std::move(first));
    first.release();
    EXPECT_FALSE(put_rx.try_recv().has_value());
    second.release();
    second.release();
    EXPECT_TRUE(put_rx.try_recv().has_value());
    EXPECT_FALSE(put_rx.try_recv().has_value());
  }());
}

TEST(BackendSocketHandler, BackendMarkedDownStillGoesBackToTheManager) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    {
      BackendSocketHandler guard(std::move(pair.backend), put_tx, false, false);
      guard.backend().down();
    }
    auto report = factory.reports.try_recv();
    EXPECT_TRUE(report.has_value() && report->down);
    // The manager, not the guard, takes it out of its instance's books.
    auto put = put_rx.try_recv();
    EXPECT_TRUE(put.has_value() && put->backend.is_down());
  }());
}

TEST(BackendSocketHandler, ClosedGiveBackChannelClosesTheBackend) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    put_rx.close();
    { BackendSocketHandler guard(std::move(pair.backend), put_tx, false, false); }
    EXPECT_TRUE(co_await closed_at_peer(pair.peer));
  }());
}

TEST(BackendSocketHandler, AnswerNobodyReceivesGoesBackThroughTheManager) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto factory = BackendFactory::make();
    auto [put_tx, put_rx] = rt::mpsc::unbounded<pool::Put>();
    auto pair = factory.make_backend(ex, tcp("127.0.0.1:5432"));
    const auto id = pair.backend.id;
    {
      auto [reply_tx, reply_rx] = rt::oneshot::channel<pool::TakeAnswer>();
      EXPECT_TRUE(reply_tx.send(pool::TakeAnswer(BackendSocketHandler(std::move(pair.backend), put_tx, false, false)))
                      .has_value());
      // The requester gives up after the answer was sent.
    }
    auto put = put_rx.try_recv();
    EXPECT_TRUE(put.has_value());
    if (!put) co_return;
    EXPECT_EQ(put->backend.id, id);
    EXPECT_FALSE(put->reset);
    EXPECT_FALSE(put->cancel);
  }());
}

TEST(PoolHandler, TakeOutcomes) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Scene scene{ex};
    auto& m = scene.m;
    auto& client = scene.client;

    std::vector<std::optional<TakeResult>> results(3);
    for (auto& result : results) rt::spawn(take_into(&m.handle, client.abort_handle(), &result));
    CO_ASSERT(co_await eventually([&] { return m.takes.len() == 3u; }));

    // A backend, the unknown pair, and a take dropped without an answer.
    auto first = m.takes.try_recv();
    (void)scene.answer(*first, true);
    auto second = m.takes.try_recv();
    EXPECT_EQ(second->kind, StatementKind::master());
    EXPECT_EQ(second->username->view(), "alice");
    EXPECT_EQ(second->database->view(), "sales");
    (void)second->reply.send(std::unexpected(pool::NoBackendForUserDb{second->username, second->database}));
    (void)m.takes.try_recv();
    CO_ASSERT(co_await eventually([&] { return results[0] && results[1] && results[2]; }));

    EXPECT_TRUE(results[0] && results[0]->has_value() && (*results[0])->replica_requested());
    EXPECT_TRUE(results[1] && !results[1]->has_value() &&
                std::holds_alternative<pool::NoBackendForUserDb>(results[1]->error()));
    if (results[1] && !results[1]->has_value()) {
      EXPECT_EQ(std::get<pool::NoBackendForUserDb>(results[1]->error()).to_string(),
                R"(No backend with such user name "alice" and database "sales")");
    }
    EXPECT_TRUE(results[2] && !results[2]->has_value() && std::holds_alternative<PoolUnavailable>(results[2]->error()));

    // A closed take channel: unavailable at once.
    m.takes = rt::mpsc::Receiver<pool::Take>{};
    auto late = co_await m.handle.take(StatementKind::readonly(), shared_c_string("alice"), shared_c_string("sales"),
                                       client.abort_handle());
    EXPECT_TRUE(!late.has_value() && std::holds_alternative<PoolUnavailable>(late.error()));
    client.abort();
  }());
}

TEST(PoolHandler, TakeChannelHoldsTenAndTheEleventhWaitsForRoom) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto m = Manager::make();
    auto client = rt::spawn(handler_never_ends());
    rt::JoinSet<void> takers;
    for (int i = 0; i < 11; ++i) takers.spawn(take_into(&m.handle, client.abort_handle(), nullptr));
    CO_ASSERT(co_await eventually([&] { return m.takes.len() == 10u; }));

    // One more, bounded by its caller: it expires while waiting for room and
    // leaves nothing behind.
    auto bounded = co_await rt::timeout(30ms, m.handle.take(StatementKind::master(), shared_c_string("alice"),
                                                            shared_c_string("sales"), client.abort_handle()));
    EXPECT_FALSE(bounded.has_value());
    EXPECT_EQ(m.takes.len(), 10u);

    // The manager reads one: the eleventh gets in.
    auto first = m.takes.try_recv();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(co_await eventually([&] { return m.takes.len() == 10u; }));
    takers.abort_all();
    client.abort();
  }());
}

// A take sent while the channel is full waits in its caller's select,
// behind the takes that waited for room before it, and is answered on its
// reply slot, which the next take reuses; one given up before it went
// leaves nothing in the channel.
TEST(PoolHandler, ATakeSentOnAFullChannelWaitsItsTurnInTheCallersSelect) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Scene scene{ex};
    auto& m = scene.m;
    rt::JoinSet<void> takers;
    for (int i = 0; i < 11; ++i) takers.spawn(take_into(&m.handle, scene.client.abort_handle(), nullptr));
    CO_ASSERT(co_await eventually([&] { return m.takes.len() == 10u; }));

    auto given_up = m.handle.send_take(StatementKind::master(), shared_c_string("bob"), shared_c_string("sales"),
                                       scene.client.abort_handle());
    CO_ASSERT(given_up.has_value() && given_up->unsent.has_value());
    auto ev = co_await rt::select(std::move(*given_up->unsent), rt::until(rt::Clock::now() + 20ms));
    EXPECT_EQ(ev.index(), 1u);
    given_up->unsent.reset();
    EXPECT_EQ(m.takes.len(), 10u);

    std::optional<TakeResult> result;
    rt::spawn(send_take_into(&m.handle, "carol", scene.client.abort_handle(), &result));
    co_await rt::testing::settle();
    for (int i = 0; i < 11; ++i) {
      auto take = co_await rt::timeout(10s, m.takes.recv());
      CO_ASSERT(take.has_value() && take->has_value());
      EXPECT_EQ((*take)->username->view(), "alice");
    }
    for (int round = 0; round < 2; ++round) {
      auto take = co_await rt::timeout(10s, m.takes.recv());
      CO_ASSERT(take.has_value() && take->has_value());
      EXPECT_EQ((*take)->username->view(), "carol");
      const auto [id, sent] = scene.answer(**take);
      CO_ASSERT(sent);
      CO_ASSERT(co_await eventually([&] { return result.has_value(); }));
      CO_ASSERT(result->has_value());
      EXPECT_EQ((*result)->backend().id, id);
      result.reset();
      // The channel has room now: sent at once, on the slot the last one used.
      if (round == 0) rt::spawn(send_take_into(&m.handle, "carol", scene.client.abort_handle(), &result));
    }
    takers.abort_all();
  }());
}

// One handle's takes one after another (the handle reuses its reply slot
// between them), one abandoned while it waits for its answer: the answer
// that comes too late goes back to the manager, and the next take gets its
// own answer, not the late one.
TEST(PoolHandler, TakesInTurnAndOneAbandonedWhileItWaitsForItsAnswer) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Scene scene{ex};
    auto& m = scene.m;
    auto& puts = scene.puts.second;

    for (int round = 0; round < 3; ++round) {
      std::optional<TakeResult> result;
      rt::spawn(take_into(&m.handle, scene.client.abort_handle(), &result));
      CO_ASSERT(co_await eventually([&] { return m.takes.len() == 1u; }));
      auto take = m.takes.try_recv();
      const auto [id, sent] = scene.answer(*take);
      CO_ASSERT(sent);
      CO_ASSERT(co_await eventually([&] { return result.has_value(); }));
      CO_ASSERT(result->has_value());
      EXPECT_EQ((*result)->backend().id, id);
      result.reset();  // given back
      auto put = puts.try_recv();
      CO_ASSERT(put.has_value());
      EXPECT_EQ(put->backend.id, id);
    }

    // Queued, then abandoned by its caller before the manager answers.
    auto abandoned = co_await rt::timeout(30ms, m.handle.take(StatementKind::master(), shared_c_string("alice"),
                                                              shared_c_string("sales"), scene.client.abort_handle()));
    EXPECT_FALSE(abandoned.has_value());
    auto late = m.takes.try_recv();
    CO_ASSERT(late.has_value());
    // Nobody receives it: the guard comes back to the sender and gives the
    // backend back when it goes.
    const auto [late_id, late_sent] = scene.answer(*late);
    EXPECT_FALSE(late_sent);
    auto put = puts.try_recv();
    CO_ASSERT(put.has_value());
    EXPECT_EQ(put->backend.id, late_id);

    std::optional<TakeResult> next;
    rt::spawn(take_into(&m.handle, scene.client.abort_handle(), &next));
    CO_ASSERT(co_await eventually([&] { return m.takes.len() == 1u; }));
    auto take = m.takes.try_recv();
    (void)take->reply.send(std::unexpected(pool::NoBackendForUserDb{take->username, take->database}));
    CO_ASSERT(co_await eventually([&] { return next.has_value(); }));
    EXPECT_TRUE(!next->has_value() && std::holds_alternative<pool::NoBackendForUserDb>(next->error()));
  }());
}

TEST(PoolHandler, PublishedValuesAndWritableReports) {
  rt::Runtime runtime(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto m = Manager::make();
    EXPECT_EQ(m.handle.server_version(), nullptr);
    EXPECT_FALSE(m.handle.has_connections());
    PoolHandler copy = m.handle;
    copy.has_connections_atomic()->store(true);
    EXPECT_TRUE(m.handle.has_connections());

    m.version.send_replace(shared_c_string("15.4"));
    auto version = copy.server_version();
    EXPECT_TRUE(version && version->view() == "15.4");

    copy.report_writable_statement(-7);
    auto reported = m.writable.try_recv();
    EXPECT_TRUE(reported.has_value() && *reported == -7);
    m.writable = rt::mpsc::Receiver<std::int64_t>{};
    copy.report_writable_statement(8);  // lost without a word
    co_return;
  }());
}

}  // namespace
}  // namespace servers_pool
