// The backend login and the simple-query exchange against a real PostgreSQL
// 15: every authentication method over TCP, a Unix socket and TLS, the
// server's refusals, and query answers.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>

#include "../scripted_peer.hpp"
#include "base/cursor.hpp"
#include "connection/asio.hpp"
#include "db_connection/establish.hpp"
#include "db_connection/single_value.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/startup.hpp"
#include "rt/runtime.hpp"
#include "test_support/pg_environment.hpp"

namespace {

namespace asio = boost::asio;
using connection::Connection;
using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using db_connection::ServerConfig;
using db_connection::test::chain;
using test_support::PgCluster;
using test_support::PgEnvironment;
using test_support::Transport;
namespace establish = db_connection::establish;
namespace sq = protocol::async_simple_query;

// Initialised before main runs, so the environment is installed before the first test asks for the
// cluster.
const auto* const pg_env = PgEnvironment::install();

constexpr std::array kTransports{Transport::tcp, Transport::unix_socket, Transport::tls};

c_strings::CString cstring(std::string_view s) { return c_strings::into_c_string(s); }

// TCP and TLS share the loopback address, as TLS is negotiated on an ordinary TCP connection. For
// a Unix socket the server names the file after its port: port 5432 gives ".s.PGSQL.5432" in the
// socket directory.
SocketAddr address_of(const PgCluster& pg, Transport transport) {
  if (transport == Transport::unix_socket) {
    const auto path = (pg.socket_dir() / (".s.PGSQL." + std::to_string(pg.port()))).string();
    return SocketAddr(*connection::addr::uds::UnixSocketAddr::from_path(path));
  }
  return SocketAddr(IpSocketAddr::v4({127, 0, 0, 1}, pg.port()));
}

// The password starts out empty and is set only when one is given, so std::nullopt reaches login
// as a missing password and not as an empty one.
ServerConfig config_for(const PgCluster& pg, Transport transport, std::string_view user,
                        std::optional<std::string_view> password, std::string_view database = PgCluster::kDatabase) {
  ServerConfig c{address_of(pg, transport), cstring(user), {}, cstring(database), {}};
  if (password) c.password = cstring(*password);
  return c;
}

// Trusts only the cluster's own CA file and requires a valid peer certificate, so a handshake with
// any other certificate authority fails.
connection::TlsConnector connector_for(const PgCluster& pg) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->load_verify_file(pg.ca_file().string());
  context->set_verify_mode(asio::ssl::verify_peer);
  return connection::TlsConnector{context};
}

// Opens the stream; over TLS asks the server for it (SSLRequest) and upgrades.
asio::awaitable<std::expected<Connection, std::string>> open(const PgCluster& pg, Transport transport) {
  auto c = co_await Connection::establish(address_of(pg, transport));
  if (!c) co_return std::unexpected(chain(c.error()));
  if (transport == Transport::tls) {
    // The first four bytes are the big-endian length 8, which counts itself; the request code
    // follows. Unlike later messages, this one has no type byte in front.
    const std::array<std::uint8_t, 8> ssl_request{0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    if (auto w = co_await c->write_all(ssl_request); !w) co_return std::unexpected(w.error().message);
    std::uint8_t answer = 0;
    // Exactly one byte is read, because whatever follows an 'S' belongs to the TLS handshake and
    // must stay on the stream.
    auto [ec, n] = co_await asio::async_read(*c, asio::buffer(&answer, 1), asio::as_tuple(asio::use_awaitable));
    if (ec || answer != 'S') co_return std::unexpected("server refused TLS");
    auto upgraded = co_await c->tls_connect(connector_for(pg), "localhost");
    if (!upgraded) co_return std::unexpected(chain(upgraded.error()));
  }
  co_return std::move(*c);
}

// What one login attempt left behind. On success ready and connection are set and error is empty.
// If a login step fails, login_error is set along with the text, but a failure to open the stream
// leaves only the text.
struct LoginResult {
  std::string error;  // empty on success
  std::optional<establish::Error> login_error;
  std::optional<establish::Ready> ready;
  std::optional<Connection> connection;
};

// Runs both phases in the order the code under test requires. The buffer dies with this coroutine,
// so the result may hold only data that owns its memory.
asio::awaitable<LoginResult> login(const PgCluster& pg, Transport transport, const ServerConfig& cfg) {
  auto c = co_await open(pg, transport);
  if (!c) co_return LoginResult{c.error()};
  std::vector<std::uint8_t> buffer(65536);
  if (auto r = co_await establish::login(*c, buffer, cfg); !r) {
    co_return LoginResult{chain(r.error()), r.error()};
  }
  auto ready = co_await establish::wait_for_ready(*c, buffer, true);
  // Both phases return the same error type, so a refusal that arrives after authentication also
  // ends up in login_error.
  if (!ready) co_return LoginResult{chain(ready.error()), ready.error()};
  // The connection moves out with the result, so that the caller can run queries on the session
  // just opened.
  co_return LoginResult{"", std::nullopt, std::move(*ready), std::move(*c)};
}

// Gives the value as text, the word NULL for a null, or the error chain, so a test compares one
// string in every case. The value is copied inside the callback because it points into the local
// buffer.
asio::awaitable<std::string> first_value(Connection& c, std::string_view sql, std::size_t buffer_size = 1024) {
  std::vector<std::uint8_t> buffer(buffer_size);
  auto r = co_await sq::single_value::single_value_query(c, buffer, sql, [](protocol::data_row::Value v) {
    return v ? std::string(reinterpret_cast<const char*>(v->data()), v->size()) : std::string("NULL");
  });
  co_return r ? *r : chain(r.error());
}

// Runs the task to its end on a runtime of its own, so nothing carries over from one login to the
// next.
template <typename T>
T block_on(asio::awaitable<T> task) {
  rt::Runtime runtime(0);
  return runtime.block_on(std::move(task));
}

// Returns a visible placeholder for a missing parameter, so a failed comparison shows that it was
// not reported.
std::string parameter(const establish::Ready& ready, std::string_view name) {
  for (const auto& p : ready.parameters) {
    if (p.name.view() == name) return std::string(p.value.view());
  }
  return "(absent)";
}

// Logs in with each user of the cluster over each transport and checks the session with real
// queries. All the findings go into one string, so a single comparison shows every difference at
// once.
TEST(BackendLogin, EveryMethodOverEveryTransport) {
  const auto& pg = PgEnvironment::cluster();
  for (const auto& user : PgCluster::users()) {
    for (const auto transport : kTransports) {
      SCOPED_TRACE(std::string(user.name) + " over " + std::string(test_support::transport_name(transport)));
      const auto cfg = config_for(pg, transport, user.name,
                                  user.password.empty() ? std::nullopt : std::optional(user.password));
      // The coroutine reaches cfg and transport through the lambda's captures, which live in the
      // lambda object. It is therefore a named variable that outlasts block_on, and the other
      // tests follow the same pattern.
      auto body = [&]() -> asio::awaitable<std::string> {
        auto r = co_await login(pg, transport, cfg);
        if (!r.error.empty()) co_return r.error;
        std::string out = r.ready->key_data ? "key " : "no key ";
        // Three characters are enough to fix the major version: a 15.x server gives "15.".
        out += parameter(*r.ready, "server_version").substr(0, 3) + " ";
        out += fmt::format("{} ", r.ready->status);
        out += co_await first_value(*r.connection, "SELECT true") + " ";
        out += co_await first_value(*r.connection, "SELECT current_user") + " ";
        // Asks the server whether this very session is encrypted, so a TLS case that silently
        // stayed in plain text would show "f" and fail.
        out += co_await first_value(*r.connection, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        co_return out;
      };
      // For a user over TLS the string reads "key 15. Idle t", then the user's name and "t"; over
      // the other two transports it ends in "f".
      EXPECT_EQ(block_on(body()), "key 15. Idle t " + std::string(user.name) +
                                      (transport == Transport::tls ? " t" : " f"));
    }
  }
}

// Over TLS the server offers SCRAM-SHA-256-PLUS and the login takes it; the
// server then checks the binding data against its own certificate, so the
// login succeeding proves the end-point hash. A wrong hash is refused.
TEST(BackendLogin, ScramWithChannelBinding) {
  const auto& pg = PgEnvironment::cluster();
  const auto password = PgCluster::kScramUserPassword;
  {
    // The inner block ends the log capture before the second exchange starts.
    db_connection::test::LogCapture capture(base::log::Level::Trace, "db_connection::establish");
    const auto cfg = config_for(pg, Transport::tls, PgCluster::kScramUser, password);
    auto body = [&]() -> asio::awaitable<std::string> { co_return (co_await login(pg, Transport::tls, cfg)).error; };
    EXPECT_EQ(block_on(body()), "");
    // The log line shows that the server offered the PLUS variant, and that is the condition for
    // sasl to choose it when an end-point hash is present.
    EXPECT_NE(std::find(capture.lines().begin(), capture.lines().end(),
                        "TRACE db_connection::establish SASL requested: [\"SCRAM-SHA-256-PLUS\", \"SCRAM-SHA-256\"]"),
              capture.lines().end());
  }

  // The same exchange driven step by step with a hash of another certificate.
  auto tampered = [&]() -> asio::awaitable<std::string> {
    // Repeats by hand what establish::login does, because login takes the hash from the stream
    // itself and leaves no way to pass another one.
    auto c = co_await open(pg, Transport::tls);
    if (!c) co_return c.error();
    std::vector<std::uint8_t> buffer(65536);
    auto builder = protocol::startup::StartupMessageBuilder::create(buffer);
    (void)builder->add_parameter(std::string_view("user"), PgCluster::kScramUser);
    (void)builder->add_parameter(std::string_view("database"), PgCluster::kDatabase);
    const auto total = *builder->build();
    (void)co_await c->write_all(std::span(buffer).first(total));

    auto hash = *c->tls_server_end_point();
    // Flipping one bit keeps the length right and makes the hash certain to differ from the real
    // one.
    hash[0] ^= 1;
    const auto user = cstring(PgCluster::kScramUser);
    const auto secret = cstring(password);
    establish::Authorization authorization(user, secret.as_c_str());
    for (;;) {
      using protocol::packet_kind::backend::BackendPacket;
      auto loaded = co_await protocol::async_load::load_packet<BackendPacket>(*c, buffer);
      if (!loaded) co_return loaded.error().message;
      // The refusal comes from the server as an ErrorResponse, so it is read here before process
      // would see the packet. The text is copied out because the parsed error borrows from the
      // buffer.
      if (loaded->kind == BackendPacket::ErrorResponse) {
        auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(std::span(buffer).first(loaded->body_length));
        co_return std::string(e->sqlstate_code.code()) + " " + std::string(e->message->view());
      }
      auto step = authorization.process(buffer, loaded->body_length, std::span<const std::uint8_t>(hash));
      if (!step) co_return step.error().message;
      if (step->kind == establish::AuthStep::Kind::Done) co_return "accepted";
      // ReadNext needs no action: the loop simply loads the next packet.
      if (step->kind == establish::AuthStep::Kind::SendResponse) {
        (void)co_await c->write_all(std::span(buffer).first(step->length));
      }
    }
  };
  // The password is the right one, so the changed hash is the only cause for refusal, and the code
  // is 28000 and not the 28P01 of a wrong password.
  EXPECT_EQ(block_on(tampered()), "28000 SCRAM channel binding check failed");
}

// Checks over each transport that a refused login reports the right cause: the server's SQLSTATE
// where the server refused, or this library's own text where the client gave up first.
TEST(BackendLogin, Refusals) {
  const auto& pg = PgEnvironment::cluster();
  struct Case {
    const char* name;
    std::string_view user;
    std::optional<std::string_view> password;
    std::string_view database;
    std::string code;  // SQLSTATE of the server's error, or our own error text
  };
  // The missing-password case never gets as far as a response: process fails as soon as the server
  // asks. The unknown database uses a user who needs no password, so that no password error can
  // come first.
  const std::vector<Case> cases{
      {"wrong cleartext password", PgCluster::kPasswordUser, "wrong", PgCluster::kDatabase, "28P01"},
      {"wrong md5 password", PgCluster::kMd5User, "wrong", PgCluster::kDatabase, "28P01"},
      {"wrong scram password", PgCluster::kScramUser, "wrong", PgCluster::kDatabase, "28P01"},
      {"no password", PgCluster::kMd5User, std::nullopt, PgCluster::kDatabase,
       "Password requested, but no password provided"},
      {"unknown database", PgCluster::kTrustUser, std::nullopt, "no_such_database", "3D000"},
  };
  for (const auto transport : kTransports) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::string(test_support::transport_name(transport)));
      const auto cfg = config_for(pg, transport, c.user, c.password, c.database);
      auto body = [&]() -> asio::awaitable<std::string> {
        auto r = co_await login(pg, transport, cfg);
        if (r.error.empty()) co_return "logged in";
        // Both phases fill server_error from an ErrorResponse, so the code is found here whichever
        // of them met the refusal.
        if (r.login_error && r.login_error->server_error) {
          co_return std::string(r.login_error->server_error->sqlstate_code.code());
        }
        // The bare message is enough for a login error; r.error is the fallback for a stream that
        // never opened.
        co_return r.login_error ? r.login_error->message : r.error;
      };
      EXPECT_EQ(block_on(body()), c.code);
    }
  }
}

// Runs each statement in a fresh session and compares either the value or the full chain of
// errors, outermost first and joined by " <- ".
TEST(SimpleQuery, RealAnswers) {
  const auto& pg = PgEnvironment::cluster();
  struct Case {
    const char* sql;
    std::size_t buffer;
    std::string result;
  };
  // In the last case the row does not fit the 1024-byte buffer. Its body is 2 bytes of column
  // count, 4 of value length and 2000 of text, which makes 2006, and the header's length adds its
  // own 4 to reach 2010.
  const std::vector<Case> cases{
      {"SELECT 1 + 1", 1024, "2"},
      {"SELECT NULL", 1024, "NULL"},
      {"SELECT 1 WHERE false", 1024, "No rows in a query response"},
      {"COPY (SELECT 1) TO STDOUT", 1024, "Unable to fetch a query response <- Copy queries are unsupported"},
      {"SELECT repeat('x', 2000)", 1024,
       "Unable to fetch a row from a query response <- Unable to receive a response to a query <- Provided buffer (1024) is "
       "shorter than a packet length (body_length = 2006, packet_id = 68 (D), raw_length = 2010)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto cfg = config_for(pg, Transport::tcp, PgCluster::kTrustUser, std::nullopt);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto r = co_await login(pg, Transport::tcp, cfg);
      if (!r.error.empty()) co_return r.error;
      // The small buffer applies to the query alone; the login before it uses its own of 65536
      // bytes.
      co_return co_await first_value(*r.connection, c.sql, c.buffer);
    };
    EXPECT_EQ(block_on(body()), c.result);
  }
}

// Checks that the server's own error can still be reached as data through the wrapped query error,
// and not just as text.
TEST(SimpleQuery, SyntaxErrorCarriesTheServerError) {
  const auto& pg = PgEnvironment::cluster();
  const auto cfg = config_for(pg, Transport::unix_socket, PgCluster::kTrustUser, std::nullopt);
  auto body = [&]() -> asio::awaitable<std::string> {
    auto r = co_await login(pg, Transport::unix_socket, cfg);
    if (!r.error.empty()) co_return r.error;
    std::vector<std::uint8_t> buffer(1024);
    auto v = co_await sq::single_value::single_value_query(*r.connection, buffer, "SELEC 1",
                                                           [](protocol::data_row::Value) { return 0; });
    if (v) co_return "no error";
    const auto& inner = v.error().query_error;
    // If either layer is missing, the whole chain is returned, so the failed comparison shows what
    // came instead.
    if (!inner || !inner->sql_error) co_return chain(v.error());
    co_return v.error().message + ": " + std::string(inner->sql_error->sqlstate_code.code());
  };
  // 42601 is PostgreSQL's SQLSTATE for a syntax error, here caused by the misspelt SELEC.
  EXPECT_EQ(block_on(body()), "Unable to fetch a query response: 42601");
}

}  // namespace
