// The codecs against a real PostgreSQL 15 server over plain TCP: our
// StartupMessage, password and SASL messages and CancelRequest are accepted,
// and what the server sends (authentication requests, parameter statuses, key
// data, rows, notices, errors) is framed and parsed as the server meant it.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "postgre_sql_errors/error.hpp"
#include "protocol/auth.hpp"
#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/notice.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/password.hpp"
#include "protocol/sasl.hpp"
#include "protocol/sql.hpp"
#include "protocol/startup.hpp"
#include "test_support/pg_environment.hpp"

namespace {
namespace asio = boost::asio;
using protocol::packet_kind::backend::BackendPacket;
using test_support::PgCluster;
using test_support::PgEnvironment;

// The initializer runs during static initialization, so the environment is installed before a test
// body asks PgEnvironment::cluster() for the server.
const auto* const pg_env = PgEnvironment::install();

// Bounds one frame, not one exchange: each call of next() gets a fresh 20 seconds.
constexpr auto kWait = std::chrono::seconds(20);

// A view, not a copy: the characters must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One raw protocol connection to the fixture's server.
class Session {
 public:
  // Connects synchronously and throws when that fails. The one buffer serves both directions:
  // outgoing messages are built in it and incoming bodies are loaded into it, so either use
  // overwrites what the other left.
  Session() : socket_(io_), buffer_(65536) {
    const auto& pg = PgEnvironment::cluster();
    socket_.connect({asio::ip::make_address("127.0.0.1"), pg.port()});
  }

  void send(std::span<const std::uint8_t> bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Sends the first `n` bytes of the buffer, where a builder or a cursor over buffer() has just
  // put a message.
  void send_written(std::size_t n) { send(std::span<const std::uint8_t>(buffer_.data(), n)); }

  // Sends the StartupMessage and reads nothing back; the server's first authentication request is
  // left for auth_request(). A failed ASSERT here returns from this helper, not from the test that
  // called it.
  void startup(std::string_view user) {
    auto b = protocol::startup::StartupMessageBuilder::create(buffer_);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->add_parameter("user", user));
    ASSERT_TRUE(b->add_parameter("database", PgCluster::kDatabase));
    ASSERT_TRUE(b->add_parameter("application_name", "wire_e2e"));
    auto n = b->build();
    ASSERT_TRUE(n);
    send_written(*n);
  }

  // The next frame; its body is `body()`.
  protocol::async_load::Loaded<BackendPacket> next() {
    // The outer optional tells a load that has not finished from one that has; the expected inside
    // tells a frame from a load error.
    std::optional<std::expected<protocol::async_load::Loaded<BackendPacket>, protocol::async_load::LoadError>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await protocol::async_load::load_packet<BackendPacket>(socket_, std::span(buffer_)));
        },
        asio::detached);
    // A context that ran out of work stays stopped. Without the restart, the second call of next()
    // would return from run_for at once with no frame.
    io_.restart();
    // Returns as soon as the load has finished, since no other work is queued, or when the limit
    // passes.
    io_.run_for(kWait);
    if (!out) {
      ADD_FAILURE() << "no frame within the time limit";
      // The suspended coroutine refers to `out` on this stack frame. Closing the socket makes its
      // pending read fail, and the run below lets it finish before the frame is unwound.
      socket_.close();
      io_.restart();
      io_.run();
      // ADD_FAILURE records the failure but does not stop, and there is no frame to return, so the
      // exception ends the test.
      throw std::runtime_error("timeout");
    }
    if (!*out) {
      ADD_FAILURE() << base::chain_form(out->error());
      throw std::runtime_error("load failed");
    }
    // Kept because body() takes its length from here.
    last_ = **out;
    return **out;
  }
  // A view into the shared buffer, valid until the next frame is loaded or a message is built
  // there. What must last longer has to be copied out.
  std::span<const std::uint8_t> body() const { return {buffer_.data(), last_.body_length}; }
  std::string body_text() const { return std::string(body().begin(), body().end()); }

  // Reads until ReadyForQuery, collecting the login results.
  void until_ready() {
    while (true) {
      auto f = next();
      switch (f.kind) {
        case BackendPacket::ParameterStatus: {
          auto p = protocol::parameter_status::ParameterStatus::parse(body());
          ASSERT_TRUE(p);
          // Copied into strings because the next frame overwrites the body. A name reported twice
          // keeps its latest value.
          parameters[std::string(p->first.view())] = std::string(p->second.view());
          break;
        }
        case BackendPacket::BackendKeyData:
          key = protocol::cancellation::BackendKeyData::parse(body());
          ASSERT_TRUE(key);
          break;
        case BackendPacket::ReadyForQuery:
          // The size is checked before the status byte is read, so an empty body fails the test
          // instead of being indexed.
          ASSERT_EQ(body().size(), 1u);
          status = protocol::common::ReadyForQuery::parse(body()[0]);
          ASSERT_TRUE(status);
          return;
        case BackendPacket::ErrorResponse:
          FAIL() << postgre_sql_errors::display::display(*postgre_sql_errors::PostgreErrorBorrowed::parse(body()));
        default:
          break;
      }
    }
  }

  // Builds the query over the last body and sends it without waiting. The caller must read up to
  // ReadyForQuery before it sends another, or the answers mix.
  void query(std::string_view sql) {
    auto n = protocol::sql::simple_query(buffer_, sql);
    ASSERT_TRUE(n);
    send_written(*n);
  }

  protocol::auth::Authentication auth_request() {
    auto f = next();
    // EXPECT rather than ASSERT, because the fatal assertions need a function that returns void.
    EXPECT_EQ(f.kind, BackendPacket::AuthenticationRequest) << body_text();
    auto a = protocol::auth::Authentication::parse(body());
    EXPECT_TRUE(a);
    return a->into_static();
  }

  std::vector<std::uint8_t>& buffer() { return buffer_; }

  std::map<std::string, std::string> parameters;
  std::optional<protocol::cancellation::BackendKeyData> key;
  std::optional<protocol::common::ReadyForQuery> status;

 private:
  // Declared before the socket, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> buffer_;
  protocol::async_load::Loaded<BackendPacket> last_{BackendPacket::ReadyForQuery, 0, 4};
};

TEST(WireE2E, TrustLoginRowsAndErrors) {
  Session s;
  s.startup(PgCluster::kTrustUser);
  // A trust user is asked for nothing: the first authentication message is already Ok.
  EXPECT_TRUE(s.auth_request().get_if<protocol::auth::Ok>());
  s.until_ready();
  EXPECT_EQ(s.status, protocol::common::ReadyForQuery::Idle);
  EXPECT_EQ(s.parameters["client_encoding"], "UTF8");
  EXPECT_EQ(s.parameters["application_name"], "wire_e2e");
  EXPECT_TRUE(s.parameters["server_version"].starts_with("15"));
  EXPECT_TRUE(s.key);

  s.query("SELECT 1, NULL::int, 'x'::text");
  std::vector<std::optional<std::string>> row;
  // Any kind but ReadyForQuery will do as a start; it just lets the loop begin.
  BackendPacket kind = BackendPacket::RowDescription;
  for (; kind != BackendPacket::ReadyForQuery;) {
    kind = s.next().kind;
    if (kind == BackendPacket::DataRow) {
      auto it = protocol::data_row::DataRow::parse(s.body());
      ASSERT_TRUE(it);
      // Three layers: no `col` ends the row, a `*col` without a value is a parse error, and an
      // empty `**col` is SQL NULL. The query's row thus gives "1", nullopt, "x", which keeps NULL
      // apart from an empty string.
      while (auto col = it->next()) {
        ASSERT_TRUE(*col);
        row.push_back(**col ? std::optional(std::string((**col)->begin(), (**col)->end())) : std::nullopt);
      }
    }
  }
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{"1", std::nullopt, "x"}));

  // An error in a transaction: ErrorResponse, then ReadyForQuery 'E'.
  s.query("BEGIN; SELECT 1/0;");
  // Held as an owned error, since the ReadyForQuery that follows is loaded over the body it was
  // parsed from.
  std::optional<postgre_sql_errors::PostgreError> error;
  while (true) {
    auto f = s.next();
    if (f.kind == BackendPacket::ErrorResponse) {
      auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(s.body());
      ASSERT_TRUE(e) << base::chain_form(e.error());
      error = e->into_owned();
    }
    if (f.kind == BackendPacket::ReadyForQuery) {
      // BEGIN opened a transaction block and the division failed inside it, so the session stays
      // in the failed state until a ROLLBACK.
      EXPECT_EQ(protocol::common::ReadyForQuery::parse(s.body()[0]),
                protocol::common::ReadyForQuery::FailedTransaction);
      break;
    }
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->severity, postgre_sql_errors::ErrorSeverity::ERROR);
  EXPECT_EQ(error->sqlstate_code, postgre_sql_errors_generated::DataException::DivisionByZero);
  EXPECT_TRUE(postgre_sql_errors::display::display(*error).starts_with("[ERROR] [22012] division by zero\n"))
      << postgre_sql_errors::display::display(*error);

  // ROLLBACK has to come first: in a failed transaction the server refuses the DO. RAISE puts 42
  // in place of the %, giving "hello 42".
  s.query("ROLLBACK; DO $$BEGIN RAISE NOTICE 'hello %', 42; END$$;");
  // Without this flag the loop would also pass when no notice came at all.
  bool saw_notice = false;
  while (true) {
    auto f = s.next();
    if (f.kind == BackendPacket::NoticeResponse) {
      const std::string shown = protocol::notice::NoticeResponseFormatter(s.body()).to_string();
      EXPECT_NE(shown.find("Severity: NOTICE\n"), std::string::npos) << shown;
      EXPECT_NE(shown.find("\nhello 42\n"), std::string::npos) << shown;
      saw_notice = true;
    }
    if (f.kind == BackendPacket::ReadyForQuery) break;
  }
  EXPECT_TRUE(saw_notice);
}

// Each block opens its own connection: a right MD5 answer, a wrong one, and a cleartext password.
TEST(WireE2E, PasswordLogins) {
  {
    Session s;
    s.startup(PgCluster::kMd5User);
    auto req = s.auth_request();
    const auto* md5 = req.get_if<protocol::auth::MD5Password>();
    ASSERT_TRUE(md5) << req.name();
    // The salt comes from this connection's request and enters the hash with the user name, so the
    // answer cannot be prepared before the request is read.
    const auto m = protocol::password::PasswordMessage::with_md5(as_bytes(PgCluster::kMd5User),
                                                                 as_bytes(PgCluster::kMd5UserPassword), md5->salt);
    base::Cursor c(s.buffer());
    auto n = m.write_to(c);
    ASSERT_TRUE(n);
    s.send_written(*n);
    EXPECT_TRUE(s.auth_request().get_if<protocol::auth::Ok>());
    s.until_ready();
  }
  {
    Session s;
    s.startup(PgCluster::kMd5User);
    auto req = s.auth_request();
    const auto m = protocol::password::PasswordMessage::with_md5(
        as_bytes(PgCluster::kMd5User), as_bytes("wrong"), req.get_if<protocol::auth::MD5Password>()->salt);
    base::Cursor c(s.buffer());
    s.send_written(*m.write_to(c));
    // Read with next() because an ErrorResponse is expected in place of Ok; auth_request() would
    // count that kind as a failure.
    auto f = s.next();
    ASSERT_EQ(f.kind, BackendPacket::ErrorResponse);
    auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(s.body());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->severity, postgre_sql_errors::ErrorSeverity::FATAL);
    EXPECT_EQ(e->sqlstate_code, postgre_sql_errors_generated::InvalidAuthorizationSpecification::InvalidPassword);
  }
  {
    Session s;
    s.startup(PgCluster::kPasswordUser);
    ASSERT_TRUE(s.auth_request().get_if<protocol::auth::CleartextPassword>());
    std::string pw(PgCluster::kPasswordUserPassword);
    // The password travels as a NUL-terminated string, and this payload is given as raw bytes, so
    // the terminator is added here.
    pw.push_back('\0');
    base::Cursor c(s.buffer());
    s.send_written(*protocol::password::PasswordMessage(protocol::MaybeOwnedBytes(as_bytes(pw))).write_to(c));
    EXPECT_TRUE(s.auth_request().get_if<protocol::auth::Ok>());
    s.until_ready();
  }
}

// Plays the client's side of SCRAM by hand with fixed text. It checks how the messages are wrapped
// and parsed, up to the server's refusal, and computes no proof.
TEST(WireE2E, SaslEnvelopes) {
  Session s;
  s.startup(PgCluster::kScramUser);
  auto req = s.auth_request();
  const auto* sasl = req.get_if<protocol::auth::SASL>();
  ASSERT_TRUE(sasl) << req.name();
  ASSERT_FALSE(sasl->mechanisms.empty());
  EXPECT_EQ(sasl->mechanisms.front().get().view(), "SCRAM-SHA-256");  // no -PLUS without TLS

  // The leading "n,," says that no channel binding is used. The user name is left empty because
  // PostgreSQL takes it from the StartupMessage.
  const std::string client_first = "n,,n=,r=rOprNGfwEbeRWgbNEkqO";
  const protocol::sasl::SASLInitialResponse initial{c_strings::CStr::literal("SCRAM-SHA-256"),
                                                    protocol::MaybeOwnedBytes(as_bytes(client_first))};
  base::Cursor c(s.buffer());
  s.send_written(*initial.write_to(c));
  auto cont = s.auth_request();
  const auto* data = cont.get_if<protocol::auth::SASLContinue>();
  ASSERT_TRUE(data) << cont.name();
  const std::string server_first(data->data.get().begin(), data->data.get().end());
  // The server's nonce must begin with the client's own and extend it; the salt and the iteration
  // count follow.
  EXPECT_TRUE(server_first.starts_with("r=rOprNGfwEbeRWgbNEkqO")) << server_first;
  EXPECT_NE(server_first.find(",s="), std::string::npos);
  EXPECT_NE(server_first.find(",i="), std::string::npos);

  // A proof that cannot be right is refused with an ErrorResponse we parse.
  const std::string nonce = server_first.substr(2, server_first.find(',') - 2);
  // The server expects its whole nonce back. From "r=abcXYZ,s=..." the comma is at 8, so substr(2,
  // 6) gives "abcXYZ". The proof is not derived from the password, so the refusal comes from
  // checking it.
  const std::string client_final = "c=biws,r=" + nonce + ",p=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const protocol::sasl::SASLResponse response{protocol::MaybeOwnedBytes(as_bytes(client_final))};
  base::Cursor c2(s.buffer());
  s.send_written(*response.write_to(c2));
  auto f = s.next();
  ASSERT_EQ(f.kind, BackendPacket::ErrorResponse);
  auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(s.body());
  ASSERT_TRUE(e) << base::chain_form(e.error());
  EXPECT_EQ(e->severity, postgre_sql_errors::ErrorSeverity::FATAL);
  EXPECT_EQ(e->sqlstate_code, postgre_sql_errors_generated::InvalidAuthorizationSpecification::InvalidPassword);
}

TEST(WireE2E, CancelRequestStopsARunningQuery) {
  Session busy;
  busy.startup(PgCluster::kTrustUser);
  busy.auth_request();
  busy.until_ready();
  ASSERT_TRUE(busy.key);
  // The query is only sent here; its answer is read after the cancel has gone out.
  busy.query("SELECT pg_sleep(60)");

  // Wait until the server runs it, then cancel from a second connection.
  const auto& pg = PgEnvironment::cluster();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A cancel that arrives before the statement runs would stop nothing, hence the poll. The
    // comparison is with the whole query text, so this polling statement, which merely contains
    // that text, does not count itself.
    auto active = pg.query_value("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' "
                                 "AND state = 'active'");
    if (active == "1") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the query never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // This connection sends no StartupMessage: a CancelRequest takes its place as the first message.
  Session canceller;
  // Four 4-byte fields: the length, the request code, the process ID and the secret key.
  std::array<std::uint8_t, 16> msg{};
  base::Cursor c(msg);
  ASSERT_EQ(protocol::cancellation::CancelRequest::from(*busy.key).write_to(c), 16u);
  canceller.send(msg);

  std::optional<postgre_sql_errors::PostgreError> error;
  // The error arrives on the busy connection, not on the cancelling one. If the cancel had no
  // effect, next() would give up after 20 seconds, well before the 60-second sleep ends.
  while (true) {
    auto f = busy.next();
    if (f.kind == BackendPacket::ErrorResponse) error = postgre_sql_errors::PostgreErrorBorrowed::parse(busy.body())->into_owned();
    if (f.kind == BackendPacket::ReadyForQuery) break;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->sqlstate_code, postgre_sql_errors_generated::OperatorIntervention::QueryCanceled);
}

}  // namespace
