// Server addresses: the "Tcp" text forms, equality with a hash that agrees,
// the display and debug forms, and resolution (no lookup for literals, the
// Unix path limit, the resolver's order, abandoning a slow lookup).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "rt/rt.hpp"
#include "servers_pool/server/server_address.hpp"
#include "yaml_strict/document.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::server::server_address::ServerAddress;
using servers_pool::server::server_address::ServerAddressResolveErrorKind;

// A parse failure is recorded without stopping the test, because a function that returns a value
// can't use ASSERT. The caller then gets a placeholder built straight from its parts, host
// "invalid" and port 0.
ServerAddress tcp(std::string_view text) {
  auto a = ServerAddress::parse_tcp(text);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error());
  return a ? *a : ServerAddress(ServerAddress::Tcp{"invalid", 0});
}
// Takes the path as given. Its length is judged at resolution, so an overlong path can still be
// built and compared here.
ServerAddress unix_path(std::string path) { return ServerAddress(ServerAddress::Unix{std::move(path)}); }

// `form` does double duty: a row whose form is neither "fixed" nor "tcp" expects parsing to fail
// with exactly that text, and its remaining fields are not read.
struct ParseCase {
  const char* text;
  const char* form;     // "fixed", "tcp" or the error text
  const char* host;     // Tcp: the host
  unsigned port;
  const char* display;  // the display form
};

TEST(ServerAddressParse, TcpTexts) {
  const ParseCase cases[] = {
      {"127.0.0.1:5432", "fixed", "", 5432, "127.0.0.1:5432"},
      {"[::1]:5432", "fixed", "", 5432, "[::1]:5432"},
      {"[fe80::1%2]:6432", "fixed", "", 6432, "[fe80::1%2]:6432"},
      {"db1:5432", "tcp", "db1", 5432, "db1:5432"},
      {"db1:+5432", "tcp", "db1", 5432, "db1:5432"},
      {"db1:05432", "tcp", "db1", 5432, "db1:5432"},
      {"db1:0", "tcp", "db1", 0, "db1:0"},
      {":5432", "tcp", "", 5432, ":5432"},
      {"::1:5432", "tcp", "::1", 5432, "::1:5432"},  // not a literal without brackets
      {"01.2.3.4:5", "tcp", "01.2.3.4", 5, "01.2.3.4:5"},
      {"db1", "Looks like a host address, but semicolon and port are missing", "", 0, ""},
      {"db1:", "Invalid port number", "", 0, ""},
      {"db1:+", "Invalid port number", "", 0, ""},
      {"db1:++1", "Invalid port number", "", 0, ""},
      {"db1:-1", "Invalid port number", "", 0, ""},
      {"db1:65536", "Invalid port number", "", 0, ""},
      {"db1:99999999999999999999", "Invalid port number", "", 0, ""},
      {"db1:54 32", "Invalid port number", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = ServerAddress::parse_tcp(c.text);
    // As a string_view, == compares the characters; on the raw pointers it would compare
    // addresses.
    const std::string_view form = c.form;
    if (form == "fixed" || form == "tcp") {
      ASSERT_TRUE(a) << c.text << ": " << a.error();
      EXPECT_EQ(a->tcp_fixed() != nullptr, form == "fixed") << c.text;
      if (form == "tcp") {
        EXPECT_EQ(a->tcp()->host, c.host) << c.text;
        EXPECT_EQ(a->tcp()->port, c.port) << c.text;
      } else {
        EXPECT_EQ(a->tcp_fixed()->addr.port, c.port) << c.text;
      }
      // The display is rebuilt from the parsed parts, not echoed: "db1:05432" comes back as
      // "db1:5432".
      EXPECT_EQ(a->to_string(), c.display) << c.text;
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error(), form) << c.text;
    }
  }
}

TEST(ServerAddressParse, YamlForms) {
  // Folds both stages, YAML syntax and address conversion, into one string error, so a test can
  // search the message whichever stage refused the text.
  auto read = [](std::string_view text) -> std::expected<ServerAddress, std::string> {
    auto doc = yaml_strict::parse(text);
    if (!doc) return std::unexpected(doc.error().message);
    auto a = ServerAddress::from_yaml(doc->root());
    if (!a) return std::unexpected(a.error().message);
    return *a;
  };
  auto fixed = read("{Tcp: '10.0.0.5:5432'}");
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->to_string(), "10.0.0.5:5432");
  auto path = read("Unix: /run/pg/.s.PGSQL.5432");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, unix_path("/run/pg/.s.PGSQL.5432"));

  EXPECT_NE(read("{Tcp: db1}").error().find("semicolon and port are missing"), std::string::npos);
  EXPECT_NE(read("{Tcp: 5432}").error().find("invalid type: integer `5432`, expected a string"), std::string::npos);
  EXPECT_NE(read("[1]").error().find("expected enum Address"), std::string::npos);
  EXPECT_NE(read("{Tcp: 'a:1', Unix: /x}").error().find("invalid length 2"), std::string::npos);
}

TEST(ServerAddressEquality, FormsAndPaths) {
  // `equal` also decides whether the hashes are compared. Unequal addresses may share a hash, so
  // nothing is asked of them there.
  struct Case {
    ServerAddress a, b;
    bool equal;
  };
  // In paths, doubled slashes, a trailing slash and an inner "." are ignored, while ".." is kept
  // as a component: "/run/pg/../pg/sock" differs from "/run/pg/sock".
  const Case cases[] = {
      {tcp("127.0.0.1:5432"), tcp("127.0.0.1:5432"), true},
      {tcp("127.0.0.1:5432"), tcp("127.0.0.1:5433"), false},
      {tcp("localhost:5432"), tcp("127.0.0.1:5432"), false},  // never across forms
      {tcp("[::ffff:127.0.0.1]:5432"), tcp("127.0.0.1:5432"), false},
      {tcp("[fe80::1%1]:5432"), tcp("[fe80::1%2]:5432"), false},
      {tcp("[::1]:5432"), tcp("[0:0::1]:5432"), true},
      {tcp("DB1:5432"), tcp("db1:5432"), false},  // no case folding
      {tcp("db1:5432"), tcp("db1:+5432"), true},
      {unix_path("/run//pg/sock"), unix_path("/run/pg/sock"), true},
      {unix_path("/run/pg/sock/"), unix_path("/run/pg/sock"), true},
      {unix_path("/run/./pg/./sock"), unix_path("/run/pg/sock"), true},
      {unix_path("./sock"), unix_path("sock"), false},  // a leading "." counts
      {unix_path("a/./sock"), unix_path("a/sock"), true},
      {unix_path("/run/pg/sock"), unix_path("run/pg/sock"), false},
      {unix_path("/run/pg/../pg/sock"), unix_path("/run/pg/sock"), false},
      {unix_path("/run/pg"), tcp("pg:1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug() << " vs " << c.b.debug();
    if (c.equal) {
      EXPECT_EQ(std::hash<ServerAddress>{}(c.a), std::hash<ServerAddress>{}(c.b)) << c.a.debug();
    }
  }
  // Lookups use other spellings than the stored ones, "/run/pg" for "/run//pg/", so they succeed
  // only when hash and equality agree.
  std::unordered_set<ServerAddress> set{unix_path("/run//pg/"), tcp("db1:5432"), tcp("127.0.0.1:5432")};
  EXPECT_TRUE(set.contains(unix_path("/run/pg")));
  EXPECT_TRUE(set.contains(tcp("db1:+5432")));
  EXPECT_FALSE(set.contains(tcp("localhost:5432")));
}

TEST(ServerAddressForms, DisplayDebugAndHostText) {
  const ServerAddress fixed = tcp("10.0.0.5:5432");
  const ServerAddress v6 = tcp("[::1]:5432");
  const ServerAddress host = tcp("db1:5432");
  // The byte 0xff can't occur in UTF-8, so the text forms below show U+FFFD (ef bf bd) in its
  // place. The hex escape ends at the dot, which is not a hex digit.
  const ServerAddress path = unix_path("/run/pg/\xff.s.PGSQL.5432");
  EXPECT_EQ(fixed.debug(), "TcpFixed(10.0.0.5:5432)");
  EXPECT_EQ(host.debug(), "Tcp { host: \"db1\", port: 5432 }");
  EXPECT_EQ(path.debug(), "Unix(\"/run/pg/\xef\xbf\xbd.s.PGSQL.5432\")");
  EXPECT_EQ(fixed.debug_pretty(), "TcpFixed(\n    10.0.0.5:5432,\n)");
  EXPECT_EQ(host.debug_pretty(), "Tcp {\n    host: \"db1\",\n    port: 5432,\n}");
  EXPECT_EQ(path.to_string(), "/run/pg/\xef\xbf\xbd.s.PGSQL.5432");
  EXPECT_EQ(fmt::format("{}", v6), "[::1]:5432");
  // The host text has neither port nor brackets: "[::1]:5432" gives "::1".
  EXPECT_EQ(fixed.host_text(), "10.0.0.5");
  EXPECT_EQ(v6.host_text(), "::1");
  EXPECT_EQ(host.host_text(), "db1");
}

// ---- resolution ----

using Resolved = std::expected<connection::addr::SocketAddr,
                               servers_pool::server::server_address::ServerAddressResolveError>;

// Taking the address by value keeps it in this coroutine's frame for as long as resolve() is
// suspended.
rt::Task<Resolved> resolve_copy(ServerAddress a) { co_return co_await a.resolve(); }

Resolved resolve(const ServerAddress& a) {
  rt::Runtime runtime(1);
  return runtime.block_on(resolve_copy(a));
}

TEST(ServerAddressResolve, LiteralsAndPaths) {
  auto fixed = resolve(tcp("127.0.0.1:5432"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->to_string(), "127.0.0.1:5432");

  // One slash and 106 letters make 107 bytes, the longest path that fits the 108-byte sun_path of
  // Linux with its closing null. One more letter gives the "108 > 107" below.
  const std::string at_limit = "/" + std::string(106, 'p');
  auto ok = resolve(unix_path(at_limit));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), at_limit);

  auto too_long = resolve(unix_path(at_limit + "p"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ServerAddressResolveErrorKind::InvalidUnixAddress);
  EXPECT_EQ(too_long.error().message, "Invalid unix domain socket server address");
  ASSERT_TRUE(too_long.error().source);
  EXPECT_EQ(too_long.error().source->message, "Address is too long: 108 > 107");
}

TEST(ServerAddressResolve, HostNames) {
  // Only the port is checked, since localhost may resolve to an IPv4 or an IPv6 address depending
  // on the machine.
  auto local = resolve(tcp("localhost:6432"));
  ASSERT_TRUE(local) << base::chain_form(local.error());
  ASSERT_NE(local->tcp(), nullptr);
  EXPECT_EQ(local->tcp()->port, 6432);

  auto ip_host = resolve(ServerAddress(ServerAddress::Tcp{"127.0.0.1", 7}));
  ASSERT_TRUE(ip_host);
  EXPECT_EQ(ip_host->to_string(), "127.0.0.1:7");

  // An empty host is handed to the resolver as it is, not taken as this
  // machine.
  auto empty = resolve(tcp(":5432"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ServerAddressResolveErrorKind::ResolveFailed);
  EXPECT_EQ(empty.error().message, "Unable to resolve address :5432");
  ASSERT_TRUE(empty.error().source);

  // The .invalid domain is reserved and has no hosts, so the failure doesn't depend on the
  // network's real names.
  auto unknown = resolve(tcp("no-such-host.invalid:5432"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unable to resolve address no-such-host.invalid:5432");

  // The explicit length 10 (5 + 1 + 4) keeps the null byte and what follows it; without it the
  // string would end at "local". The lookup must fail, not resolve the shortened name.
  auto nul = resolve(ServerAddress(ServerAddress::Tcp{std::string("local\0host", 10), 1}));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ServerAddressResolveErrorKind::ResolveFailed);
}

// True means the lookup ended in time, even if it ended in an error: only the timeout's own result
// is examined, not the address inside it.
rt::Task<bool> resolve_within(ServerAddress a, std::chrono::nanoseconds limit) {
  auto r = co_await rt::timeout(limit, a.resolve());
  co_return r.has_value();
}

// A lookup abandoned at its time limit finishes on its blocking thread and
// its result is dropped there (the sanitizers watch the hand-over).
TEST(ServerAddressResolve, AbandonedLookupIsHarmless) {
  // One runtime serves all the rounds, so a lookup abandoned in one may still be running while the
  // next ones start.
  rt::Runtime runtime(2);
  // The limits run from zero to 1 ms so that the cut can fall at different stages of a lookup.
  // Either outcome is allowed, hence the discarded results.
  for (std::chrono::nanoseconds limit : {0ns, 1000ns, 10000ns, 100000ns, 1000000ns}) {
    for (int i = 0; i < 10; ++i) (void)runtime.block_on(resolve_within(tcp("localhost:1"), limit));
  }
  // After the 50 short rounds the same runtime must still complete a lookup when given ample time.
  EXPECT_TRUE(runtime.block_on(resolve_within(tcp("localhost:1"), 5s)));
}

}  // namespace
