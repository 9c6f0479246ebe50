#pragma once
// A fake of the cluster's database nodes as REST servers (HTTP/2 over plain
// TCP, prior knowledge), on nghttp2's server API in its own thread. Each node
// listens on its own loopback address and answers by the cluster's status
// contract: the leader answers 200 with the bodies, a follower 417 naming the
// leader, a node that is not ready 412, any node while there is no leader
// 530, a removed node 531. A per-node script overrides the next answers.
// It records connections and requests.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandel::testing {

struct Action {
  enum class Kind { Answer, Silence, Reset, Goaway, Huge };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::uint64_t huge_bytes = 0;  // Huge: a 200 answer with this many body bytes

  static Action answer(int status, std::string body = {}) { return {Kind::Answer, status, std::move(body), 0}; }
  static Action silence() { return {Kind::Silence, 0, {}, 0}; }
  static Action reset() { return {Kind::Reset, 0, {}, 0}; }
  static Action goaway() { return {Kind::Goaway, 0, {}, 0}; }
  static Action huge(std::uint64_t bytes) { return {Kind::Huge, 200, {}, bytes}; }
};

struct FakeNode {
  std::uint64_t id = 0;
  std::string ip;  // "127.0.0.2"
  std::string role = "varel";
  std::optional<std::uint16_t> db_port = 5432;
  std::uint16_t api_port = 0;  // set when listening
  bool ready = true;
  bool removed = false;
  bool listening = true;  // false: the record exists, nothing listens
  std::deque<Action> script;
};

struct Recorded {
  std::uint64_t node = 0;
  std::string method;
  std::string path;
  std::string authority;
};

class FakeCluster {
 public:
  // Binds every listening node (a free port on its address) and starts.
  explicit FakeCluster(std::vector<FakeNode> nodes, std::uint64_t leader);
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  // Everything below is guarded; change it between requests.
  void set_leader(std::uint64_t leader);
  void script(std::uint64_t node, Action action, int times = 1);
  void set_ready(std::uint64_t node, bool ready);
  void set_removed(std::uint64_t node, bool removed);
  void set_readonly_body(std::string body);
  void set_new_node_id(std::uint64_t id);

  FakeNode node(std::uint64_t id) const;
  std::vector<Recorded> requests() const;
  std::size_t connections(std::uint64_t node) const;  // accepted so far
  std::size_t open_connections() const;               // open now, all nodes

  // Bodies the fake writes, for checks.
  std::string member_json(std::uint64_t id) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tandel::testing
