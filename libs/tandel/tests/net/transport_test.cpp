// The transport over a real group: the order datagrams leave in and the
// order a receive pass hands them on; batches the system can only partly take
// (a slow qdisc and a small send buffer give EAGAIN and short counts) still
// arrive whole and in order; datagrams too long for a slot or for the system
// are dropped with a log line while the others get through.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tandel/testing/netns.hpp"
#include "tandel/testing/voting_node.hpp"
#include "tandel/udp/transport.hpp"

using namespace tandel;
using tandel::testing::ScriptedVoter;
using tandel::testing::sh;
using udp::receiver::UdpReceiverEvent;
using Level = ::base::log::Level;
namespace addr = connection::addr;
using namespace std::chrono_literals;

namespace {

// Reads datagrams in arrival order until `count` arrived or 30 s passed;
// the term each heartbeat carries.
rt::Task<std::vector<std::uint64_t>> read_terms(udp::socket::UdpSocket* socket, std::size_t count) {
  std::vector<std::uint64_t> terms;
  std::vector<std::uint8_t> buf(65536);
  const auto deadline = rt::Clock::now() + 30s;
  while (terms.size() < count && rt::Clock::now() < deadline) {
    auto ready = co_await rt::timeout_at(deadline, socket->readable());
    if (!ready || !*ready) break;
    for (;;) {
      const ssize_t n = ::recv(socket->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      auto d = rpc::decode_datagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!d) continue;
      if (auto* m = std::get_if<rpc::Message>(&*d)) terms.push_back(m->rpc.term());
    }
  }
  co_return terms;
}

// Sends everything queued under `header`, as the node task's flush does; how
// often the socket was full.
rt::Task<int> flush(udp::Transport& t, const node::Node& header) {
  int would_block = 0;
  if (!t.sender->prepare(header)) ADD_FAILURE() << "header";
  for (;;) {
    auto progress = t.sender->send_pending(t.send_socket.fd());
    if (!progress) {
      ADD_FAILURE() << progress.error().message;
      break;
    }
    if (*progress == udp::sender::UdpSender::Progress::Done) break;
    ++would_block;
    if (!co_await t.send_socket.writable()) break;
  }
  co_return would_block;
}

struct Sent {
  std::vector<std::uint64_t> arrived;
  int would_block = 0;
};

rt::Task<Sent> send_batch(udp::config::Config config, std::size_t count) {
  Sent out;
  auto t = config.init();
  if (!t) {
    ADD_FAILURE() << t.error().message << ": " << (t.error().source ? t.error().source->message : "");
    co_return out;
  }
  auto reader = rt::spawn(read_terms(&t->receive_socket, count));
  for (std::size_t i = 1; i <= count; ++i) {
    if (!t->sender->push(rpc::Rpc::Heartbeat{static_cast<tandel::base::Term>(i)})) ADD_FAILURE() << "push " << i;
  }
  // A header of about 1 KiB: the batch outruns the qdisc's burst.
  node::Node header{1, 0, 0, 0, 0, {}, {}};
  for (std::uint64_t id = 1; id <= 120; ++id) header.missing.add(id);
  out.would_block = co_await flush(*t, header);
  auto arrived = co_await reader.join();
  if (arrived) out.arrived = std::move(*arrived);
  co_return out;
}

}  // namespace

TEST(Transport, ABatchTheSystemTakesInPiecesArrivesWholeAndInOrder) {
  ASSERT_TRUE(sh("ip link add t0 type veth peer name t1 && ip addr add 10.3.0.1/24 dev t0 && ip link set t0 up && "
                 "ip link set t1 up && tc qdisc add dev t0 root tbf rate 8mbit burst 16kb latency 2s"));
  udp::config::Config config;
  config.socket.group = addr::IpSocketAddr::v4({239, 7, 7, 7}, 9999);
  config.socket.interface = "t0";
  config.socket.send_buffer_size = 32768;
  // The reader may lag on a loaded machine: the receive side holds it all.
  config.socket.recv_buffer_size = 4 << 20;
  rt::Runtime runtime(2);
  const auto sent = runtime.block_on(send_batch(config, 256));
  EXPECT_GT(sent.would_block, 0);  // the send buffer filled up at least once
  std::vector<std::uint64_t> expected(256);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(sent.arrived, expected);
}

namespace {

const auto kTransportGroup = addr::IpSocketAddr::v4({239, 8, 8, 8}, 9999);

udp::config::Config on_lo() {
  udp::config::Config config;
  config.socket.group = kTransportGroup;
  config.socket.interface = "lo";
  return config;
}

node::Node transport_header_of(tandel::base::NodeId id, tandel::base::LogIndex applied = 0) {
  return node::Node{id, 1, applied, 1, 0, {}, {}};
}

// Receive passes on the transport's own receive socket (the group loops its
// sends back to it) until `done` holds for the passes so far, at most 30 s.
// Passes that found nothing are left out.
rt::Task<std::vector<UdpReceiverEvent>> passes_until(udp::Transport& t,
                                                     std::function<bool(const std::vector<UdpReceiverEvent>&)> done) {
  std::vector<UdpReceiverEvent> passes;
  const auto deadline = rt::Clock::now() + 30s;
  while (!done(passes) && rt::Clock::now() < deadline) {
    auto ready = co_await rt::timeout_at(deadline, t.receive_socket.readable());
    if (!ready || !*ready) break;
    auto pass = t.receiver->receive_pass(t.receive_socket.fd());
    if (!pass) {
      ADD_FAILURE() << pass.error().message;
      break;
    }
    if (!pass->messages.empty() || !pass->system.empty()) passes.push_back(std::move(*pass));
  }
  co_return passes;
}

std::size_t items(const std::vector<UdpReceiverEvent>& passes) {
  std::size_t n = 0;
  for (const auto& p : passes) n += p.messages.size() + p.system.size();
  return n;
}

std::size_t messages_from(const std::vector<ScriptedVoter::Received>& got, tandel::base::NodeId id) {
  std::size_t n = 0;
  for (const auto& r : got) n += r.message && r.message->header.id == id ? 1 : 0;
  return n;
}

struct Attempt {
  std::vector<std::uint64_t> wire;          // terms in the order the group delivered them
  std::vector<UdpReceiverEvent> passes;     // what the receiver made of them
};

// A, B, C, flush, D, E from node 7, as heartbeats of terms 1 to 5.
rt::Task<Attempt> two_flushes(ScriptedVoter& observer) {
  Attempt out;
  auto t = on_lo().init();
  if (!t) {
    ADD_FAILURE() << t.error().message;
    co_return out;
  }
  for (tandel::base::Term term : {1, 2, 3}) EXPECT_TRUE(t->sender->push(rpc::Rpc::Heartbeat{term}).has_value());
  co_await flush(*t, transport_header_of(7));
  for (tandel::base::Term term : {4, 5}) EXPECT_TRUE(t->sender->push(rpc::Rpc::Heartbeat{term}).has_value());
  co_await flush(*t, transport_header_of(7));
  // Delivery to every member of the group happens at once, so once the
  // observer has all five the receive socket holds them too.
  EXPECT_TRUE(observer.wait_for([](const auto& got) { return messages_from(got, 7) >= 5; }));
  for (const auto& r : observer.received()) {
    if (r.message && r.message->header.id == 7) out.wire.push_back(r.message->rpc.term());
  }
  out.passes = co_await passes_until(*t, [](const auto& passes) { return items(passes) >= 5; });
  co_return out;
}

}  // namespace

TEST(Transport, DatagramsQueuedAfterAFlushLeaveTopDownAndAPassSortsThem) {
  rt::Runtime runtime(2);
  // A pass may in principle catch the socket between two deliveries; the
  // sorting is shown by an attempt whose five datagrams came in one pass.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScriptedVoter observer(kTransportGroup, "lo", 1);
    const auto seen = runtime.block_on(two_flushes(observer));
    // D and E sit below the sent run and leave as E, D.
    ASSERT_EQ(seen.wire, (std::vector<std::uint64_t>{1, 2, 3, 5, 4}));
    ASSERT_EQ(items(seen.passes), 5u);
    if (seen.passes.size() != 1) continue;
    std::vector<std::uint64_t> delivered;
    for (const auto& m : seen.passes[0].messages) delivered.push_back(m.rpc.term());
    EXPECT_EQ(delivered, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    return;
  }
  FAIL() << "no attempt delivered the five datagrams in one pass";
}

namespace {

// From nodes 7 and 3, a datagram that does not decode and a hello, sent by
// the scripted node; read by a transport's receiver.
rt::Task<std::vector<UdpReceiverEvent>> mixed_senders(ScriptedVoter& voter) {
  auto t = on_lo().init();
  if (!t) {
    ADD_FAILURE() << t.error().message;
    co_return std::vector<UdpReceiverEvent>{};
  }
  voter.send(transport_header_of(7, 2), rpc::Rpc::Heartbeat{1});
  voter.send_raw(std::vector<std::uint8_t>{0x05, 0x00});
  voter.send(transport_header_of(3, 0), rpc::Rpc::Heartbeat{1});
  voter.send_system(rpc::SystemMessage::Hello{});
  voter.send(transport_header_of(7, 1), rpc::Rpc::Heartbeat{1});
  EXPECT_TRUE(voter.wait_for([](const auto& got) { return got.size() >= 5; }));
  co_return co_await passes_until(*t, [](const auto& passes) { return items(passes) >= 4; });
}

}  // namespace

TEST(Transport, APassPutsNode3BeforeNode7KeepsEqualKeysInArrivalOrderAndDropsOnlyTheBadDatagram) {
  rt::Runtime runtime(2);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScriptedVoter voter(kTransportGroup, "lo", 1);
    ::base::testing::LogCapture log(Level::Error);
    const auto passes = runtime.block_on(mixed_senders(voter));
    ASSERT_EQ(items(passes), 4u);
    const auto errors = log.messages(Level::Error, "tandel::udp::receiver");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("udp deserialization error: error while header deserialization\nCaused by:\n  -> ", 0), 0u)
        << errors[0];
    if (passes.size() != 1) continue;
    const auto& pass = passes[0];
    ASSERT_EQ(pass.messages.size(), 3u);
    // Sorted by (sender, message, commit index): node 3 first; node 7's two
    // equal keys stay in arrival order (applied index 2, then 1).
    EXPECT_EQ(pass.messages[0].header.id, 3u);
    EXPECT_EQ(pass.messages[1].header, transport_header_of(7, 2));
    EXPECT_EQ(pass.messages[2].header, transport_header_of(7, 1));
    ASSERT_EQ(pass.system.size(), 1u);
    EXPECT_TRUE(pass.system[0].get_if<rpc::SystemMessage::Hello>());
    return;
  }
  FAIL() << "no attempt delivered the datagrams in one pass";
}

namespace {

std::size_t header_size(const node::Node& header) {
  std::vector<std::uint8_t> area(1 << 16);
  ::base::Cursor out(std::span<std::uint8_t>(area.data(), area.size()));
  EXPECT_TRUE(rpc::write_header(out, header).has_value());
  return out.position();
}

// A header and an entry that each fit a 512-byte slot but not together: the
// sender sends it, the receiver gets it cut and drops it, saying how long it
// was; the heartbeat after it (same header) is delivered.
rt::Task<void> cut_on_arrival(std::size_t& whole) {
  auto config = on_lo();
  config.max_log_size = 512;
  auto t = config.init();
  CO_ASSERT(t.has_value());
  auto entry = t->sender->push(rpc::Rpc::AppendEntry{1, 0, 0, 1, logs::ClusterLog::UpdateConfiguration{}});
  CO_ASSERT(entry.has_value());
  CO_ASSERT(t->sender->push(rpc::Rpc::Heartbeat{9}).has_value());
  node::Node header = transport_header_of(7);
  for (tandel::base::NodeId id = 100; header_size(header) + *entry <= 512; ++id) header.missing.add(id);
  CO_ASSERT(header_size(header) + 8 <= 512);
  whole = header_size(header) + *entry;
  co_await flush(*t, header);
  const auto passes = co_await passes_until(*t, [](const auto& passes) { return items(passes) >= 1; });
  CO_ASSERT(items(passes) == 1u);
  EXPECT_EQ(passes[0].messages.at(0).rpc, rpc::Rpc(rpc::Rpc::Heartbeat{9}));
}

}  // namespace

TEST(Transport, ADatagramLongerThanTheReceiversSlotIsDroppedWithItsSize) {
  ::base::testing::LogCapture log(Level::Warn);
  rt::Runtime runtime(2);
  std::size_t whole = 0;
  runtime.block_on(cut_on_arrival(whole));
  EXPECT_EQ(log.messages(Level::Warn, "tandel::udp::receiver"),
            std::vector<std::string>{fmt::format("datagram of {} bytes is longer than max-log-size 512: dropped", whole)});
}

namespace {

// A cluster map that fits an 80000-byte slot but no UDP datagram, queued
// between two heartbeats: the system refuses it, the heartbeats go out.
rt::Task<void> refused_between_two(ScriptedVoter& observer, std::size_t& map_size) {
  auto config = on_lo();
  config.max_log_size = 80000;
  auto t = config.init();
  CO_ASSERT(t.has_value());
  cluster_map::ClusterMap map;
  map.leader = 1;
  std::vector<std::uint8_t> area(config.max_log_size);
  for (tandel::base::NodeId id = 1;; ++id) {
    node::NodeAddress m;
    m.id = id;
    m.ip = IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(id >> 8),
                       static_cast<std::uint8_t>(id)});
    m.role = node::NodeRole::VAREL;
    m.info.id = id;
    map.nodes.emplace(id, m);
    if (id % 256 != 0) continue;
    ::base::Cursor out(std::span<std::uint8_t>(area.data(), area.size()));
    CO_ASSERT(rpc::write_system_message(out, rpc::SystemMessage::ClusterMap{map}).has_value());
    if (out.position() > 66000) break;
  }
  CO_ASSERT(t->sender->push(rpc::Rpc::Heartbeat{1}).has_value());
  auto queued = t->sender->push_system(rpc::SystemMessage::ClusterMap{map});
  CO_ASSERT(queued.has_value());
  map_size = *queued;
  CO_ASSERT(t->sender->push(rpc::Rpc::Heartbeat{2}).has_value());
  co_await flush(*t, transport_header_of(7));
  EXPECT_EQ(t->sender->pending(), 0u);
  CO_ASSERT(observer.wait_for([](const auto& got) { return messages_from(got, 7) >= 2; }));
  std::vector<std::uint64_t> terms;
  for (const auto& r : observer.received()) {
    if (r.message && r.message->header.id == 7) terms.push_back(r.message->rpc.term());
    EXPECT_FALSE(r.system.has_value());
  }
  EXPECT_EQ(terms, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace

TEST(Transport, ADatagramTheSystemRefusesForItsSizeIsDroppedAndTheRestGoOut) {
  ScriptedVoter observer(kTransportGroup, "lo", 1);
  ::base::testing::LogCapture log(Level::Error);
  rt::Runtime runtime(2);
  std::size_t map_size = 0;
  runtime.block_on(refused_between_two(observer, map_size));
  EXPECT_EQ(log.messages(Level::Error, "tandel::udp::sender"),
            std::vector<std::string>{fmt::format("datagram of {} bytes refused as too long: dropped", map_size)});
}
