// Where a client's stream ends, and cancel requests at the edges of a
// statement, through the real dunvo program with raw protocol bytes (the
// exact write pattern matters here):
//   - a client whose last bytes and the end of its stream come together is
//     answered and let go, its backend given back (Session mode, twenty at
//     once; Smart mode inside a transaction, rolled back; a client whose
//     batch a cancel stopped before it reached a backend);
//   - a client that ends its stream behind a statement (no Terminate) and
//     reads gets the whole answer, byte for byte as from PostgreSQL, however
//     long, and the pool keeps every backend; one that then goes for good
//     lets its backend go at once;
//   - a cancel sent while nothing runs stops no later statement, and one
//     sent while a statement runs after Execute + Flush (no Sync) stops it,
//     as PostgreSQL does directly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::free_loopback_port;
using test_support::PgEnvironment;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Only a bound on a hang: the runs share a loaded machine.
constexpr auto kLimit = std::chrono::milliseconds(120s);

using namespace test_support::wire;

// A raw client whose every wait ends at the session's deadline (kLimit after
// it began).
class RawSession : public test_support::RawSession {
 public:
  explicit RawSession(std::uint16_t port) : test_support::RawSession(port, kLimit, Bound::whole_session) {}
};

class StreamEnd : public testing::Test {
 protected:
  ~StreamEnd() override {
    stop();
  }

  void stop() { test_support::stop_dunvo(process_, kLimit); }

  // The handshake limit, which bounds waits inside a client message, and the
  // client wait limit are far beyond kLimit: a session left open shows as a
  // hang, not as one of them. The backends are PostgreSQL's, or behind
  // `server_port` when given.
  void start(const std::string& mode, int backends, std::uint16_t server_port = 0) {
    port_ = free_loopback_port();
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{
                  .port = port_,
                  .mode = mode,
                  .top = "handshake_limit: 30 min\nclient_wait_limit: 30 min\n",
                  .server_port = server_port != 0 ? server_port : PgEnvironment::cluster().port(),
                  // No heart-beat through the proxy: its exchange must not be
                  // the one cut.
                  .server = server_port != 0 ? "  heart_beat_interval: 1 h\n" : "",
                  .connections = test_support::trust_pair(test_support::fixed_pool(backends))}
                  .text());
    ASSERT_TRUE(test_support::wait_serving(*process_, conninfo(), kLimit)) << process_->err();
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  // Polls PostgreSQL directly until `sql` gives `want` or the limit passes;
  // the last value.
  std::optional<std::string> pg_until(const std::string& sql, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto value = PgEnvironment::cluster().query_value(sql);
      if (value == want || std::chrono::steady_clock::now() >= deadline) return value;
      if (!process_) {
        pollfd none{-1, 0, 0};
        (void)::poll(&none, 0, 20);
      } else if (process_->wait_exit(20ms)) {
        return value;
      }
    }
  }

  test_support::ScratchDir dir_{"stream-end"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

TEST_F(StreamEnd, SessionClientsLeavingWithTheirLastQueryAreAnsweredAndLetGo) {
  constexpr int kClients = 20;
  start("Session", kClients);
  std::vector<std::unique_ptr<RawSession>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawSession>(port_));
    ASSERT_TRUE(clients.back()->login()) << process_->err();
    // A first query: the session holds its backend from here on.
    ASSERT_TRUE(clients.back()->send(query("SELECT 1")));
    ASSERT_EQ(clients.back()->until(), "TDCZI") << process_->err();
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->send_and_end(query("SELECT " + std::to_string(i) + " AS stream_end_last")));
  }
  int let_go = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(clients[i]->until(), "TDCZI") << process_->err();
    if (clients[i]->closed_by_peer()) ++let_go;
  }
  EXPECT_EQ(let_go, kClients) << process_->err();
  // Every backend went back (through its reset): none still holds the
  // session that ran the last query.
  const std::string left =
      "select count(*) from pg_stat_activity where query like '%AS stream_end_last' and pid <> pg_backend_pid()";
  EXPECT_EQ(pg_until(left, "0"), "0") << process_->err();
}

TEST_F(StreamEnd, ASmartClientLeavingInsideATransactionIsRolledBackAndItsBackendServesAnother) {
  start("Smart", 1);
  const auto& pg = PgEnvironment::cluster();
  pg.exec("drop table if exists stream_end_rows");
  pg.exec("create table stream_end_rows (id int)");
  pg.exec("grant all on stream_end_rows to trust_user");

  RawSession leaving(port_);
  ASSERT_TRUE(leaving.login()) << process_->err();
  ASSERT_TRUE(leaving.send(query("BEGIN") + query("INSERT INTO stream_end_rows VALUES (1)")));
  ASSERT_EQ(leaving.until(), "CZT") << process_->err();
  ASSERT_EQ(leaving.until(), "CZT") << process_->err();
  // The next query in two writes, the first shorter than a message header;
  // the end of the stream right behind the second.
  const std::string next = query("SELECT 1");
  ASSERT_TRUE(leaving.send(next.substr(0, 3)));
  ASSERT_TRUE(leaving.read_by_pooler()) << process_->err();
  ASSERT_TRUE(leaving.send_and_end(next.substr(3)));
  EXPECT_EQ(leaving.until(), "TDCZT") << process_->err();
  EXPECT_TRUE(leaving.closed_by_peer()) << process_->err();

  // The one backend serves another client, outside any transaction.
  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  ASSERT_TRUE(next_client.send(query("SELECT count(*) FROM stream_end_rows")));
  EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
  EXPECT_EQ(pg.query_value("select count(*) from stream_end_rows"), "0");
  EXPECT_EQ(pg.query_value("select count(*) from pg_stat_activity where usename = 'trust_user' and state like "
                           "'idle in transaction%'"),
            "0");
}

// The pool's one backend is held by another client's transaction, so the
// batch waits for a take; its first message is read whole, the rest comes
// with the end of the stream behind it, and a cancel stops the batch before
// any backend saw it.
TEST_F(StreamEnd, AClientWhoseWaitingBatchWasCancelledIsLetGoWhenItsStreamEnds) {
  start("Smart", 1);
  RawSession holder(port_);
  ASSERT_TRUE(holder.login()) << process_->err();
  ASSERT_TRUE(holder.send(query("BEGIN")));
  ASSERT_EQ(holder.until(), "CZT") << process_->err();

  RawSession waiting(port_);
  ASSERT_TRUE(waiting.login()) << process_->err();
  const std::string batch = parse_bind_execute("SELECT 1") + kSync;
  const std::size_t parse_len = 1 + read_be32(batch, 1);
  ASSERT_TRUE(waiting.send(batch.substr(0, parse_len)));
  ASSERT_TRUE(waiting.read_by_pooler()) << process_->err();
  ASSERT_TRUE(waiting.send_and_end(batch.substr(parse_len)));
  ASSERT_TRUE(waiting.cancel()) << process_->err();
  EXPECT_EQ(waiting.until(), "E[57014]ZI") << process_->err();
  EXPECT_TRUE(waiting.closed_by_peer()) << process_->err();

  ASSERT_TRUE(holder.send(query("COMMIT")));
  EXPECT_EQ(holder.until(), "CZI") << process_->err();
}

// Forwards connections to PostgreSQL; once armed, the next bytes PostgreSQL
// sends on any of them go only in part (a message cut short), and that
// connection ends right behind them, as a backend that dies while it writes.
class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy listener");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (const auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    ::close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void arm() { armed_ = true; }
  bool cut() const { return cut_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // One thread polls every socket; a turn lasts at most 20 ms, so that the
  // destructor's stop is seen.
  void run() {
    std::array<char, 65536> buffer;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(server_port_);
        if (client >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
          pairs_.emplace_back(client, server);
        } else {
          ::close(client);
          ::close(server);
        }
        continue;
      }
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto [client, server] = pairs_[i];
        bool ended = false;
        if (fds[1 + 2 * i].revents != 0) {
          const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
          ended = n <= 0 || ::send(server, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (!ended && fds[2 + 2 * i].revents != 0) {
          const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
          if (n > 0 && armed_.exchange(false)) {
            // Part of a message, the end of the stream right behind it.
            (void)::send(client, buffer.data(), std::min<ssize_t>(n, 8), MSG_NOSIGNAL);
            cut_ = true;
            ended = true;
          } else {
            ended = n <= 0 || ::send(client, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
          }
        }
        if (ended) {
          ::close(client);
          ::close(server);
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }

  std::uint16_t server_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> armed_ = false;
  std::atomic<bool> cut_ = false;
  std::vector<std::pair<int, int>> pairs_;  // the proxy thread's only
};

// The answer's first bytes come with the backend's end right behind them:
// the session notices, ends, and the pool serves the next client on a new
// backend.
TEST_F(StreamEnd, ABackendThatEndsInsideAMessageIsNoticed) {
  CuttingProxy proxy(PgEnvironment::cluster().port());
  start("Smart", 1, proxy.port());
  RawSession client(port_);
  ASSERT_TRUE(client.login()) << process_->err();
  proxy.arm();
  ASSERT_TRUE(client.send(query("SELECT 1")));
  EXPECT_TRUE(client.closed_by_peer()) << process_->err();
  EXPECT_TRUE(proxy.cut());

  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  ASSERT_TRUE(next_client.send(query("SELECT 1")));
  EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
}

// Each case against PostgreSQL directly and through dunvo, in Smart and
// Session mode: the same messages come back.
class LateCancels : public StreamEnd, public testing::WithParamInterface<const char*> {
 protected:
  // Runs `scenario` directly and through dunvo; what each saw.
  template <typename Scenario>
  std::pair<std::string, std::string> both_ways(Scenario scenario) {
    const std::string direct = scenario(PgEnvironment::cluster().port());
    start(GetParam(), 1);
    return {direct, scenario(port_)};
  }
};

TEST_P(LateCancels, ACancelWhileNothingRunsStopsNoLaterStatement) {
  const auto [direct, pooled] = both_ways([&](std::uint16_t port) {
    RawSession client(port);
    if (!client.login()) return std::string("no login");
    // A Session's backend stays with it from its first statement on.
    if (!client.send(query("SELECT 1")) || client.until() != "TDCZI") return std::string("no first statement");
    // Nothing to stop: the cancel connection closes at once.
    if (!client.cancel()) return std::string("cancel not closed");
    // A statement in two writes, the first shorter than a message header;
    // it runs long enough for a stray cancel to stop it.
    const std::string statement = query("SELECT pg_sleep(1)");
    if (!client.send(statement.substr(0, 1)) || !client.read_by_pooler() || !client.send(statement.substr(1))) {
      return std::string("not sent");
    }
    return client.until();
  });
  EXPECT_EQ(direct, "TDCZI");
  EXPECT_EQ(pooled, direct) << process_->err();
}

TEST_P(LateCancels, ACancelStopsAStatementRunAfterExecuteAndFlush) {
  const auto [direct, pooled] = both_ways([&](std::uint16_t port) {
    RawSession client(port);
    if (!client.login()) return std::string("no login");
    if (!client.send(parse_bind_execute("SELECT pg_sleep(3) AS stream_end_flushed") + kFlush)) {
      return std::string("not sent");
    }
    // The statement runs (its ParseComplete and BindComplete wait in the
    // backend's output until the Flush behind the Execute is read).
    const std::string running = "select count(*) from pg_stat_activity where query like '%AS stream_end_flushed' "
                                "and state = 'active' and pid <> pg_backend_pid()";
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (PgEnvironment::cluster().query_value(running) != "1") {
      if (std::chrono::steady_clock::now() >= deadline) return std::string("never ran");
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 10);
    }
    if (!client.cancel()) return std::string("cancel not closed");
    std::string seen = client.until('E');
    if (!client.send(kSync)) return seen + " no sync";
    return seen + " " + client.until();
  });
  EXPECT_EQ(direct, "12E[57014] ZI");
  EXPECT_EQ(pooled, direct) << process_->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, LateCancels, testing::Values("Smart", "Session"));

// A client that sends its statement and ends its stream (shutdown of its
// writing side, no Terminate), then reads: PostgreSQL answers the statement
// in full and closes. Each case runs directly and through dunvo in Smart and
// Session mode with a pool of four backends, which must all stay (the one
// the client used reset, rolled back when the client left inside a
// transaction).
struct EndedStreamCase {
  const char* name;
  std::string batch;
  // The batch leaves a transaction open with a row inserted: the next
  // client must see neither.
  bool leaves_transaction = false;
};

void PrintTo(const EndedStreamCase& c, std::ostream* os) { *os << c.name; }

std::string rows(int n) {
  return "select g, repeat('w', 50) from generate_series(1, " + std::to_string(n) + ") g";
}

// The same rows with a pause half-way: the pooler has passed on all that
// came before it while the rest is still to come.
std::string rows_with_a_pause(int n) {
  return "select g, repeat('w', 50), case when g = " + std::to_string(n / 2) +
         " then pg_sleep(0.2) end from generate_series(1, " + std::to_string(n) + ") g";
}

const EndedStreamCase kEndedStreamCases[] = {
    {"Query2000", query(rows(2000))},
    {"Query100000", query(rows(100000))},
    {"Extended20000", parse_bind_execute(rows_with_a_pause(20000)) + kSync},
    {"InsideATransaction", query("begin; insert into stream_end_open values (1); " + rows_with_a_pause(2000)), true},
};

// The messages in `bytes` by kind, a run of one kind as "Dx2000",
// ReadyForQuery with its status, and the length; "cut" where a message
// does not end.
std::string message_summary(const std::string& bytes) {
  std::string out;
  char run_kind = 0;
  std::size_t run = 0;
  const auto end_run = [&] {
    if (run == 0) return;
    out += std::string(1, run_kind) + (run > 1 ? "x" + std::to_string(run) : "") + " ";
    run = 0;
  };
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const std::size_t len = read_be32(bytes, at + 1);
    if (len < 4 || at + 1 + len > bytes.size()) break;
    const char kind = bytes[at];
    if (kind != run_kind) end_run();
    run_kind = kind;
    ++run;
    if (kind == 'Z' && len == 5) {
      end_run();
      out.back() = bytes[at + 5];
      out += ' ';
      run_kind = 0;
    }
    at += 1 + len;
  }
  end_run();
  if (at != bytes.size()) out += "cut ";
  return out + "(" + std::to_string(bytes.size()) + " bytes)";
}

class EndedStream : public StreamEnd,
                    public testing::WithParamInterface<std::tuple<const char*, EndedStreamCase>> {
 protected:
  // What a client that sends the case's batch and ends its stream reads to
  // the end of the stream through `port`; "no login" or "stalled" when it
  // got no further.
  static std::string answer_to_ended_stream(std::uint16_t port) {
    RawSession client(port);
    if (!client.login()) return "no login";
    if (!client.send_and_end(std::get<1>(GetParam()).batch)) return "not sent";
    return client.until_end().value_or("stalled");
  }

  // The process ids of the trust user's backends, in order.
  static std::optional<std::string> backend_pids() {
    return PgEnvironment::cluster().query_value(
        "select coalesce(string_agg(pid::text, ',' order by pid), '') from pg_stat_activity where usename = "
        "'trust_user' and pid <> pg_backend_pid()");
  }

  // Polls the trust user's backends until there are `count` and none is in
  // a transaction or runs a statement; their process ids, or what the last
  // look saw.
  std::optional<std::string> settled_backends(int count) {
    const std::string settled = "select count(*) = " + std::to_string(count) +
                                " and count(*) filter (where state <> 'idle') = 0 from pg_stat_activity "
                                "where usename = 'trust_user'";
    if (pg_until(settled, "t") != "t") return "unsettled: " + backend_pids().value_or("?");
    return backend_pids();
  }
};

TEST_P(EndedStream, TheWholeAnswerComesBeforeTheEndAndThePoolStays) {
  const auto& [mode, c] = GetParam();
  const auto& pg = PgEnvironment::cluster();
  if (c.leaves_transaction) {
    pg.exec("drop table if exists stream_end_open");
    pg.exec("create table stream_end_open (id int)");
    pg.exec("grant all on stream_end_open to trust_user");
  }
  const std::string direct = answer_to_ended_stream(pg.port());
  const std::string ready = std::string("Z\0\0\0\x05", 5) + (c.leaves_transaction ? 'T' : 'I');
  ASSERT_TRUE(direct.ends_with(ready)) << message_summary(direct);
  ASSERT_EQ(pg_until("select count(*) from pg_stat_activity where usename = 'trust_user'", "0"), "0");

  constexpr int kBackends = 4;
  start(mode, kBackends);
  const auto before = settled_backends(kBackends);
  const std::string pooled = answer_to_ended_stream(port_);
  EXPECT_EQ(message_summary(pooled), message_summary(direct)) << process_->err();
  EXPECT_TRUE(pooled == direct) << "the same messages, other bytes";

  // Every backend is still there, idle and outside any transaction.
  EXPECT_EQ(settled_backends(kBackends), before) << process_->err();
  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  if (c.leaves_transaction) {
    ASSERT_TRUE(next_client.send(query("select count(*) from stream_end_open")));
    EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
    EXPECT_EQ(next_client.take_value(), "0");
  } else {
    ASSERT_TRUE(next_client.send(query("select 1")));
    EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
  }
  EXPECT_EQ(backend_pids(), before) << process_->err();
}

// A client that ends its stream behind an endless statement and then goes
// for good (it closes with the answer unread: a reset) ends its session at
// the first write to it that fails: the statement stops and the pool's one
// backend serves the next client.
TEST_F(StreamEnd, AClientGoneForGoodAfterItsStreamEndedLetsItsBackendGo) {
  start("Smart", 1);
  {
    RawSession leaving(port_);
    ASSERT_TRUE(leaving.login()) << process_->err();
    ASSERT_TRUE(leaving.send_and_end(
        query("select generate_series(1, 1000000000) as stream_end_endless, repeat('w', 50)")));
    ASSERT_TRUE(leaving.skip_to('D')) << process_->err();
  }
  const std::string running = "select count(*) from pg_stat_activity where query like '%as stream_end_endless%' "
                              "and pid <> pg_backend_pid()";
  EXPECT_EQ(pg_until(running, "0"), "0") << process_->err();
  RawSession next_client(port_);
  ASSERT_TRUE(next_client.login()) << process_->err();
  ASSERT_TRUE(next_client.send(query("select 1")));
  EXPECT_EQ(next_client.until(), "TDCZI") << process_->err();
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedStream,
                         testing::Combine(testing::Values("Smart", "Session"), testing::ValuesIn(kEndedStreamCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
