#pragma once
// A stand-in for the REST interfaces of a Patroni cluster, for tests of the
// pooler's Patroni back end.
//
// Node i (from 0) listens on 127.0.0.(2+i), on a port of its own, and speaks
// HTTP/1.1 (or HTTPS, with certificates of a CA made for the fake): a GET
// whose path ends in "/primary" is answered 200 by the leader and 503 by
// every other node, unless the test set another answer for the node. Each
// answer can be delayed, a node can redirect, and every request is recorded
// with its path, its Host header, its header count and the time it arrived.
// The servers run on a thread of their own; the destructor stops them.
//
//   test_support::FakePatroni patroni({.nodes = 3});
//   patroni.set_leader(1);
//   ... rest_url: patroni.url(1) ...
//   patroni.wait_for_requests(1, 2, 10s);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test_support {

class FakePatroni {
 public:
  struct Options {
    std::size_t nodes = 3;
    // HTTPS with a certificate per node naming its IP address, signed by the
    // CA in `ca_file()`.
    bool tls = false;
    // Nodes whose certificate names 127.0.0.250 instead of their own address.
    std::set<std::size_t> wrong_host_certificate;
  };

  struct Request {
    std::string path;
    std::string host_header;
    std::size_t header_count = 0;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakePatroni(Options options);
  FakePatroni() : FakePatroni(Options{}) {}
  ~FakePatroni();
  FakePatroni(const FakePatroni&) = delete;
  FakePatroni& operator=(const FakePatroni&) = delete;

  std::size_t size() const;
  // "127.0.0.2" for node 0.
  std::string host(std::size_t node) const;
  std::uint16_t port(std::size_t node) const;
  // The REST base URL of the node: "http://127.0.0.2:PORT/" (https with TLS).
  std::string url(std::size_t node) const;
  // The CA that signed the nodes' certificates (TLS only).
  std::filesystem::path ca_file() const;

  // The node that answers 200 on "primary" (none: nobody).
  void set_leader(std::optional<std::size_t> node);
  // Another status for every answer of the node (none: back to the leader rule).
  void set_status(std::size_t node, std::optional<unsigned> status);
  // The node waits this long before it answers.
  void set_delay(std::size_t node, std::chrono::milliseconds delay);
  // The node answers 307 with this Location (empty: no redirect).
  void set_redirect(std::size_t node, std::string location);

  std::vector<Request> requests(std::size_t node) const;
  std::size_t request_count(std::size_t node) const;
  // Waits until the node has received at least `count` requests; false when
  // `limit` passes first.
  bool wait_for_requests(std::size_t node, std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
