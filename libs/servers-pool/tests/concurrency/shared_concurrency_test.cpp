// The shared state of an instance under load: takes and give-backs from
// several threads while the heart-beat task checks idle backends, as the
// pool manager and the heart-beat do at once. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../pool_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pool_fixture::BackendFactory;
using server::shared::Shared;

// The length is big-endian and counts its own four bytes but not the kind byte: message('Z', "I")
// has a body of 1, so the length is 5 and the result is 'Z', 0, 0, 0, 5, 'I'.
std::string message(char kind, std::string body) {
  const auto len = static_cast<std::uint32_t>(body.size() + 4);
  std::string out(1, kind);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(len >> shift);
  return out + body;
}

// Answers every "SELECT true" with a row holding "t" until the connection
// closes.
rt::Task<void> answer_checks(pool_fixture::PeerSocket peer) {
  // The explicit sizes keep the zero bytes, at which a plain literal would be cut. The row's 7
  // bytes are a column count of 1 (two bytes), a value length of 1 (four bytes) and the 't'.
  const std::string answer = message('D', std::string("\0\x01\0\0\0\x01t", 7)) +
                             message('C', std::string("SELECT 1\0", 9)) + message('Z', "I");
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    // One kind byte, four length bytes, the 11 characters of the query and its closing zero make
    // 17. The read completes only with all of them or with an error, so a closed connection ends
    // the loop.
    std::array<char, 17> query{};
    auto [ec, n] = co_await asio::async_read(peer, asio::buffer(query), tuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(peer, asio::buffer(answer), tuple);
    if (wec) co_return;
  }
}

// Lends the takes the abort handle of a task that is still running throughout the test; the tests
// abort it at their end.
rt::Task<void> never_ends() { co_await rt::sleep(std::chrono::hours(1)); }

TEST(SharedConcurrency, TakesAndGiveBacksWhileTheHeartBeatChecks) {
  constexpr std::size_t kBackends = 8;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  rt::Runtime runtime(2);
  auto factory = BackendFactory::make();
  std::shared_ptr<Shared> state;
  rt::JoinHandle<void> client;
  // References come in as parameters because a coroutine keeps those in its frame, while lambda
  // captures stay in the closure object.
  runtime.block_on([](BackendFactory& factory, std::shared_ptr<Shared>& state,
                      rt::JoinHandle<void>& client) -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The short interval makes checks collide with the takes as often as possible.
    state = Shared::create(kBackends, 1ms);
    for (std::size_t i = 0; i < kBackends; ++i) {
      auto pair = factory.make_backend(ex, pool_fixture::tcp("127.0.0.1:5432"));
      state->return_back(std::move(pair.backend));
      // The task is detached and outlives `pair`, so it has to own the peer socket.
      rt::spawn(answer_checks(std::move(pair.peer)));
    }
    client = rt::spawn(never_ends());
  }(factory, state, client));

  std::atomic<std::size_t> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto taken = state->give_away(client.abort_handle());
        (void)state->connections_count();
        // Nothing was idle at that moment. The round is skipped, not repeated, so `served` may
        // stay below 4 * 2000 and is only expected to be above zero.
        if (!taken) continue;
        served.fetch_add(1, std::memory_order_relaxed);
        (void)state->remove_from_given_away(taken->backend.id);
        // The removal by id has to come first: once queued, the backend may be taken by another
        // thread, and a late removal could strike out that thread's entry.
        state->return_back(std::move(taken->backend));
      }
    });
  }
  // Joining also makes the relaxed additions visible to this thread.
  for (auto& t : threads) t.join();

  // Every backend is somewhere: idle, or out for a check that will end.
  EXPECT_GT(served.load(), 0u);
  EXPECT_EQ(state->connections_count(), kBackends);
  EXPECT_EQ(state->given_away_count(), 0u);
  state->terminate();
  client.abort();
}

// Clients' own takes and give-backs move a backend between the queue and
// the books in one step each: a count read meanwhile always finds every
// backend, once.
TEST(SharedConcurrency, ClientTakesAndGiveBacksKeepTheCountWhole) {
  constexpr std::size_t kBackends = 6;
  constexpr int kThreads = 6;
  constexpr int kRounds = 5000;
  rt::Runtime runtime(1);
  auto factory = BackendFactory::make();
  std::shared_ptr<Shared> state;
  rt::JoinHandle<void> client;
  // No one reads from these sockets, but destroying one would close the connection under its
  // backend.
  std::vector<pool_fixture::PeerSocket> peers;
  runtime.block_on([](BackendFactory& factory, std::shared_ptr<Shared>& state, rt::JoinHandle<void>& client,
                      std::vector<pool_fixture::PeerSocket>& peers) -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    state = Shared::create_without_heart_beat(kBackends);
    for (std::size_t i = 0; i < kBackends; ++i) {
      auto pair = factory.make_backend(ex, pool_fixture::tcp("127.0.0.1:5432"));
      state->return_back(std::move(pair.backend));
      peers.push_back(std::move(pair.peer));
    }
    client = rt::spawn(never_ends());
  }(factory, state, client, peers));

  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> miscounted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs; the rest outlives
    // the joins and is shared by reference.
    threads.emplace_back([&, t] {
      std::optional<server::backend::Backend> held;
      for (int i = 0; i < kRounds; ++i) {
        // Thread 0 only counts while the other five move backends. A backend missing between two
        // places, or seen in both, would give 5 or 7 instead of 6.
        if (t == 0) {
          if (state->settled_count() != kBackends) miscounted.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (!state->give_away_into(client.abort_handle(), held)) continue;
        served.fetch_add(1, std::memory_order_relaxed);
        held->set_waiting();
        // Read before the call: arguments have no fixed order, so the backend could already be
        // moved from when the field is read.
        const auto taken_in = held->taken_in;
        (void)state->return_from_client(std::move(*held), taken_in);
        // A moved-from optional still holds a value, so it is emptied before the next take fills
        // it.
        held.reset();
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_GT(served.load(), 0u);
  EXPECT_EQ(miscounted.load(), 0u);
  // No heart-beat runs here, so no backend can be out for a check and the idle count must be
  // exact.
  EXPECT_EQ(state->idle_count(), kBackends);
  EXPECT_EQ(state->given_away_count(), 0u);
  EXPECT_EQ(state->travelling(), 0u);
  client.abort();
}

}  // namespace
}  // namespace servers_pool
