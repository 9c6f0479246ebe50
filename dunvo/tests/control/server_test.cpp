// The control server on a real runtime, over real TCP sockets, with a real
// statistics actor: raw byte scripts against what comes back and what is
// logged.
#include "dunvo/control/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "dunvo/control/command.hpp"
#include "rt/rt.hpp"
#include "rt/testing/settle.hpp"

namespace {

namespace asio = boost::asio;
namespace control = dunvo::control;
using asio::ip::tcp;
using base::log::Level;
using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using control::Command;
using control::reply::Reply;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using stats::BackendStatus;

// With as_tuple an awaited operation hands back its error code as the first element instead of
// throwing, so the helpers below can treat the end of a stream as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Only a bound on a hang; no passing run comes near it.
constexpr auto kLimit = 60s;
constexpr const char* kTarget = "dunvo::control";

// Port 0 asks the kernel to choose a port when bound. start_pooler replaces it with the probed
// number before it starts a server.
const IpSocketAddr kLoopback4 = IpSocketAddr::v4({127, 0, 0, 1}, 0);
const IpSocketAddr kLoopback6 = IpSocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);

// Going through sockaddr_storage lets one function serve IPv4 and IPv6. The resize tells the
// endpoint how many of the copied bytes count.
tcp::endpoint endpoint_of(const IpSocketAddr& a) {
  sockaddr_storage storage{};
  const socklen_t len = a.to_sockaddr(storage);
  tcp::endpoint ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

// Uses the program's own encoder, so a comparison against its result does not check the wire
// layout by itself. The replies spelled out byte by byte in these tests do that.
template <typename M>
Bytes frame_of(const M& m) {
  Bytes out;
  EXPECT_TRUE(control::encode::DataEncoder<M>().encode(m, out));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A statistics actor with one client and one backend registered, and a
// control server in front of it.
struct Pooler {
  Pooler(stats::ClientsManager c, stats::BackendsManager b) : clients(std::move(c)), backends(std::move(b)) {}
  stats::ClientsManager clients;
  stats::BackendsManager backends;
  rt::JoinHandle<void> actor;
  // Optional so that a test can end a registration early: resetting it makes the client leave
  // while the pooler keeps running.
  std::optional<stats::ClientRegistration> client;
  std::optional<stats::BackendRegistration> backend;
  // Keeps the receiving end of the terminate channel alive while the server runs. The quit test
  // moves it out into a watcher.
  std::optional<control::terminate::Receiver> terminate_rx;
  IpSocketAddr address;
  rt::JoinHandle<std::expected<control::Never, control::Error>> server;

  // The body runs before the members are destroyed, so both tasks are told to stop while the
  // registrations and the receiver still exist.
  ~Pooler() {
    server.abort();
    actor.abort();
  }
};

// A port that was free a moment ago.
std::uint16_t free_port(asio::any_io_executor ex, const IpSocketAddr& host) {
  // The probe closes on return, which is what lets control::run bind the same port afterwards.
  tcp::acceptor probe(ex, endpoint_of(host));
  return probe.local_endpoint().port();
}

// The socket is dropped on return, so a successful probe leaves the server with one session that
// sent nothing. The "close at once" case shows that such a session logs nothing, which keeps the
// log checks valid.
rt::Task<bool> connectable(IpSocketAddr address) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(endpoint_of(address), kTuple);
  co_return !ec;
}

rt::Task<std::unique_ptr<Pooler>> start_pooler(IpSocketAddr host = kLoopback4) {
  stats::Statistics statistics;
  auto p = std::make_unique<Pooler>(statistics.clients(), statistics.backends());
  // Must be taken before the next line moves `statistics` into the actor's task.
  auto snapshot = statistics.snapshots();
  p->actor = rt::spawn(stats::Statistics::run(std::move(statistics)));
  auto client = co_await p->clients.register_client({SocketAddr(IpSocketAddr::v4({127, 0, 0, 1}, 5432))});
  auto backend = co_await p->backends.register_backend(BackendStatus::waiting(SocketAddr(IpSocketAddr::v4({10, 0, 0, 1}, 5432))));
  if (client) p->client.emplace(std::move(*client));
  if (backend) p->backend.emplace(std::move(*backend));
  auto [tx, rx] = control::terminate::channel();
  p->terminate_rx.emplace(std::move(rx));

  // Another process may take the port between the probe and the bind: try
  // a few.
  const auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 5; ++attempt) {
    p->address = host;
    p->address.port = free_port(ex, host);
    // `snapshot` and `tx` are passed without a move because a further attempt builds another
    // Service from them.
    p->server = rt::spawn(control::run(p->address, control::Service(snapshot, tx)));
    // Connect until the listener answers, or the task has ended on a bind
    // failure.
    bool up = false;
    // A bind failure ends the task, which leaves this loop early and moves on to a new port. The
    // deadline only matters when the task neither ends nor accepts.
    for (auto deadline = rt::Clock::now() + kLimit; !up && rt::Clock::now() < deadline;) {
      if (p->server.is_finished()) break;
      up = co_await connectable(p->address);
      if (!up) co_await rt::sleep(1ms);
    }
    if (up) co_return p;
  }
  // The pointer returned after this is still valid, so callers can dereference it; their scripts
  // then fail to connect.
  ADD_FAILURE() << "no free port for the control server";
  co_return p;
}

// `closed` stays false when connecting or writing failed, or when reading ended with an error that
// is not a close.
struct Outcome {
  Bytes received;  // everything until the server closed
  bool closed = false;
};

// Connects, writes `script`, optionally ends the sending side, then reads
// until the server closes.
rt::Task<Outcome> run_script(IpSocketAddr address, Bytes script, bool end_stream) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(endpoint_of(address), kTuple);
  if (cec) co_return Outcome{};
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(script), kTuple);
  if (wec) co_return Outcome{};
  // Ends only the sending half, so replies can still be read. Without it the server has to close
  // on its own account, or the read loop below runs into the caller's time limit.
  if (end_stream) s.shutdown(tcp::socket::shutdown_send);
  Outcome out;
  std::uint8_t chunk[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    // Appending before the error check is sound because n counts just the bytes that were read,
    // which is 0 at the end of the stream.
    out.received.insert(out.received.end(), chunk, chunk + n);
    if (ec) {
      // A reset counts as a close too: TCP sends one when a socket is closed with unread input,
      // which can happen when the server gives up on a bad frame.
      out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      co_return out;
    }
  }
}

// Gives lines such as "ERROR Session ended with error ...". The prefix match also takes in
// sub-targets like dunvo::control::terminate, but leaves out what the statistics side logs under
// other targets.
std::vector<std::string> control_lines(const base::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.target.starts_with(kTarget)) out.push_back(std::string(base::log::level_name(l.level)) + " " + l.message);
  }
  return out;
}

TEST(ControlServer, RawScripts) {
  const Bytes servers_reply =
      frame_of(Reply::servers({BackendStatus::waiting(SocketAddr(IpSocketAddr::v4({10, 0, 0, 1}, 5432)))}));
  // 0x1a is the payload length, 26, in little-endian order: a 4-byte index of 0, an 8-byte count
  // of 1, eight zero bytes, the four address octets and the port. 0x38, 0x15 reads as 0x1538,
  // which is 5432.
  const Bytes clients_reply = {0x1a, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0, 0, 1, 0x38, 0x15};
  const std::string parse_error = "ERROR Session ended with error Data parsing error";
  // A frame is a 4-byte little-endian length and a payload that starts with a 4-byte index: 0 for
  // Clients, 1 for Servers, 2 for Quit. Length 8 with index 1 is still Servers, the four extra
  // bytes being ignored, while length 2 cannot hold an index. Closing after a bare length is
  // quiet; closing inside the payload is an error.
  const struct {
    const char* name;
    Bytes script;
    bool end_stream;  // false: the server must act without waiting for more
    Bytes reply;
    std::vector<std::string> lines;
  } cases[] = {
      {"servers", frame_of(Command::Servers), true, servers_reply, {}},
      {"clients", frame_of(Command::Clients), true, clients_reply, {}},
      {"two frames in one write", concat({frame_of(Command::Clients), frame_of(Command::Servers)}), true,
       concat({clients_reply, servers_reply}), {}},
      {"8-byte payload", {8, 0, 0, 0, 1, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}, true, servers_reply, {}},
      {"index 3", {4, 0, 0, 0, 3, 0, 0, 0}, false, {}, {parse_error}},
      {"length 0", {0, 0, 0, 0}, false, {}, {parse_error}},
      {"two payload bytes", {2, 0, 0, 0, 1, 0}, false, {}, {parse_error}},
      {"bad frame after a good one", concat({frame_of(Command::Servers), {4, 0, 0, 0, 7, 0, 0, 0}}), false,
       servers_reply, {parse_error}},
      {"close mid-frame", {4, 0, 0, 0, 1, 0}, true, {}, {parse_error}},
      {"close after a length", {4, 0, 0, 0}, true, {}, {}},
      {"oversize length", {0xff, 0xff, 0xff, 0x7f}, false, {}, {parse_error}},
      {"close at once", {}, true, {}, {}},
  };

  rt::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that lines logged for an earlier script do not count against
    // this one.
    base::testing::LogCapture log;
    runtime.block_on([](const auto& c, const base::testing::LogCapture& log) -> rt::Task<void> {
      auto p = co_await start_pooler();
      auto out = co_await rt::timeout(kLimit, run_script(p->address, c.script, c.end_stream));
      // The ASSERT macros of gtest use a plain return, which a coroutine may not contain, hence
      // the separate macro. `out` is empty when the time limit was hit.
      CO_ASSERT(out);
      EXPECT_TRUE(out->closed);
      EXPECT_EQ(out->received, c.reply);
      // The session logs before it drops the connection, so the lines are
      // there once the end of the stream is.
      EXPECT_EQ(control_lines(log), c.lines);
    }(c, log));
  }
}

TEST(ControlServer, QuitReachesTheWatcherAndALateQuitIsStillAnswered) {
  rt::Runtime runtime(2);
  base::testing::LogCapture log;
  runtime.block_on([](const base::testing::LogCapture& log) -> rt::Task<void> {
    auto p = co_await start_pooler();
    const Bytes quit_reply = {4, 0, 0, 0, 2, 0, 0, 0};
    // From here the watcher holds the only receiving end, so destroying it later leaves the
    // channel without a receiver.
    control::terminate::Wait watcher(std::move(*p->terminate_rx));

    auto first = co_await rt::timeout(kLimit, run_script(p->address, frame_of(Command::Quit), true));
    CO_ASSERT(first);
    EXPECT_EQ(first->received, quit_reply);
    auto fired = co_await rt::timeout(kLimit, watcher.wait());
    EXPECT_TRUE(fired);
    // No warning so far means that the first Quit found its receiver.
    EXPECT_TRUE(log.messages(Level::Warn, "dunvo::control::terminate").empty());

    // The watcher has fired and gone: a second Quit warns and still gets
    // its reply.
    { auto gone = std::move(watcher); }
    auto second = co_await rt::timeout(kLimit, run_script(p->address, frame_of(Command::Quit), true));
    CO_ASSERT(second);
    EXPECT_EQ(second->received, quit_reply);
    // One warning for two Quits: only the second one failed to send.
    EXPECT_EQ(log.messages(Level::Warn, "dunvo::control::terminate"),
              std::vector<std::string>{"Unable to send termination signal: send failed because receiver is gone"});
    // This line comes from the completed wait, so the second Quit does not add another.
    EXPECT_EQ(log.messages(Level::Info, "dunvo::control::terminate"),
              std::vector<std::string>{"Received a termination signal"});
  }(log));
}

TEST(ControlServer, RefreshesItsSnapshotPerCommand) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto p = co_await start_pooler();
    p->client.reset();  // the client leaves
    // The awaited answer is what orders the events: once it is here, the departure sent before it
    // has been handled. `later` has to stay in scope until the reply is read, or this client would
    // leave as well.
    auto later = co_await p->clients.register_client({SocketAddr(connection::addr::uds::UnixSocketAddr())});
    CO_ASSERT(later);
    auto out = co_await rt::timeout(kLimit, run_script(p->address, frame_of(Command::Clients), true));
    CO_ASSERT(out);
    // Unregistering is a message without an answer: the actor has handled it
    // before the registration that followed it on the same channel.
    EXPECT_EQ(out->received, frame_of(Reply::clients({SocketAddr(connection::addr::uds::UnixSocketAddr())})));
    // Length, index and count take 4 + 4 + 8 bytes and the unnamed Unix address 5, so 21 bytes
    // stand for exactly one client.
    EXPECT_EQ(out->received.size(), 4u + 4 + 8 + 5);
  }());
}

TEST(ControlServer, StoppedStatisticsStillGetAnAnswerFromTheCache) {
  rt::Runtime runtime(2);
  base::testing::LogCapture log;
  runtime.block_on([](const base::testing::LogCapture& log) -> rt::Task<void> {
    auto p = co_await start_pooler();
    p->actor.abort();
    // Waits until the actor has ended. Otherwise it might still answer the refresh and the reply
    // would list the registered backend.
    co_await p->actor.join();
    // The server's snapshot was taken before anything registered.
    auto out = co_await rt::timeout(kLimit, run_script(p->address, frame_of(Command::Servers), true));
    CO_ASSERT(out);
    EXPECT_EQ(out->received, frame_of(Reply::servers({})));
    EXPECT_TRUE(log.contains("Statistics update failed"));
    // The failed update is logged outside the dunvo::control targets, and the session itself ends
    // without an error.
    EXPECT_TRUE(control_lines(log).empty());
  }(log));
}

// Needs ::1 on the machine: without it the acceptor in free_port throws before a server is
// started.
TEST(ControlServer, ServesIpv6) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto p = co_await start_pooler(kLoopback6);
    auto out = co_await rt::timeout(kLimit, run_script(p->address, frame_of(Command::Quit), true));
    CO_ASSERT(out);
    EXPECT_EQ(out->received, (Bytes{4, 0, 0, 0, 2, 0, 0, 0}));
  }());
}

TEST(ControlServer, AddressInUseEndsTheTaskWithTheBindingError) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    // Stays open and listening to the end of the test, so the second bind to this port fails even
    // where address reuse is on.
    tcp::acceptor taken(co_await asio::this_coro::executor, endpoint_of(kLoopback4));
    IpSocketAddr address = kLoopback4;
    address.port = taken.local_endpoint().port();
    stats::Statistics statistics;
    auto [tx, rx] = control::terminate::channel();
    // No statistics actor runs here; the bind fails before a command could ask for one.
    auto r = co_await rt::timeout(kLimit, control::run(address, control::Service(statistics.snapshots(), tx)));
    // An empty `r` would mean the time limit was hit, so it is checked before the result inside
    // it.
    CO_ASSERT(r && !r->has_value());
    const auto& e = r->error();
    EXPECT_EQ(e.kind, control::ErrorKind::Binding);
    EXPECT_EQ(e.message, fmt::format("Socket binding to 127.0.0.1:{} error", address.port));
    EXPECT_EQ(base::cause_texts(e.source), std::vector<std::string>{"Address already in use (os error 98)"});
  }());
}

TEST(ControlServer, AcceptErrorDecisions) {
  const struct {
    int err;
    // "now" stands for a delay of 0ms; "fatal" means that handle_accept returns an error instead
    // of a delay.
    const char* decision;  // "now", "10ms" or "fatal"
  } cases[] = {
      {ECONNREFUSED, "now"}, {ECONNRESET, "now"}, {ECONNABORTED, "now"}, {EPIPE, "now"},
      {EINTR, "now"},        {EACCES, "fatal"},   {EPERM, "fatal"},      {EINVAL, "fatal"},
      {EMFILE, "10ms"},      {ENFILE, "10ms"},    {ENOBUFS, "10ms"},     {ENOMEM, "10ms"},
      {EPROTO, "10ms"},
  };
  // Shared by all the cases, so the single check after the loop covers each of them.
  base::testing::LogCapture log;
  for (const auto& c : cases) {
    const auto error = base::io_error_from_errno(c.err);
    SCOPED_TRACE(error.message);
    auto d = control::handle_accept(error);
    if (std::string_view(c.decision) == "fatal") {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, control::ErrorKind::Incoming);
      EXPECT_EQ(d.error().message, "Accept error");
      // The outer message is the same for every fatal case; the text of the system error survives
      // only as the cause.
      EXPECT_EQ(base::cause_texts(d.error().source), std::vector<std::string>{error.message});
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, std::string_view(c.decision) == "now" ? 0ms : 10ms);
    }
  }
  // Has to come before the next call, which does log a line.
  EXPECT_TRUE(control_lines(log).empty());

  // Only an error without an OS error number is of unknown nature.
  auto other = control::handle_accept(base::io_error(base::IoKind::Other, "strange"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 5000ms);
  EXPECT_EQ(control_lines(log), std::vector<std::string>{"WARN `Other` i/o error detected: strange"});
  // Lacking an error number is not enough to be retried: InvalidData is fatal where Other gets the
  // long delay.
  EXPECT_FALSE(control::handle_accept(base::io_error(base::IoKind::InvalidData, "bad")));
}

}  // namespace
