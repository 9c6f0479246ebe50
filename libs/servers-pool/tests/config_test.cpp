// Reading and verifying the `server` section and `servers_retry_back_off`:
// defaults, the reader's error texts and which error comes first, and the
// verification order with its texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/testing/log_capture.hpp"
#include "rt/rt.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/server/settings.hpp"
#include "yaml_strict/document.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::back_off::BackOffConfig;
using servers_pool::config::ServerConfig;
using servers_pool::config::connection::AuthKind;
using servers_pool::config::tls::TlsProtocol;
using servers_pool::server::server_address::ServerAddress;

// Reads the value of the top-level `server` key of `text`.
std::expected<ServerConfig, std::string> read_server(std::string_view text) {
  // The `parse: ` prefix tells a broken YAML text in a test apart from an error raised by the
  // configuration reader.
  auto doc = yaml_strict::parse(text);
  if (!doc) return std::unexpected("parse: " + doc.error().message);
  auto server = doc->root().find("server");
  if (!server) return std::unexpected(std::string("no server key"));
  // The reader is handed the value below `server`, not the document root, yet the texts expected
  // further down name full paths such as `server.connections`.
  auto config = ServerConfig::from_yaml(*server);
  // Just the message survives, so the tests of this helper compare texts and not error kinds.
  if (!config) return std::unexpected(config.error().message);
  // Dereferencing a named result gives an lvalue, so without the move the whole configuration
  // would be copied into the returned value.
  return std::move(*config);
}

// Works like `read_server` for the other top-level key, which stands beside `server` and not
// inside it.
std::expected<BackOffConfig, std::string> read_back_off(std::string_view text) {
  auto doc = yaml_strict::parse(text);
  if (!doc) return std::unexpected("parse: " + doc.error().message);
  auto node = doc->root().find("servers_retry_back_off");
  if (!node) return std::unexpected(std::string("no key"));
  auto config = BackOffConfig::from_yaml(*node);
  if (!config) return std::unexpected(config.error().message);
  return *config;
}

// Holds no more than the reader insists on: the error table shows that dropping the address,
// `connections`, `username` or `backends` is refused. The settings test at the end also reads it
// and relies on its user, its absent database and the default rate limit, so a change here affects
// both tests.
constexpr std::string_view kMinimal = R"(
server:
  address: {Tcp: "127.0.0.1:5432"}
  connections:
    - username: alice
      backends: {initial: 1, min: 0, max: 5}
)";

TEST(ServerConfigRead, MinimalSectionTakesEveryDefault) {
  auto c = read_server(kMinimal);
  ASSERT_TRUE(c) << c.error();
  // Stops the test here on a wrong count, because the next line indexes the first element.
  ASSERT_EQ(c->connections.size(), 1u);
  const auto& conn = c->connections[0];
  EXPECT_EQ(conn.username, "alice");
  EXPECT_FALSE(conn.password);
  EXPECT_FALSE(conn.database);
  // With no database given, the user name stands in for it; `database` itself stays empty.
  EXPECT_EQ(conn.database_or_user(), "alice");
  EXPECT_EQ(conn.backends.initial, 1u);
  EXPECT_EQ(conn.backends.max, 5u);
  EXPECT_TRUE(conn.options.empty());
  EXPECT_FALSE(conn.client_auth);
  // An absent `tls_client` on a connection stays absent, whereas the section-wide one, checked
  // below, becomes a default-constructed configuration. That keeps "not given" distinguishable
  // from "given with default values".
  EXPECT_FALSE(conn.tls_client);

  const auto& g = c->global;
  EXPECT_EQ(g.inactive_timeout, 60s);
  EXPECT_EQ(g.check_interval, 60s);
  EXPECT_EQ(g.lifetime, 600s);
  EXPECT_EQ(g.heart_beat_interval, 1s);
  EXPECT_EQ(g.host_resolution_timeout, 5s);
  EXPECT_EQ(g.rate_limiting.interval, 1s);
  EXPECT_EQ(g.rate_limiting.allowance, 10u);
  EXPECT_EQ(g.tls_client, servers_pool::config::tls::TlsClientConfig{});
  // `address()` hands back a pointer, so it is checked before the next line dereferences it.
  ASSERT_NE(g.cluster.address(), nullptr);
  EXPECT_EQ(g.cluster.address()->to_string(), "127.0.0.1:5432");
  // Passes because both bounds hold: the minimum 0 and the initial 1 are not above the maximum 5.
  EXPECT_TRUE(c->verify());
}

// Each duration and the allowance differ from the defaults checked above, so a key that was
// silently skipped would show: `inactive_timeout`, for example, must give 120 s and not 60 s.
TEST(ServerConfigRead, EveryKeyGiven) {
  auto c = read_server(R"(
server:
  inactive_timeout: 2 min
  check_interval: 10 sec
  lifetime: 15 min
  heart_beat_interval: 500ms
  host_resolution_timeout: 1 min 30 sec
  allowance: 3
  interval: 250ms
  address: {Unix: /run/pg/.s.PGSQL.5432}
  lifetim: 5 sec
  tls_client: {only_tls: true, min_protocol_version: TLSv12, domain_override: db.example}
  connections:
    - username: alice
      password: "1234"
      database: app
      backends: {initial: 2, min: 3, max: 5}
      options: {application_name: dunvo, search_path: public}
      client_auth: {method: MD5}
      tls_client: {use_sni: false}
    - username: bob
      password: ~
      database: null
      backends: {initial: 0, min: 0, max: 1}
      client_auth: {method: Scram-SHA-256, password: other}
      unknown_key: [1, 2]
)");
  ASSERT_TRUE(c) << c.error();
  const auto& g = c->global;
  EXPECT_EQ(g.inactive_timeout, 120s);
  EXPECT_EQ(g.check_interval, 10s);
  EXPECT_EQ(g.lifetime, 900s);  // the misspelt key is ignored
  EXPECT_EQ(g.heart_beat_interval, 500ms);
  // The parts of a duration add up: 1 min 30 sec is 60 s + 30 s = 90 s.
  EXPECT_EQ(g.host_resolution_timeout, 90s);
  EXPECT_EQ(g.rate_limiting.allowance, 3u);
  EXPECT_EQ(g.rate_limiting.interval, 250ms);
  ASSERT_NE(g.cluster.address(), nullptr);
  EXPECT_EQ(*g.cluster.address(), ServerAddress(ServerAddress::Unix{"/run/pg/.s.PGSQL.5432"}));
  EXPECT_TRUE(g.tls_client.only_tls);
  EXPECT_EQ(g.tls_client.min_protocol_version, TlsProtocol::TLSv12);
  EXPECT_EQ(g.tls_client.domain_override, "db.example");

  ASSERT_EQ(c->connections.size(), 2u);
  const auto& alice = c->connections[0];
  // The quotes in the YAML make this a string. The error table shows an unquoted number being
  // refused where a string is wanted, for `username: 12`.
  EXPECT_EQ(alice.password, "1234");
  // A database that is given takes precedence over the user name.
  EXPECT_EQ(alice.database_or_user(), "app");
  EXPECT_EQ(alice.options.at("application_name"), "dunvo");
  ASSERT_TRUE(alice.client_auth);
  // Method names are matched without regard to case: `MD5` here, `Scram-SHA-256` for the second
  // connection, and lower-case spellings in the verification table.
  EXPECT_EQ(alice.client_auth->method, AuthKind::Md5);
  // A connection's own tls_client replaces the section's entirely: keys it
  // does not give take the defaults, not the section's values.
  ASSERT_TRUE(alice.tls_client);
  EXPECT_FALSE(alice.tls_client->use_sni);
  EXPECT_FALSE(alice.tls_client->only_tls);
  EXPECT_FALSE(alice.tls_client->min_protocol_version);

  // Covers both spellings of a YAML null, `~` for the password and `null` for the database. The
  // entry's `unknown_key` must not stop the reading either.
  const auto& bob = c->connections[1];
  EXPECT_FALSE(bob.password);  // null is absent
  EXPECT_FALSE(bob.database);
  EXPECT_EQ(bob.client_auth->method, AuthKind::ScramSha256);
  // The password under `client_auth` is kept apart from the connection's own, which is absent for
  // this user.
  EXPECT_EQ(bob.client_auth->password, "other");
  // The first connection starts 2 backends with a minimum of 3, and that is accepted: the initial
  // amount is held against the maximum 5, not against the minimum. Its MD5 method makes do with
  // the connection's password, while the second connection's SCRAM has its own.
  EXPECT_TRUE(c->verify());
}

// `address` comes before `pendrel`, so it decides the cluster and the contents of `pendrel` cause
// no error, although a `pendrel` without `ip` is refused when it is read. `address_again` shows
// that a key must match in full. The table row "first cluster key wins" checks the opposite case,
// where the earlier key is the faulty one.
TEST(ServerConfigRead, FirstClusterKeyInFileOrderWins) {
  auto c = read_server(R"(
server:
  connections: [{username: a, backends: {initial: 0, min: 0, max: 1}}]
  address: {Tcp: "db1:5432"}
  address_again: 1
  pendrel: {whatever: 1}
)");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->global.cluster.address()->to_string(), "db1:5432");
}

struct ReadErrorCase {
  // Printed when a document reads without the expected error. The generated tests themselves are
  // numbered by gtest, since the suite is instantiated without a name generator.
  const char* name;
  const char* yaml;
  const char* expected;  // the error text contains this
};

class ServerConfigReadErrors : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ServerConfigReadErrors, Reports) {
  auto c = read_server(GetParam().yaml);
  // Has to stop the test: the lines after it call `error()`, which is valid only when the result
  // holds no value.
  ASSERT_FALSE(c) << GetParam().name;
  // A substring match lets a row leave out the path in front of the message; a row that includes
  // it, such as `server.patroni: missing field`, checks the path as well.
  EXPECT_NE(c.error().find(GetParam().expected), std::string::npos) << c.error();
}

// Both macros are string literals, so a row can join them with its own text by adjacent-literal
// concatenation and still be a plain `const char*`. Each is one complete line with a two-space
// indent and its own line end, which places it directly under `server:`.
#define CONN "  connections: [{username: a, backends: {initial: 0, min: 0, max: 1}}]\n"
// Rows about the cluster address leave this out and write their own, or none at all.
#define ADDR "  address: {Tcp: \"127.0.0.1:5432\"}\n"

// Some rows pin down order or limits as well as texts. `{max: 2}` lacks both `initial` and `min`,
// and `initial` is the one named. `backends: null` reports the same missing field as a map without
// keys. NUL positions count from zero: in `al\0ice` the byte is at 2. Port 65536 is one above the
// largest 16-bit value, 65535. `use_sni: no` is a string here, not a boolean. The doubled
// backslashes let the YAML parser, not the C++ compiler, turn `\0` into a NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerConfigReadErrors,
    ::testing::Values(
        ReadErrorCase{"not a map", "server: 5", "invalid type: integer `5`, expected struct ServerConfig"},
        ReadErrorCase{"no connections", "server:\n" ADDR, "missing field `connections`"},
        ReadErrorCase{"empty connections", "server:\n" ADDR "  connections: []\n",
                      "server.connections: invalid length 0, expected at least one element"},
        ReadErrorCase{"entry not a map", "server:\n" ADDR "  connections: [alice]\n",
                      "expected struct ServerConnectionCfg"},
        ReadErrorCase{"no cluster key", "server:\n" CONN,
                      "no variant of enum ClusterConfig found in flattened data"},
        ReadErrorCase{"backends null", "server:\n" ADDR "  connections: [{username: a, backends: null}]\n",
                      "missing field `initial`"},
        ReadErrorCase{"backends order", "server:\n" ADDR "  connections: [{username: a, backends: {max: 2}}]\n",
                      "missing field `initial`"},
        ReadErrorCase{"backends min", "server:\n" ADDR "  connections: [{username: a, backends: {initial: 1}}]\n",
                      "missing field `min`"},
        ReadErrorCase{"zero max", "server:\n" ADDR "  connections: [{username: a, backends: {initial: 0, min: 0, max: 0}}]\n",
                      "invalid value: integer `0`, expected a nonzero usize"},
        ReadErrorCase{"no username", "server:\n" ADDR "  connections: [{backends: {initial: 0, min: 0, max: 1}}]\n",
                      "missing field `username`"},
        ReadErrorCase{"numeric user", "server:\n" ADDR "  connections: [{username: 12, backends: {initial: 0, min: 0, max: 1}}]\n",
                      "invalid type: integer `12`, expected a string"},
        ReadErrorCase{"nul in user", "server:\n" ADDR "  connections: [{username: \"al\\0ice\", backends: {initial: 0, min: 0, max: 1}}]\n",
                      "nul byte found in provided data at position: 2"},
        ReadErrorCase{"nul in option", "server:\n" ADDR "  connections: [{username: a, options: {x: \"a\\0\"}, backends: {initial: 0, min: 0, max: 1}}]\n",
                      "nul byte found in provided data at position: 1"},
        ReadErrorCase{"unknown method", "server:\n" ADDR "  connections: [{username: a, client_auth: {method: Kerberos}, backends: {initial: 0, min: 0, max: 1}}]\n",
                      "unknown variant `kerberos`, expected one of `trust`, `md5`, `scram-sha-256`"},
        ReadErrorCase{"bare number duration", "server:\n" ADDR CONN "  lifetime: 600\n", "expected a duration"},
        ReadErrorCase{"bad duration", "server:\n" ADDR CONN "  heart_beat_interval: soon\n",
                      "server.heart_beat_interval: invalid value: string \"soon\", expected a duration"},
        ReadErrorCase{"zero interval", "server:\n" ADDR CONN "  interval: 0s\n", "expected a non-zero duration"},
        ReadErrorCase{"zero allowance", "server:\n" ADDR CONN "  allowance: 0\n",
                      "invalid value: integer `0`, expected a nonzero usize"},
        ReadErrorCase{"address without port", "server:\n" CONN "  address: {Tcp: db1}\n",
                      "Looks like a host address, but semicolon and port are missing"},
        ReadErrorCase{"empty port", "server:\n" CONN "  address: {Tcp: \"db1:\"}\n", "Invalid port number"},
        ReadErrorCase{"port too large", "server:\n" CONN "  address: {Tcp: \"db1:65536\"}\n", "Invalid port number"},
        ReadErrorCase{"negative port", "server:\n" CONN "  address: {Tcp: \"db1:-1\"}\n", "Invalid port number"},
        ReadErrorCase{"unknown address form", "server:\n" CONN "  address: {Udp: \"db1:1\"}\n",
                      "unknown variant `Udp`, expected `Tcp` or `Unix`"},
        ReadErrorCase{"address form alone", "server:\n" CONN "  address: Tcp\n",
                      "invalid type: unit variant, expected newtype variant"},
        ReadErrorCase{"pendrel without ip", "server:\n" CONN "  pendrel: {}\n  address: {Tcp: \"db1:1\"}\n",
                      "missing field `ip`"},
        ReadErrorCase{"first cluster key wins", "server:\n" CONN "  patroni: {}\n  address: {Tcp: \"db1:1\"}\n",
                      "server.patroni: missing field `nodes`"},
        ReadErrorCase{"sni as text", "server:\n" ADDR CONN "  tls_client: {use_sni: no}\n",
                      "invalid type: string \"no\", expected a boolean"},
        ReadErrorCase{"tls not a map", "server:\n" ADDR CONN "  tls_client: [1]\n", "expected struct TlsClientConfig"},
        ReadErrorCase{"unknown protocol", "server:\n" ADDR CONN "  tls_client: {max_protocol_version: TLSv13}\n",
                      "unknown variant `TLSv13`, expected one of `TLSv10`, `TLSv11`, `TLSv12`"},
        ReadErrorCase{"root certificate form", "server:\n" ADDR CONN "  tls_client: {root_certificates: [{CRT: /x}]}\n",
                      "unknown variant `CRT`, expected `DER` or `PEM`"},
        // A malformed identity is an error rather than no identity.
        ReadErrorCase{"PEM without key", "server:\n" ADDR CONN "  tls_client: {PEM: {cert_path: /c.pem}}\n",
                      "server.tls_client.PEM: missing field `key_path`"},
        ReadErrorCase{"DER path type", "server:\n" ADDR CONN "  tls_client: {DER: {path: 5}}\n",
                      "invalid type: integer `5`, expected a string"},
        ReadErrorCase{"DER not a map", "server:\n" ADDR CONN "  tls_client: {DER: /x.p12}\n",
                      "expected struct variant TlsIdentity::DER"}));

#undef CONN
#undef ADDR

// `connections` is written last on purpose: `lifetime` comes earlier in the text, so reporting in
// plain file order would name it instead.
TEST(ServerConfigRead, ConnectionsAreReadBeforeTheSectionWideKeys) {
  // Both the entry and `lifetime` are wrong: the entry is reported, since
  // `connections` is taken as the keys are walked.
  auto c = read_server(R"(
server:
  lifetime: 600
  address: {Tcp: "127.0.0.1:5432"}
  connections: [{username: 1, backends: {initial: 0, min: 0, max: 1}}]
)");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("username"), std::string::npos) << c.error();
}

// Ordinary type errors quote the offending value, as in `string "soon"`, so a password needs
// separate treatment. The three forms fail for different reasons: a map, a sequence, and a string
// containing a NUL byte.
TEST(ServerConfigRead, PasswordsNeverAppearInReadingErrors) {
  for (const char* password : {"{x: hunter2}", "[hunter2]", "\"hunter2\\0\""}) {
    const std::string yaml = std::string("server:\n  address: {Tcp: \"127.0.0.1:5432\"}\n") +
                             "  connections: [{username: a, password: " + password +
                             ", backends: {initial: 0, min: 0, max: 1}}]\n";
    auto c = read_server(yaml);
    ASSERT_FALSE(c) << yaml;
    EXPECT_EQ(c.error().find("hunter2"), std::string::npos) << c.error();
    // The value is withheld but its place is still named, so the faulty entry can be found.
    EXPECT_NE(c.error().find("server.connections[0].password"), std::string::npos) << c.error();
  }
  // The same rule for the password nested under `client_auth`, which is a separate field from the
  // connection's own.
  auto c = read_server(R"(
server:
  address: {Tcp: "127.0.0.1:5432"}
  connections: [{username: a, client_auth: {method: md5, password: {s: hunter2}}, backends: {initial: 0, min: 0, max: 1}}]
)");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().find("hunter2"), std::string::npos) << c.error();
}

// Three different passwords are set, one each for the connection, its client authentication and
// its TLS identity, so a leak shows which of them was printed.
TEST(ServerConfigDebug, ShowsPasswordsOnlyAsTheirLength) {
  auto c = read_server(R"(
server:
  address: {Tcp: "127.0.0.1:5432"}
  connections:
    - username: alice
      password: hunter2
      backends: {initial: 0, min: 0, max: 1}
      client_auth: {method: md5, password: swordfish}
      tls_client: {DER: {path: /id.p12, password: tiger}}
)");
  ASSERT_TRUE(c) << c.error();
  const std::string shown = c->connections[0].debug();
  for (const char* secret : {"hunter2", "swordfish", "tiger"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  // `hunter2` has 7 characters, hence `<7 bytes>`.
  EXPECT_NE(shown.find("password: Some(<7 bytes>)"), std::string::npos) << shown;
  // The path of the identity stays visible. This also shows that the identity is printed at all,
  // so the missing `tiger` is not simply due to the identity being left out.
  EXPECT_NE(shown.find("/id.p12"), std::string::npos) << shown;
}

// ---- verification ----

struct VerifyCase {
  const char* name;
  // Appended right after `connections: ` on the same line, so it has to be in flow style.
  const char* connections;  // YAML sequence
  const char* expected;     // empty: passes; else the top error's text
  // Not looked at when `expected` is empty.
  const char* cause;        // the connection error's text
};

class ServerConfigVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ServerConfigVerify, Checks) {
  const auto& p = GetParam();
  auto c = read_server(std::string("server:\n  address: {Tcp: \"127.0.0.1:5432\"}\n  connections: ") + p.connections);
  // Each row must be readable: a mistake in its YAML stops the test here and is not taken for a
  // verification failure.
  ASSERT_TRUE(c) << c.error();
  auto verified = c->verify();
  if (std::string_view(p.expected).empty()) {
    // The streamed text is evaluated only if the expectation fails, so `error()` is not called on
    // a successful result.
    EXPECT_TRUE(verified) << p.name << ": " << base::chain_form(verified.error());
    return;
  }
  ASSERT_FALSE(verified) << p.name;
  EXPECT_EQ(verified.error().kind, servers_pool::config::ServerConfigVerificationErrorKind::ConnectionMisconfigured);
  // The whole text is compared, unlike in the reading table, because quoting and the `None` or
  // `Some(...)` form of the database are part of what is checked.
  EXPECT_EQ(verified.error().message, p.expected);
  // The cause hangs off the outer error as its source and must be present before it is
  // dereferenced.
  ASSERT_TRUE(verified.error().source);
  EXPECT_EQ(verified.error().source->message, p.cause);
}

// "max below min first" breaks two rules at once: the maximum 3 is below the minimum 5, and the
// initial 9 is above the maximum 3. The first of these is reported. "second connection" shows that
// checking goes on past a valid entry, and that a tab, a double quote and a single quote are
// escaped in the message. With two bad connections, the earlier one is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerConfigVerify,
    ::testing::Values(
        VerifyCase{"initial below min", "[{username: a, backends: {initial: 2, min: 3, max: 5}}]", "", ""},
        VerifyCase{"all zero", "[{username: a, backends: {initial: 0, min: 0, max: 1}}]", "", ""},
        VerifyCase{"max below min first",
                   "[{username: alice, backends: {initial: 9, min: 5, max: 3}}]",
                   "A connection (user \"alice\", db None) is misconfigured",
                   "The maximum amount of backends (3) is lesser than the minimum (5)"},
        VerifyCase{"initial above max", "[{username: alice, database: app, backends: {initial: 6, min: 0, max: 5}}]",
                   "A connection (user \"alice\", db Some(\"app\")) is misconfigured",
                   "The initial amount of connection (6) is greater than the maximum (5)"},
        VerifyCase{"md5 without password",
                   "[{username: a, client_auth: {method: MD5}, backends: {initial: 0, min: 0, max: 1}}]",
                   "A connection (user \"a\", db None) is misconfigured",
                   "Client authentication (md5) requires a password, but no password is set"},
        VerifyCase{"scram without password",
                   "[{username: a, client_auth: {method: scram-sha-256}, backends: {initial: 0, min: 0, max: 1}}]",
                   "A connection (user \"a\", db None) is misconfigured",
                   "Client authentication (scram-sha-256) requires a password, but no password is set"},
        VerifyCase{"md5 with the connection's password",
                   "[{username: a, password: p, client_auth: {method: md5}, backends: {initial: 0, min: 0, max: 1}}]", "",
                   ""},
        VerifyCase{"md5 with its own password",
                   "[{username: a, client_auth: {method: md5, password: p}, backends: {initial: 0, min: 0, max: 1}}]",
                   "", ""},
        VerifyCase{"trust without password",
                   "[{username: a, client_auth: {method: trust}, backends: {initial: 0, min: 0, max: 1}}]", "", ""},
        VerifyCase{"second connection",
                   "[{username: a, backends: {initial: 0, min: 0, max: 1}},"
                   " {username: \"b\\tq\\\"\", database: \"d'b\", backends: {initial: 2, min: 0, max: 1}}]",
                   "A connection (user \"b\\tq\\\"\", db Some(\"d\\'b\")) is misconfigured",
                   "The initial amount of connection (2) is greater than the maximum (1)"},
        VerifyCase{"first of two reported",
                   "[{username: a, backends: {initial: 0, min: 2, max: 1}},"
                   " {username: b, backends: {initial: 2, min: 0, max: 1}}]",
                   "A connection (user \"a\", db None) is misconfigured",
                   "The maximum amount of backends (1) is lesser than the minimum (2)"}));

// ---- servers_retry_back_off ----

TEST(BackOffConfigRead, Forms) {
  auto c = read_back_off("servers_retry_back_off: {max_wait_at: 3, min_wait: 2 sec, max_wait: 1 min}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->max_wait_at, 3u);
  EXPECT_EQ(c->min_wait, 2s);
  EXPECT_EQ(c->max_wait, 60s);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(BackOffConfig{}, (BackOffConfig{5, 1s, 20s}));  // the values used when the key is absent

  // The first row lacks `max_wait` as well, but `max_wait_at` is the field named. The fourth reads
  // correctly key by key and is refused for the relation between its two waits, so that check
  // belongs to reading, not to a separate `verify` step.
  struct {
    const char* yaml;
    const char* expected;
  } errors[] = {
      {"servers_retry_back_off: {min_wait: 1s}", "missing field `max_wait_at`"},
      {"servers_retry_back_off: 5", "expected struct BackOffConfig"},
      {"servers_retry_back_off: {1: 2}", "expected field identifier"},
      {"servers_retry_back_off: {max_wait_at: 2, min_wait: 5s, max_wait: 1s}",
       "max_wait (1s) is shorter than min_wait (5s)"},
      {"servers_retry_back_off: {max_wait_at: 2, min_wait: 1, max_wait: 1s}", "expected a duration"},
  };
  for (const auto& e : errors) {
    auto r = read_back_off(e.yaml);
    ASSERT_FALSE(r) << e.yaml;
    EXPECT_NE(r.error().find(e.expected), std::string::npos) << r.error();
  }
  // Equal waits are allowed, since the refusal needs `max_wait` to be strictly shorter, and an
  // unknown key is ignored as in the `server` section.
  EXPECT_TRUE(read_back_off("servers_retry_back_off: {max_wait_at: 2, min_wait: 5s, max_wait: 5s, extra: 1}"));
}

// ---- server settings ----

rt::Task<void> settings_checks(ServerConfig config) {
  using servers_pool::server::settings::ServerSettings;
  // Created before the settings, so that it is already capturing when the update below writes its
  // log line.
  base::testing::LogCapture log;
  auto tls = config.global.tls_client.init();
  ServerSettings settings(config.global, config.connections[0], BackOffConfig{}, std::move(*tls));
  // The checks in this function are all `EXPECT_`: gtest's `ASSERT_` macros contain a plain
  // `return`, which a coroutine may not use.
  EXPECT_EQ(settings.database().view(), "alice");  // no database: the user name
  EXPECT_EQ(settings.user().view(), "alice");
  // `allowance` becomes the limit and `interval` the period: 10 per 1 s by default.
  EXPECT_EQ(settings.rate_limit().limit(), 10u);
  EXPECT_EQ(settings.rate_limit().period(), 1s);

  // A copy is edited, so the settings can learn of the new values only through
  // `set_connection_cfg`.
  auto changed = config.connections[0];
  changed.database = "sales";
  changed.password = "hunter2";
  settings.set_connection_cfg(changed);
  // The name is asked for again after the update: the database now given replaces the fallback to
  // the user.
  EXPECT_EQ(settings.database().view(), "sales");
  EXPECT_EQ(settings.connection_cfg().password, "hunter2");
  // Comparing the complete list requires exactly one Info line from this target. It names user and
  // database, and the new password is not in it although the settings now hold it.
  EXPECT_EQ(log.messages(base::log::Level::Info, "servers_pool::server::settings"),
            std::vector<std::string>{"Updating connection configuration for user \"alice\", db \"sales\""});
  // Nothing above awaits, so this statement is what makes the function a coroutine.
  co_return;
}

TEST(ServerSettings, DatabaseFallsBackToTheUserAndUpdatesApply) {
  auto c = read_server(kMinimal);
  ASSERT_TRUE(c) << c.error();
  rt::Runtime runtime(1);
  // Runs the checks to their end before returning. The configuration is moved into a by-value
  // parameter, so the coroutine owns what it reads.
  runtime.block_on(settings_checks(std::move(*c)));
}

}  // namespace
