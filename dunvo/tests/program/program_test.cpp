// Pieces of the program's start-up: the connection context text, the words
// for a task that ended abnormally, and signals that stay caught.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "dunvo/run.hpp"
#include "dunvo/signals.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using servers_pool::config::connection::ServerConnectionCfg;

TEST(ConnectionContext, NumberUserAndDatabase) {
  ServerConnectionCfg with_db;
  with_db.username = "app";
  with_db.database = "app";
  with_db.backends = {3, 1, 2};
  auto cause = with_db.verify();
  ASSERT_FALSE(cause.has_value());
  auto e = dunvo::connection_invalid(2, with_db, cause.error());
  EXPECT_EQ(base::report_form(e),
            "Error: Connection #2 configuration (user \"app\", db Some(\"app\")) is invalid\n\nCaused by:\n"
            "    The initial amount of connection (3) is greater than the maximum (2)\n");

  ServerConnectionCfg without_db;
  without_db.username = "we\"ird";
  without_db.backends = {1, 3, 2};
  auto cause2 = without_db.verify();
  ASSERT_FALSE(cause2.has_value());
  EXPECT_EQ(dunvo::connection_invalid(1, without_db, cause2.error()).message,
            "Connection #1 configuration (user \"we\\\"ird\", db None) is invalid");
}

TEST(TaskEnd, Words) {
  EXPECT_EQ(dunvo::abnormal_end(rt::join_cancelled()).message, "Task cancelled");
  EXPECT_EQ(dunvo::abnormal_end(rt::join_panicked("boom")).message, "Task panicked: boom");
  EXPECT_EQ(dunvo::abnormal_end(rt::join_panicked(nullptr)).message, "Task panicked with a message unknown");
  EXPECT_EQ(dunvo::describe_join_error(7, rt::join_cancelled()), "task 7 was cancelled");
  EXPECT_EQ(dunvo::describe_join_error(7, rt::join_panicked("boom")), "task 7 panicked with message \"boom\"");
  EXPECT_EQ(dunvo::describe_join_error(7, rt::join_panicked(nullptr)), "task 7 panicked");
}

TEST(TaskEnd, EscapingExceptionsThroughTheRuntime) {
  rt::Runtime runtime(1);
  auto outcome = runtime.block_on([]() -> rt::Task<std::expected<void, rt::JoinError>> {
    auto h = rt::spawn([]() -> rt::Task<void> {
      throw std::runtime_error("broken invariant");
      co_return;
    }());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(dunvo::abnormal_end(outcome.error()).message, "Task panicked: broken invariant");
  runtime.shutdown_timeout(std::chrono::seconds(5));
}

// Two SIGINTs to this process: the first is one notification, the second
// (after the waiter is gone) is caught as well and the process goes on.
TEST(CaughtSignals, StayCaughtAfterTheWaiterLeaves) {
  auto caught = dunvo::signals::Caught::install(SIGINT);
  ASSERT_TRUE(caught.has_value()) << caught.error().message;
  rt::Runtime runtime(1);
  ::raise(SIGINT);
  ::raise(SIGINT);
  runtime.block_on([](std::shared_ptr<dunvo::signals::Caught> c) -> rt::Task<void> {
    // Both arrivals count as one.
    co_await c->wait();
    auto again = co_await rt::timeout(std::chrono::milliseconds(50), c->wait());
    EXPECT_FALSE(again.has_value());
  }(*caught));
  ::raise(SIGINT);  // nobody waits: still caught, the process survives
  runtime.block_on([](std::shared_ptr<dunvo::signals::Caught> c) -> rt::Task<void> {
    co_await c->wait();
  }(*caught));
  runtime.shutdown_timeout(std::chrono::seconds(5));
}

}  // namespace
