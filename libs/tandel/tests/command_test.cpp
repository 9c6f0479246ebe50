/*
 * Checks what a command's one-shot channels receive in two situations. While a change of leader is
 * pending, fail_if_write either answers the command's senders with an error and returns nothing,
 * or hands the command back unanswered. Once the queue's receiver is gone, a ClusterCtl update
 * returns an error at once, and stop() stays silent.
 */
#include <gtest/gtest.h>

#include "tandel/cluster/command.hpp"

using namespace tandel;
using cluster::commands::Command;
using cluster::commands::LogId;

namespace {
template <class T>
auto reply_pair() {
  // The receiver gets a T or the cluster's error through one channel, so a refusal arrives the
  // same way as a result.
  return rt::oneshot::channel<std::expected<T, cluster::internal::Error>>();
}
}  // namespace

TEST(Command, WritesAreRefusedWhileAChangeOfLeaderIsPending) {
  {
    auto [reply, reply_rx] = reply_pair<LogId>();
    auto [applied, applied_rx] = rt::oneshot::channel<cluster::commands::AppliedResult>();
    auto passed = Command::fail_if_write(Command::VarelReady{3, 5432, 8080, std::move(reply), std::move(applied)});
    EXPECT_FALSE(passed.has_value());
    auto r = reply_rx.try_recv();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message, "log is not commited");
    auto a = applied_rx.try_recv();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->has_value());
  }
  {
    auto [reply, reply_rx] = reply_pair<LogId>();
    auto [applied, applied_rx] = rt::oneshot::channel<cluster::commands::AppliedResult>();
    auto passed = Command::fail_if_write(Command::VarelDown{3, std::move(reply), std::move(applied)});
    // The refusal depends on the kind of command: a node going down still gets through.
    ASSERT_TRUE(passed.has_value());
    EXPECT_TRUE(std::holds_alternative<Command::VarelDown>(passed->value));
    EXPECT_FALSE(reply_rx.try_recv().has_value());  // nothing answered yet
  }
  EXPECT_TRUE(Command::fail_if_write(Command::Stop{}).has_value());
  EXPECT_TRUE(Command::fail_if_write(Command::UpdateVarelProbe{{3}}).has_value());
}

TEST(ClusterCtl, AfterTheNodeEnded) {
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  cluster::controller::ClusterCtl ctl(tx);
  ASSERT_TRUE(ctl.update_varel_prob({4}).has_value());
  rx.close();
  {
    auto drop = std::move(rx);
  }
  auto r = ctl.update_varel_prob({4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "node is stopped");
  ctl.stop();  // nothing happens, nothing reported
}
