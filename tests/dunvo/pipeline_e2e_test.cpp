// Pipelining and cancelling clients through the real dunvo program, in every
// relay mode: psycopg 3 pipelines, executemany (libpq's pipeline mode, which
// keeps sending while it reads) and a copy in many writes; raw clients whose
// answer the backend cuts at its buffer's edge until their next Flush, or
// whose answers outgrow the socket buffers; psycopg2's cancel() while an
// answer has begun and the backend is quiet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/dunvo_config.hpp"
#include "test_support/dunvo_process.hpp"
#include "test_support/pg_client.hpp"
#include "test_support/pg_environment.hpp"
#include "test_support/shell.hpp"
#include "test_support/wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DunvoProcess;
using test_support::PgEnvironment;
using test_support::free_loopback_port;
using test_support::run_shell;

const auto* const pg_env = PgEnvironment::install();

// Generous: only a bound on a hang (the runs share a loaded machine).
constexpr auto kLimit = std::chrono::milliseconds(120s);

// One dunvo per test, in the relay mode of the test's parameter.
class Pipeline : public testing::TestWithParam<const char*> {
 protected:
  Pipeline() {
    port_ = free_loopback_port();
    process_ = test_support::start_dunvo(
        dir_, test_support::DunvoConfig{.port = port_,
                                        .mode = GetParam(),
                                        .server_port = PgEnvironment::cluster().port(),
                                        .connections = test_support::trust_pair("{initial: 1, min: 1, max: 2}")}
                  .text());
    // Serving once a query goes through.
    (void)test_support::wait_serving(*process_, conninfo(), kLimit);
  }
  ~Pipeline() override {
    test_support::stop_dunvo(process_, kLimit);
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=trust_user dbname=postgres sslmode=disable gssencmode=disable";
  }

  // Runs a Python program with the system's interpreter (where the Debian
  // packages of psycopg live): exit status and output.
  std::pair<int, std::string> python(const std::string& program, const std::string& arg = "") {
    return test_support::run_python(program, {conninfo(), arg});
  }

  test_support::ScratchDir dir_{"pipeline"};
  std::uint16_t port_ = 0;
  std::unique_ptr<DunvoProcess> process_;
};

// A pipeline and an executemany of 2,000 statements each: libpq's pipeline
// mode sends Bind/Describe/Execute groups (with Flush) while it reads the
// answers, which the backend sends in pieces of its buffer's size.
TEST_P(Pipeline, Psycopg3PipelinesAndExecutemanyFinish) {
  const std::string table = std::string("pipelined_") + GetParam();
  const auto& pg = PgEnvironment::cluster();
  pg.exec("drop table if exists " + table);
  pg.exec("create table " + table + " (id int, payload text)");
  pg.exec("grant all on " + table + " to trust_user");
  const std::string program = R"py(import sys, psycopg
conninfo, table = sys.argv[1], sys.argv[2]
with psycopg.connect(conninfo, autocommit=True) as c:
    with c.pipeline():
        cur = c.cursor()
        for i in range(2000):
            cur.execute(f"insert into {table} values (%s, %s)", (i, 'x' * 40))
    c.cursor().executemany(f"insert into {table} values (%s, %s)", [(i, 'y' * 40) for i in range(2000, 4000)])
    # Answers larger than the backend's buffer, read back from the pipeline.
    with c.pipeline():
        curs = [c.cursor() for _ in range(2000)]
        for i, cur in enumerate(curs):
            cur.execute("select %s::int, repeat('z', 300)", (i,))
    print(sum(cur.fetchone()[0] for cur in curs))
    # A copy from the client in many writes: its ReadyForQuery waits for
    # copy data the relay must keep reading.
    with c.cursor().copy(f"copy {table} from stdin") as copy:
        for i in range(4000, 24000):
            copy.write_row((i, 'c' * 40))
    print(c.execute(f"select count(*), sum(id) from {table}").fetchone())
)py";
  auto [rc, out] = python(program, table);
  EXPECT_EQ(rc, 0) << out << process_->err();
  EXPECT_EQ(out, "1999000\n(24000, 287988000)\n") << process_->err();
  pg.exec("drop table if exists " + table);
}

// The raw protocol: the answer to Parse/Bind/Execute is larger than the
// backend's output buffer, so the backend sends its first pieces and keeps
// the rest, cut inside a DataRow, until the client's Flush, which the
// client sends only once the answer has begun.
class RawClient {
 public:
  // A hang shows as a failed read, not as a stuck test.
  explicit RawClient(std::uint16_t port) : fd_(test_support::wire::dial_loopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  void send(const std::string& bytes) { (void)test_support::wire::send_all(fd_, bytes); }

  // Reads messages until one of `kind` has come; the kinds seen in order, or
  // empty when the stream ended or stalled first. `body` gets that message's
  // body.
  std::string read_until(char kind, std::string* body = nullptr) {
    std::string kinds;
    for (;;) {
      std::string header = take(5);
      if (header.size() < 5) return {};
      const std::uint32_t len = (std::uint32_t(std::uint8_t(header[1])) << 24) |
                                (std::uint32_t(std::uint8_t(header[2])) << 16) |
                                (std::uint32_t(std::uint8_t(header[3])) << 8) | std::uint8_t(header[4]);
      std::string rest = take(len - 4);
      if (rest.size() < len - 4) return {};
      kinds += header[0];
      if (header[0] == kind) {
        if (body != nullptr) *body = rest;
        return kinds;
      }
    }
  }

 private:
  std::string take(std::size_t n) {
    while (buffer_.size() < n) {
      char chunk[16384];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

  int fd_ = -1;
  std::string buffer_;
};

using test_support::wire::cstr;
using test_support::wire::startup_packet;
using test_support::wire::frame;

TEST_P(Pipeline, AnAnswerCutAtTheBackendsBufferEdgeGoesOnAfterTheClientsFlush) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.send(startup_packet());
  ASSERT_NE(client.read_until('Z'), "") << process_->err();

  // 40,000 bytes of one row: two pieces of the backend's 8 KiB buffer go at
  // once, the rest waits for Flush or Sync.
  client.send(test_support::wire::parse_bind_execute("select repeat('x', 40000)"));
  // The answer has begun: ParseComplete and BindComplete are through.
  ASSERT_EQ(client.read_until('2'), "12") << process_->err();
  client.send(frame('H', ""));
  std::string row;
  EXPECT_EQ(client.read_until('C'), "DC") << process_->err();
  client.send(frame('S', ""));
  EXPECT_EQ(client.read_until('Z'), "Z") << process_->err();

  // The session goes on as usual.
  client.send(frame('Q', cstr("select 2")));
  EXPECT_EQ(client.read_until('D', &row), "TD") << process_->err();
  EXPECT_NE(row.find('2'), std::string::npos);
  EXPECT_EQ(client.read_until('Z'), "CZ") << process_->err();
}

// A client that writes a long pipeline while it reads the answers on
// another thread, as libpq does. Large parameters come back as large
// answers (megabytes both ways), which outgrow the socket buffers: the
// backend stops reading until its output is read, and a write to it waits
// meanwhile.
TEST_P(Pipeline, APipelineWhoseAnswersOutgrowTheSocketBuffersFinishes) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.send(startup_packet());
  ASSERT_NE(client.read_until('Z'), "") << process_->err();
  constexpr int kStatements = 60;
  const std::string value(300'000, 'x');
  std::string bind = cstr("") + cstr("") + std::string(2, '\0') + std::string("\x00\x01", 2);
  for (int shift = 24; shift >= 0; shift -= 8) bind += static_cast<char>((value.size() >> shift) & 0xff);
  bind += value + std::string(2, '\0');
  const std::string group = frame('B', bind) + frame('E', cstr("") + std::string(4, '\0')) + frame('H', "");
  std::thread writer([&] {
    client.send(frame('P', cstr("") + cstr("select $1::text") + std::string(2, '\0')));
    for (int i = 0; i < kStatements; ++i) client.send(group);
    client.send(frame('S', ""));
  });
  int completed = 0;
  for (;;) {
    const std::string kinds = client.read_until('C');
    if (kinds.empty()) break;
    if (++completed == kStatements) break;
  }
  writer.join();
  EXPECT_EQ(completed, kStatements) << process_->err();
  EXPECT_EQ(client.read_until('Z'), "Z") << process_->err();
}

// psycopg2's cancel() once the answer has begun and the backend is quiet: a
// DO block that has sent a NOTICE and sleeps, and rows that stream slowly.
// The client waits (asynchronous mode) until the notices show that the
// answer is flowing, then cancels; the statement ends with 57014 and the
// session stays usable.
TEST_P(Pipeline, Psycopg2CancelAfterTheAnswerBegan) {
  const std::string program = R"py(import sys, select, psycopg2, psycopg2.extensions as ext
def wait(c):
    while True:
        state = c.poll()
        if state == ext.POLL_OK:
            return
        select.select([c.fileno()] if state == ext.POLL_READ else [], [c.fileno()] if state == ext.POLL_WRITE else [], [])
c = psycopg2.connect(sys.argv[1], async_=1)
wait(c)
cur = c.cursor()
statements = [
    ("DO $$ BEGIN RAISE NOTICE 'sleeping'; PERFORM pg_sleep(300); END $$", 1),
    ("create function pg_temp.slow_row(i int) returns int language plpgsql as $f$ begin "
     "raise notice 'row %', i; if i > 2 then perform pg_sleep(300); end if; return i; end $f$; "
     "select pg_temp.slow_row(i), repeat('x', 10000) from generate_series(1, 5) i", 3),
]
for sql, notices in statements:
    del c.notices[:]
    cur.execute(sql)
    while len(c.notices) < notices:
        select.select([c.fileno()], [], [])
        c.poll()
    c.cancel()
    try:
        wait(c)
        print("completed")
    except psycopg2.Error as e:
        print(e.pgcode)
    cur.execute("select 42")
    wait(c)
    print(cur.fetchone()[0])
)py";
  auto [rc, out] = python(program);
  EXPECT_EQ(rc, 0) << out << process_->err();
  EXPECT_EQ(out, "57014\n42\n57014\n42\n") << process_->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, Pipeline, testing::Values("Smart", "Session", "LoadBalancer"));

}  // namespace
