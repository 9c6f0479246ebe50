#pragma once
// A scripted voting node of the in-house cluster, for tests of the listener
// node and of joining: its own socket on the group (blocking calls on a
// thread of its own, not the runtime), it sends what the test scripts —
// leader heartbeats and entries, pre-votes and votes under any header,
// system messages or raw bytes — answers hellos with a given cluster map,
// and decodes and records everything other nodes send.
//
// Use it only inside the private network namespace of tandel/testing/netns.hpp.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cursor.hpp"
#include "connection/addr/socket_addr.hpp"
#include "tandel/rpc.hpp"

namespace tandel::testing {

class ScriptedVoter {
 public:
  struct Received {
    std::optional<rpc::Message> message;       // a replication datagram
    std::optional<rpc::SystemMessage> system;  // a system datagram
    std::size_t size = 0;                      // bytes on the wire
  };

  // Joins `group` on interface `ifname`; `id` is this node's id (its own
  // datagrams, looped back by the group, are not recorded).
  ScriptedVoter(connection::addr::IpSocketAddr group, const std::string& ifname, base::NodeId id)
      : group_(group), id_(id) {
    header.id = id;
    const bool v6 = group.family == connection::addr::IpFamily::V6;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("voter: socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const unsigned index = ::if_nametoindex(ifname.c_str());
    auto bind_to = group;
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      const int i = static_cast<int>(index);
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof(i));
      if ((group.octets[1] & 0x0f) == 2) bind_to.scope_id = index;
    } else {
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(index);
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via));
    }
    sockaddr_storage sa{};
    const socklen_t len = bind_to.to_sockaddr(sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) throw std::runtime_error("voter: bind");
    int rc = 0;
    if (v6) {
      ipv6_mreq join{};
      std::memcpy(&join.ipv6mr_multiaddr, group.octets.data(), 16);
      join.ipv6mr_interface = index;
      rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof(join));
    } else {
      ip_mreqn join{};
      std::memcpy(&join.imr_multiaddr, group.octets.data(), 4);
      join.imr_ifindex = static_cast<int>(index);
      rc = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
    }
    if (rc != 0) throw std::runtime_error("voter: join");
    destination_len_ = group.to_sockaddr(destination_);
    thread_ = std::thread([this] { receive_loop(); });
  }

  ScriptedVoter(const ScriptedVoter&) = delete;
  ScriptedVoter& operator=(const ScriptedVoter&) = delete;
  ~ScriptedVoter() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  // The header sent with replication datagrams; change it between sends.
  node::Node header;

  void send(const rpc::Rpc& message) { send(header, message); }
  void send(const node::Node& with, const rpc::Rpc& message) {
    std::array<std::uint8_t, 65536> buf{};
    ::base::Cursor out(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!rpc::write_header(out, with) || !rpc::write_rpc(out, message)) throw std::runtime_error("voter: encode");
    send_raw(std::span<const std::uint8_t>(buf.data(), out.position()));
  }
  void send_system(const rpc::SystemMessage& message) {
    std::array<std::uint8_t, 65536> buf{};
    ::base::Cursor out(std::span<std::uint8_t>(buf.data(), buf.size()));
    if (!rpc::write_system_message(out, message)) throw std::runtime_error("voter: encode");
    send_raw(std::span<const std::uint8_t>(buf.data(), out.position()));
  }
  void send_raw(std::span<const std::uint8_t> bytes) {
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&destination_),
                 destination_len_) < 0) {
      throw std::runtime_error(std::string("voter: sendto: ") + std::strerror(errno));
    }
  }

  // Each hello received from now on is answered with `map` (none: silence).
  void answer_hellos(std::optional<cluster_map::ClusterMap> map) {
    std::lock_guard lock(mu_);
    answer_ = std::move(map);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t hellos() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.system && r.system->get_if<rpc::SystemMessage::Hello>() ? 1 : 0;
    return n;
  }
  // Waits until `done(received so far)` holds, at most `limit`. `done` runs
  // under the voter's lock: it must not call the voter.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(received_); });
  }

 private:
  void receive_loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      auto decoded = rpc::decode_datagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      Received r;
      r.size = static_cast<std::size_t>(n);
      if (decoded) {
        if (auto* m = std::get_if<rpc::Message>(&*decoded)) {
          if (m->header.id == id_) continue;  // our own, looped back
          r.message = std::move(*m);
        } else {
          r.system = std::get<rpc::SystemMessage>(std::move(*decoded));
        }
      }
      std::optional<cluster_map::ClusterMap> answer;
      {
        std::lock_guard lock(mu_);
        if (r.system && r.system->get_if<rpc::SystemMessage::ClusterMap>() && own_map_echo_ > 0) {
          --own_map_echo_;  // our own answer, looped back
          continue;
        }
        if (r.system && r.system->get_if<rpc::SystemMessage::Hello>() && answer_) {
          answer = answer_;
          ++own_map_echo_;
        }
        received_.push_back(std::move(r));
      }
      cv_.notify_all();
      if (answer) send_system(rpc::SystemMessage::ClusterMap{*answer});
    }
  }

  connection::addr::IpSocketAddr group_;
  base::NodeId id_;
  int fd_ = -1;
  sockaddr_storage destination_{};
  socklen_t destination_len_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::optional<cluster_map::ClusterMap> answer_;
  int own_map_echo_ = 0;
  std::thread thread_;
};

}  // namespace tandel::testing
