// The dunvo program on the in-house cluster back end, inside the test's
// private network namespace (the program, a child, runs in it too): the
// scripted voting node answers the hellos and the fake REST cluster plays
// the database nodes. When the back end cannot be built again, the pool
// manager ends with that error and the program stops with exit code 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tandel/json.hpp"
#include "tandel/testing/fake_cluster.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/testing/voting_node.hpp"
#include "test_support/dunvo_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tandel::testing::Action;
using tandel::testing::FakeCluster;
using tandel::testing::FakeNode;
using tandel::testing::ScriptedVoter;
using test_support::DunvoProcess;

// Generous: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(60s);
const auto kGroup = connection::addr::IpSocketAddr::v4({239, 6, 6, 6}, 9999);

std::size_t polls(const FakeCluster& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == "/sql/readonly" ? 1 : 0;
  return n;
}

TEST(PendrelProgram, AFailedRebuildStopsTheProgramWithItsError) {
  FakeCluster fake({FakeNode{.id = 1, .ip = "127.0.0.2", .db_port = 5432},
                    FakeNode{.id = 2, .ip = "127.0.0.3", .db_port = 5433}},
                   1);
  fake.set_new_node_id(7);
  tandel::cluster_map::ClusterMap map;
  map.leader = 1;
  for (std::uint64_t id : {1, 2}) map.nodes.emplace(id, *tandel::json::read_member(fake.member_json(id)));
  ScriptedVoter voter(kGroup, "lo", 1);
  voter.answer_hellos(map);

  const fs::path dir = fs::temp_directory_path() / ("dunvo-pendrel-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Removed {
    fs::path dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{dir};
  std::ofstream(dir / "config.yaml") << "listening_address: \"127.0.0.1:0\"\n"
                                        "control_address: \"127.0.0.1:0\"\n"
                                        "log_timestamps: false\n"
                                        "worker_threads: 2\n"
                                        "arena: {chunk_size: 1 KB, chunks_count: 8}\n"
                                        "server:\n"
                                        "  pendrel:\n"
                                        "    ip: 10.0.0.7\n"
                                        "    udp: {socket: {group: \"239.6.6.6:9999\", interface: lo}}\n"
                                        "    hello-retry-interval: 100ms\n"
                                        "    readonly_statements_poll_period: 1h\n"
                                        "  connections:\n"
                                        "    - {username: alice, database: sales, backends: {initial: 0, min: 0, max: 1}}\n";
  auto process = DunvoProcess::start(
      {.args = {"-c", (dir / "config.yaml").string()}, .cwd = dir, .blocked_signals = {SIGUSR1}});
  ASSERT_TRUE(process->wait_for_err("master node is 127.0.0.2:5432", kLimit)) << process->err();
  // The start's fetch and the events task's first poll are answered.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (polls(fake) < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(process->wait_exit(20ms)) << process->err();
  }
  ASSERT_GE(polls(fake), 2u);

  // From now on the leader refuses every request: the reload's new back end
  // and the rebuild after it both fail to join.
  fake.script(1, Action::answer(420, "refused"), 100);
  process->signal(SIGUSR1);
  auto status = process->wait_exit(kLimit);
  ASSERT_TRUE(status.has_value()) << process->err();
  EXPECT_EQ(status->code, 1) << status->describe() << "\n" << process->err();
  const std::string err = process->err();
  EXPECT_NE(err.find("error updating config"), std::string::npos) << err;
  EXPECT_NE(err.find("cluster was terminated. reinitialization..."), std::string::npos) << err;
  EXPECT_NE(err.find("error reinitializating cluster"), std::string::npos) << err;
  // The rebuild's error, with its whole chain, is the program's last word.
  EXPECT_TRUE(err.ends_with("Error: Connection pool stopped\n\nCaused by:\n"
                            "    0: cluster init error\n"
                            "    1: error starting pendrel\n"
                            "    2: error initializing pendrel\n"
                            "    3: unexpected rest api error\n"
                            "    4: received 420 Bad Request: refused\n"))
      << err;
}

}  // namespace

int main(int argc, char** argv) { return tandel::testing::netns_main(argc, argv); }
