// The pool manager builds its in-house back end again (after the old one
// terminated, or for a reload) while the cluster does not answer: discovery
// waits without a limit, and a shutdown must still stop the pool. Inside the
// test's private network namespace, where nobody answers the hellos.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <variant>
#include <vector>

#include "../pool_fixture.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/cluster/scripted.hpp"
#include "servers_pool/pool/pool_manager.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::testing::LogCapture;

cluster::pendrel::PendrelConfig silent_cluster() {
  cluster::pendrel::PendrelConfig c;
  c.node.ip = *tandel::IpAddr::parse("10.0.0.7");
  c.node.udp.socket.group = connection::addr::IpSocketAddr::v4({239, 6, 6, 6}, 9999);
  c.node.udp.socket.interface = "lo";
  c.node.hello_retry_interval = 100ms;
  return c;
}

config::ServerConfig server_config() {
  config::connection::ServerConnectionCfg connection;
  connection.username = "alice";
  connection.database = "sales";
  connection.backends = {0, 0, 1};
  auto global = pool_fixture::default_global();
  global.cluster = cluster::config::ClusterConfig(silent_cluster());
  global.heart_beat_interval = std::chrono::hours(1);
  return config::ServerConfig{{connection}, std::move(global)};
}

TEST(PendrelRebuild, ShutdownEndsTheWaitForASilentCluster) {
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "a reload's new back end" : "a terminated back end built again");
    LogCapture log(Level::Info);
    rt::Runtime runtime(2);
    runtime.block_on([](bool reload, LogCapture& log) -> rt::Task<void> {
      // The pool starts on a scripted back end that names a primary at once.
      auto [control, scripted] = cluster::scripted::ScriptedControl::create(pool_fixture::tcp("127.0.0.1:1"));
      auto [shutdown_tx, shutdown_rx] = rt::watch::channel<std::monostate>(std::monostate{});
      auto [update_tx, update_rx] = rt::mpsc::channel<pool::ConfigUpdate>(1);
      auto [stats_tx, stats_rx] = rt::mpsc::unbounded<stats::Command>();
      auto started = co_await rt::timeout(
          30s, pool::manage_pool_on(cluster::Cluster(std::move(scripted)), server_config(), back_off::BackOffConfig{},
                                    std::move(shutdown_rx), std::move(update_rx), stats::BackendsManager(stats_tx),
                                    false));
      CO_ASSERT(started.has_value() && started->has_value());
      auto [handle, manager] = std::move(**started);

      if (reload) {
        config::tls::TlsClientConfig tls;
        tls.no_tls = true;
        // Named first: g++ 12 destroys some temporaries of a co_await
        // expression twice.
        pool::ConfigUpdate update{.server = server_config(), .tls_connector = *tls.init()};
        CO_ASSERT(co_await update_tx.send(std::move(update)));
      } else {
        control.terminate();
      }
      // Discovery is under way, and nobody answers.
      CO_ASSERT(co_await rt::testing::eventually([&] { return log.contains("hello sended"); }, 30s));
      const auto asked = rt::Clock::now();
      shutdown_tx.send_replace(std::monostate{});
      auto ended = co_await rt::timeout(10s, manager.join());
      CO_ASSERT(ended.has_value());
      std::printf("the pool manager ended %lld ms after the shutdown\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - asked).count()));
      CO_ASSERT(ended->has_value());
      // A stop on request, not a failure.
      EXPECT_TRUE(ended->value().has_value());
    }(reload, log));
    EXPECT_TRUE(log.contains("initialize pendrel"));
    EXPECT_FALSE(log.contains("joined pendrel"));
  }
}

}  // namespace
}  // namespace servers_pool
