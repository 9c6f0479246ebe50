// The start-up handshake against a client that writes raw protocol bytes:
// TLS negotiation, cancel requests, start-up parameters, the three
// authentication methods, the error replies and the success sequence.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <variant>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "c_strings/as_c_string.hpp"
#include "client.hpp"
#include "dunvo/handshake/handshake.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "scram_sha_256/client.hpp"
#include "tls_certs.hpp"

namespace dunvo {
namespace {

using namespace std::chrono_literals;
using auth_users::AuthenticationMethod;
using handshake::ClientStartup;
using handshake::ErrorKind;
using test::Bytes;
using test::Message;
using test::RawClient;

// registry() enrols these passwords and the MD5 and SCRAM login tests answer with them, so both
// sides follow a change here. "Wrong password" cases need text that differs from these.
constexpr std::string_view kMd5Password = "md5-pw";
constexpr std::string_view kScramPassword = "scram-pw";
// The success-sequence test compares the BackendKeyData body byte by byte: 4711 is 0x00001267 and
// -17 is 0xffffffef in two's complement. A change to either number must be repeated in that
// expected body.
constexpr relay_helper::SecretToken kToken{.process_id = 4711, .secret_key = -17};

std::shared_ptr<const c_strings::CString> shared(std::string_view s) {
  return std::make_shared<const c_strings::CString>(c_strings::into_c_string(s));
}

// A login has to pass both tables in turn. A pair missing from users is refused during
// authentication with SQLSTATE 28000. A pair found in users but not in pairs authenticates and is
// then refused with 3D000, which is what "orphan" is for.
struct Registry {
  auth_users::SharedUsersAuthentication users;
  known_user_db_pairs::SharedKnownUserDbPairs pairs;
};

// The tables are built once, on first use, and every handshake in the test binary reads the same
// copy. serve() dereferences the two pointers into its settings, so the tables must outlive each
// server task; static storage gives them that. Adding a user or pair here can turn an "unknown
// pair" case elsewhere into a success.
const Registry& registry() {
  static const Registry r = [] {
    auth_users::UsersAuthenticationBuilder b;
    b.add_user("trust", "trust", AuthenticationMethod::trust());
    b.add_user("trust", "sales", AuthenticationMethod::trust());
    b.add_user("md5", "md5", AuthenticationMethod::md5("md5", kMd5Password));
    b.add_user("scram", "scram", AuthenticationMethod::scram_sha_256("scram", kScramPassword));
    // Authenticates, but no pool connection serves it.
    b.add_user("orphan", "orphan", AuthenticationMethod::trust());
    // A pair builder given only a user stands for the database of the same name, and the tests
    // that log in without naming a database rely on that. "sales" has to be added separately for
    // "trust", in this list as well as among the users above.
    std::vector<known_user_db_pairs::UserDbPairBuilder> pairs;
    for (auto u : {"trust", "md5", "scram"}) pairs.emplace_back(u);
    pairs.push_back(known_user_db_pairs::UserDbPairBuilder("trust").database("sales"));
    return Registry{std::move(b).build(), known_user_db_pairs::KnownUserDbPairs::collect(pairs)};
  }();
  return r;
}

// The key and certificate are made on the first call and kept, while each call asks for a server
// context of its own. With only_tls set, a start-up on the plain connection is refused with
// TlsRequired; without it, both kinds of connection are served.
std::optional<config::tls_server::TlsServerOptions> tls_options(bool only_tls) {
  static const auto identity = connection::test::make_identity(connection::test::KeyType::Rsa2048, EVP_sha256());
  return config::tls_server::TlsServerOptions{
      std::shared_ptr<connection::TlsAcceptor>(connection::test::server_context(identity)), only_tls};
}

// An empty initializer gives a plain connection with no backend parameters, a 4096-byte buffer and
// a 60-second limit. The cases use designated initializers, which must name the members in
// declaration order, so moving a member can break them.
struct Options {
  std::optional<config::tls_server::TlsServerOptions> tls;
  handshake::ServerParameters server;
  // Size of the buffer handed to the handshake. Cases shrink it to 7, 40 or 64 bytes to hit a
  // particular size check, and raise it to handshake::kBufferLen where the 10,004-byte packet
  // limit has to be what decides.
  std::size_t buffer = 4096;
  // Bytes of the client's the caller read before the handshake began.
  Bytes received = {};
  // The whole handshake's time limit, from the moment it starts.
  std::chrono::nanoseconds limit = 60s;
  bool keep_startup_parameters = false;
};

using Outcome = std::expected<ClientStartup, handshake::Error>;

// One step of a scripted client.
struct Step {
  // The kind decides which other members count: Send uses bytes, Byte and Msg use expect, and
  // AuthCode uses both expect and code. The remaining kinds use none of them.
  enum Kind { Send, Byte, Msg, AuthCode, Closed, Tls, HangUp, Stall } kind;
  Bytes bytes = {};
  char expect = 0;
  std::int32_t code = 0;
};
Step send(Bytes b) { return {Step::Send, std::move(b)}; }
Step byte(char c) { return {Step::Byte, {}, c}; }
Step msg(char id) { return {Step::Msg, {}, id}; }
// 'R' is the id shared by all authentication requests, so the code tells them apart: 0 is success,
// 5 asks for an MD5 password and 10 starts SASL.
Step auth(std::int32_t code) { return {Step::AuthCode, {}, 'R', code}; }
Step closed() { return {Step::Closed}; }
Step tls() { return {Step::Tls}; }
Step hang_up() { return {Step::HangUp}; }
// Sends nothing more and reads nothing: waits (at most 30 s) until the
// server closes.
Step stall() { return {Step::Stall}; }

struct Exchange {
  Outcome outcome;
  std::vector<Message> seen;  // messages the Msg and AuthCode steps read
  std::vector<Message> rest;  // what came after the script, up to ReadyForQuery or the end
  // Says only whether the client saw what the script expected. The server's result is kept
  // separately in outcome, so a test that cares about both has to check both.
  bool script_ok = true;
  std::string failure;
};

// The parameters are taken by value because the coroutine runs as a separate task: its frame then
// owns the connection and the options across each suspension, whatever the spawning side does
// meanwhile. The shared pointer keeps the buffer alive in the same way.
rt::Task<Outcome> serve(connection::Connection conn, Options setup, std::shared_ptr<Bytes> buffer) {
  const auto& r = registry();
  // The clock starts when the task first runs, not when the case is set up. The limit travels
  // beside the absolute time because the error text quotes it, as in "within 300ms".
  const handshake::Deadline deadline{.at = rt::Clock::now() + setup.limit, .limit = setup.limit};
  handshake::HandshakeSettings settings{setup.tls, *r.users, *r.pairs, setup.server, deadline,
                                        setup.keep_startup_parameters};
  // Places the caller's early bytes at the front of the buffer; their count goes to
  // initialize_client as the part already filled. The received bytes must fit, so setup.received
  // may not be longer than setup.buffer.
  std::copy(setup.received.begin(), setup.received.end(), buffer->begin());
  auto served = co_await handshake::initialize_client(conn, *buffer, kToken, settings, setup.received.size());
  co_return served;
}

// Runs the server as its own task and plays the steps on the other end of a socket pair. The first
// step that does not match ends the script. If every step matched and the client is still open,
// the remaining messages are collected, and finally the server's result is joined.
rt::Task<Exchange> run_script(Options setup, std::vector<Step> steps) {
  auto [server_conn, client_conn] = co_await test::socket_pair();
  auto buffer = std::make_shared<Bytes>(setup.buffer);
  auto server = rt::spawn(serve(std::move(server_conn), setup, buffer));
  RawClient client(std::move(client_conn));
  // The outcome needs some value before the server has finished, and ReadHeader is only a
  // placeholder. It is replaced after the join, so a ReadHeader result can also mean that the
  // server task did not finish in time.
  Exchange run{std::unexpected(handshake::error(ErrorKind::ReadHeader))};
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::Send: co_await client.send(step.bytes); break;
      case Step::Byte: {
        auto b = co_await client.read_byte();
        if (!b || *b != static_cast<std::uint8_t>(step.expect)) {
          run.script_ok = false;
          run.failure = fmt::format("expected byte {}", step.expect);
        }
        break;
      }
      case Step::Msg:
      case Step::AuthCode: {
        auto m = co_await client.read_message();
        // The code is compared only for AuthCode steps, since a plain Msg step leaves it at 0 and
        // other messages do not carry one. A stream that has ended gives no message and fails the
        // step too.
        if (!m || m->id != step.expect || (step.kind == Step::AuthCode && m->auth_code() != step.code)) {
          run.script_ok = false;
          run.failure = fmt::format("expected message {} ({})", step.expect, step.code);
        }
        // The message is kept even when it was not the expected one. Tests read the latest with
        // seen.back(), which needs at least one message to have arrived; a passed Msg or AuthCode
        // step guarantees that.
        if (m) run.seen.push_back(std::move(*m));
        break;
      }
      case Step::Closed:
        if (!co_await client.closed_silently()) {
          run.script_ok = false;
          run.failure = "expected the server to close without a byte";
        }
        // Dropping the client's end makes open() false, so the collecting read after the loop is
        // skipped.
        client.hang_up();
        break;
      case Step::HangUp:
        client.hang_up();
        break;
      case Step::Stall: {
        // The 30 seconds bound a server that does not keep its own deadline. The result has two
        // layers: the outer one is empty when the wait ran out, and the inner one is false when
        // the server sent a byte instead of just closing.
        auto ended = co_await rt::timeout(30s, client.closed_silently());
        if (!ended || !*ended) {
          run.script_ok = false;
          run.failure = "expected the server to give up on a quiet client";
        }
        client.hang_up();
        break;
      }
      case Step::Tls: {
        // Certificate and host name checks are switched off, so the generated test identity needs
        // no trusted issuer.
        connection::TlsConnector connector{.context = std::make_shared<boost::asio::ssl::context>(
                                               boost::asio::ssl::context::tls_client),
                                           .use_sni = false,
                                           .accept_invalid_hostnames = true,
                                           .accept_invalid_certs = true};
        // The upgrade happens on the client's own connection object, so later Send, Byte and Msg
        // steps go through TLS without any change in the script.
        auto up = co_await client.connection().tls_connect(connector, "localhost");
        if (!up) {
          run.script_ok = false;
          run.failure = "client TLS handshake failed: " + up.error().message;
        }
        break;
      }
    }
    if (!run.script_ok) break;
  }
  // A script that ends without closed(), hang_up() or stall() leaves the client open, and this
  // read takes what follows: the success sequence up to ReadyForQuery, or whatever comes before
  // the end of the stream after an error. It stays empty after a failed step.
  if (run.script_ok && client.open()) run.rest = co_await client.read_until_ready();
  // Joining is bounded as well, so a stuck server fails the test instead of hanging it. The first
  // dereference removes the timeout's layer, the second the join's, and what remains is the
  // Outcome that serve() returned.
  auto joined = co_await rt::timeout(30s, server.join());
  if (joined && *joined) run.outcome = std::move(**joined);
  co_return run;
}

// Each call has a runtime of its own and returns only after the server was joined or given up on.
// Cases therefore share nothing but the static registry and TLS identity.
Exchange script(Options setup, std::vector<Step> steps) {
  rt::Runtime runtime(1);
  return runtime.block_on(run_script(std::move(setup), std::move(steps)));
}

// Null stands for two results: the handshake failed, or it succeeded as something other than a
// started session, such as a cancel request. The pointer leads into r, so r must outlive its use.
const ClientStartup::Started* started(const Exchange& r) {
  return r.outcome ? std::get_if<ClientStartup::Started>(&r.outcome->value) : nullptr;
}

// Keeps the order in which the server sent the pairs, and callers compare that order. Other
// messages are passed over.
std::vector<std::pair<std::string, std::string>> parameter_statuses(const std::vector<Message>& ms) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : ms) {
    if (m.id != 'S') continue;
    const std::string t = m.text();
    const auto nul = t.find('\0');
    // The body is name, NUL, value, NUL, so the value's length is the size less the name and both
    // NULs. For TimeZone and UTC the size is 13 and the first NUL is at 8, which leaves 13 - 8 - 2
    // = 3 characters starting at 9.
    out.emplace_back(t.substr(0, nul), t.substr(nul + 1, t.size() - nul - 2));
  }
  return out;
}

// Sends no database, so the handshake takes the user's name for it.
Bytes startup_for(const std::string& user) { return test::startup({{"user", user}}); }
Bytes trust_startup() { return startup_for("trust"); }

// ---------------------------------------------------------------------------
// The table of start-up edge cases that end in an error.

struct ErrorCase {
  std::string name;
  Options setup;
  std::vector<Step> steps;
  ErrorKind kind;
  std::string text;  // the error's display text
};

// Steps ending in closed() right after a send assert that no reply was sent; those with msg('E')
// before it assert one reply and then the end of the stream. Both the error's kind and its text
// are compared, so rewording a message breaks its row here.
TEST(Handshake, EdgeCasesEndWithTheirError) {
  // Sizes sit right at the checks. A cancel body of 6 bytes holds the 4-byte process ID but half
  // the key, while one of 2 bytes lacks even the ID. An MD5 answer takes 1 id byte, 4 length
  // bytes, "md5" with 32 digits and a NUL: 1 + 4 + 35 + 1 = 41, one more than the 40-byte buffer.
  // The start-up itself needs only 18 bytes, so it is not what fails there.
  const std::vector<ErrorCase> cases{
      {"length field below 8", {}, {send(test::initial(7, 196608)), closed()}, ErrorKind::InvalidRawLength,
       "Invalid raw length: 7"},
      {"negative length", {}, {send(test::initial(-1, 196608)), closed()}, ErrorKind::InvalidRawLength,
       "Invalid raw length: -1"},
      // PostgreSQL's limit: refused on the length alone, without a reply.
      {"start-up longer than 10,004 bytes", {.buffer = handshake::kBufferLen},
       {send(test::initial(10'005, 196608)), closed()}, ErrorKind::InvalidRawLength, "Invalid raw length: 10005"},
      {"SSLRequest longer than 10,004 bytes", {.buffer = handshake::kBufferLen},
       {send(test::initial(1'000'000, 80877103)), closed()}, ErrorKind::InvalidRawLength,
       "Invalid raw length: 1000000"},
      {"cancel body of 6 bytes", {}, {send(test::initial(14, 80877102, Bytes(6, 1))), closed()},
       ErrorKind::ReadCancelSecretKey,
       "Unable to read a secret key of the target backend requested to cancel its computation."},
      {"cancel body of 2 bytes", {}, {send(test::initial(10, 80877102, Bytes(2, 1))), closed()},
       ErrorKind::ReadCancelProcessId,
       "Unable to read a process ID of the target backend requested to cancel its computation."},
      {"no user", {}, {send(test::startup({{"database", "trust"}})), closed()}, ErrorKind::MissingUser,
       "Missing 'user' connection parameter"},
      {"empty start-up body", {}, {send(test::initial(8, 196608)), closed()}, ErrorKind::ParseParameters,
       "Parameters parsing error"},
      {"value without its NUL", {}, {send(test::initial(13, 196608, {'u', 's', 'e', 'r', 0})), closed()},
       ErrorKind::ParseParameters, "Parameters parsing error"},
      {"start-up larger than the buffer", {.buffer = 64},
       {send(test::startup({{"user", std::string(100, 'x')}})), closed()}, ErrorKind::ReadBody,
       "I/O error while reading body"},
      {"closed mid-header", {}, {send({0, 0, 0}), hang_up()}, ErrorKind::ReadHeader, "I/O error while reading header"},
      {"only_tls, plain start-up", {.tls = tls_options(true)},
       {send(trust_startup()), msg('E'), closed()}, ErrorKind::TlsRequired,
       "Only TLS connections are supported, but the client hasn't requested a TLS session"},
      {"SSLRequest inside TLS", {.tls = tls_options(false)},
       {send(test::ssl_request()), byte('S'), tls(), send(test::ssl_request()), closed()},
       ErrorKind::NestedTlsRequest, "TLS session requested inside the TLS session"},
      {"unknown user", {}, {send(test::startup({{"user", "nobody"}})), msg('E'), closed()},
       ErrorKind::UnknownUserDbPair, "Unknown user-database pair: user \"nobody\", db \"nobody\""},
      {"authenticated, but no pool connection", {}, {send(test::startup({{"user", "orphan"}})), msg('E'), closed()},
       ErrorKind::UnknownUserDbPair, "Unknown user-database pair: user \"orphan\", db \"orphan\""},
      {"MD5 buffer of 40 bytes", {.buffer = 40}, {send(test::startup({{"user", "md5"}})), closed()},
       ErrorKind::ShortBuffer, "Provided buffer is too short: 41 bytes required"},
      {"MD5 answered by a Query", {},
       {send(test::startup({{"user", "md5"}})), auth(5), send(test::message('Q', {'x', 0})), msg('E'), closed()},
       ErrorKind::AuthenticationFailed, "Authentication failed (Unexpected packet kind)"},
      {"MD5 answer without md5 prefix", {},
       {send(test::startup({{"user", "md5"}})), auth(5), send(test::password("plain")), msg('E'), closed()},
       ErrorKind::AuthenticationFailed, "Authentication failed (Invalid credentials format)"},
      {"MD5 wrong digest", {},
       {send(test::startup({{"user", "md5"}})), auth(5), send(test::password("md5" + std::string(32, '0'))), msg('E'),
        closed()},
       ErrorKind::AuthenticationFailed, "Authentication failed (Invalid credentials)"},
      {"SCRAM answered by a Query", {},
       {send(test::startup({{"user", "scram"}})), auth(10), send(test::message('Q', {'x', 0})), closed()},
       ErrorKind::UnexpectedSaslResponse, "Unexpected response to a SASL auth request:  Simple query."},
      {"SCRAM-SHA-256-PLUS not offered on a plain connection", {},
       {send(test::startup({{"user", "scram"}})), auth(10),
        send(test::sasl_initial("SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,n=,r=abcdefgh")), closed()},
       ErrorKind::SaslClientFirst, "Can't handle the SASL client first message"},
      {"a mechanism never offered", {},
       {send(test::startup({{"user", "scram"}})), auth(10), send(test::sasl_initial("SCRAM-SHA-1", "n,,n=,r=abc")),
        closed()},
       ErrorKind::SaslClientFirst, "Can't handle the SASL client first message"},
      {"SCRAM-SHA-256 with a binding flag", {.tls = tls_options(false)},
       {send(test::ssl_request()), byte('S'), tls(), send(test::startup({{"user", "scram"}})), auth(10),
        send(test::sasl_initial("SCRAM-SHA-256", "p=tls-server-end-point,,n=,r=abcdefgh")), closed()},
       ErrorKind::SaslClientFirst, "Can't handle the SASL client first message"},
      {"PLUS offered, client answers flag y (downgrade)", {.tls = tls_options(false)},
       {send(test::ssl_request()), byte('S'), tls(), send(test::startup({{"user", "scram"}})), auth(10),
        send(test::sasl_initial("SCRAM-SHA-256", "y,,n=,r=abcdefgh")), closed()},
       ErrorKind::SaslClientFirst, "Can't handle the SASL client first message"},
      {"SCRAM-SHA-256-PLUS without the p flag", {.tls = tls_options(false)},
       {send(test::ssl_request()), byte('S'), tls(), send(test::startup({{"user", "scram"}})), auth(10),
        send(test::sasl_initial("SCRAM-SHA-256-PLUS", "n,,n=,r=abcdefgh")), closed()},
       ErrorKind::SaslClientFirst, "Can't handle the SASL client first message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = script(c.setup, c.steps);
    EXPECT_TRUE(r.script_ok) << r.failure;
    // Has to be an ASSERT, because error() may only be called when there is no value. It leaves
    // the test function, so the cases after a failing one are not run.
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().kind, c.kind);
    EXPECT_EQ(r.outcome.error().message, c.text);
  }
}

// Looks at what the client is told, which differs from the error the handshake returns to its
// caller. An unknown pair, for instance, is named in the returned text but not in the reply.
TEST(Handshake, ErrorRepliesCarryTheirSeverityCodeAndText) {
  struct Reply {
    std::string name;
    Options setup;
    std::vector<Step> steps;
    std::string code;
    std::string message;
  };
  const std::vector<Reply> cases{
      {"only_tls", {.tls = tls_options(true)}, {send(trust_startup()), msg('E')}, "08004",
       "TLS session is required to proceed"},
      {"unknown pair", {}, {send(test::startup({{"user", "trust"}, {"database", "nope"}})), msg('E')}, "28000",
       "Unknown user name, database name, or invalid combination of user and database"},
      {"MD5 Query", {}, {send(test::startup({{"user", "md5"}})), auth(5), send(test::message('Q', {'x', 0})), msg('E')},
       "28000", "No message"},
      {"MD5 wrong", {},
       {send(test::startup({{"user", "md5"}})), auth(5), send(test::password("md5" + std::string(32, 'f'))),
        msg('E')},
       "28P01", "Invalid password"},
      {"unknown pool pair", {}, {send(test::startup({{"user", "orphan"}})), msg('E')}, "3D000",
       "No backend available with requested user name and database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = script(c.setup, c.steps);
    // Must stop the case before seen.back(), since a stream that ended early could leave seen
    // empty. The last message is the one wanted because an MD5 case also records the
    // authentication request before the error.
    ASSERT_TRUE(r.script_ok) << r.failure;
    const Message& e = r.seen.back();
    EXPECT_EQ(e.field('S'), "FATAL");
    EXPECT_EQ(e.field('C'), c.code);
    EXPECT_EQ(e.field('M'), c.message);
  }
}

// Read to the end of the stream: the old protocol's error message has no
// length word, so it is compared as bytes.
struct Refusal {
  Bytes bytes;
  bool refused = false;  // the handshake ended with UnsupportedProtocol
};

// Bypasses run_script, whose messages need a length word. It sends one start-up, gathers bytes
// until the server closes, and then joins the task to learn how the handshake ended.
rt::Task<Refusal> refusal_of(Bytes startup) {
  auto [server_conn, client_conn] = co_await test::socket_pair();
  auto buffer = std::make_shared<Bytes>(handshake::kBufferLen);
  auto server = rt::spawn(serve(std::move(server_conn), {}, buffer));
  RawClient client(std::move(client_conn));
  co_await client.send(startup);
  Refusal out;
  for (;;) {
    const auto b = co_await client.read_byte();
    if (!b) break;
    out.bytes.push_back(*b);
  }
  auto joined = co_await rt::timeout(30s, server.join());
  // The order matters: the wait must have succeeded, then the join, and the Outcome must hold no
  // value before error() may be asked for its kind.
  out.refused = joined && *joined && !**joined && (**joined).error().kind == ErrorKind::UnsupportedProtocol;
  co_return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The test is marked
// failed when the handshake was not refused, but the caller still gets the bytes to compare.
Bytes refused_bytes(rt::Runtime& runtime, std::int32_t code) {
  const Refusal r = runtime.block_on(refusal_of(test::startup({{"user", "trust"}}, code)));
  EXPECT_TRUE(r.refused);
  return r.bytes;
}

// The code holds the major version in its upper 16 bits and the minor in its lower 16, so
// 0x00020005 is 2.5, and -1, with every bit set, is 65535.65535. Version 0.1 falls in the
// old-style group although 0.0 does not.
TEST(Handshake, ProtocolVersionsOtherThanThreeAreRefusedAsPostgresRefusesThem) {
  rt::Runtime runtime(1);
  // Clients of versions 1 and 2 get the text-only error message of their
  // protocol: 'E', the text, a line feed and a NUL.
  for (const auto& [code, version] : std::vector<std::pair<std::int32_t, std::string>>{
           {0x0001'0000, "1.0"}, {0x0002'0000, "2.0"}, {0x0002'0005, "2.5"}, {0x0000'0001, "0.1"}}) {
    SCOPED_TRACE(version);
    // The leading 'E' is the message id and belongs to the compared bytes; the text follows it
    // directly with no length between them.
    const std::string text = "EFATAL:  unsupported frontend protocol " + version + ": server supports 3.0 to 3.0\n";
    Bytes expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(refused_bytes(runtime, code), expected);
  }
  // Newer ones (and 0.0, which PostgreSQL takes as not known yet) get an
  // ErrorResponse.
  for (const auto& [code, version] : std::vector<std::pair<std::int32_t, std::string>>{
           {0x0004'0000, "4.0"}, {0, "0.0"}, {-1, "65535.65535"}}) {
    SCOPED_TRACE(version);
    const Bytes got = refused_bytes(runtime, code);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0], 'E');
    // Skips the id and the 4-byte length, leaving the body that field() searches.
    const Message e{'E', Bytes(got.begin() + 5, got.end())};
    // The length word counts itself but not the id byte, hence the extra 1. Only its two low bytes
    // are combined, which is enough for a message shorter than 65,536 bytes. Equality also shows
    // that nothing was sent behind the ErrorResponse.
    EXPECT_EQ(got.size(), 1 + static_cast<std::size_t>(got[3] << 8 | got[4]));
    EXPECT_EQ(e.field('S'), "FATAL");
    EXPECT_EQ(e.field('V'), "FATAL");
    EXPECT_EQ(e.field('C'), "0A000");
    EXPECT_EQ(e.field('M'), "unsupported frontend protocol " + version + ": server supports 3.0 to 3.0");
  }
}

// The header alone, length and code, takes 8 bytes. The client sends nothing, so the handshake can
// only end here if the size is checked before the first read.
TEST(Handshake, ShortBufferFailsBeforeReadingAnything) {
  const Exchange r = script({.buffer = 7}, {closed()});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().message, "Provided buffer is too short: 8 bytes required");
}

TEST(Handshake, AClientThatGoesQuietAtAnyStepEndsItAtTheDeadline) {
  // Each client stops at another wait of the handshake: the first bytes, the
  // rest of a message, an authentication answer, the TLS handshake, the
  // start-up inside TLS. Reaching the stop before the deadline is not
  // asserted: a slow machine may pass the deadline earlier in the script,
  // which ends the same way.
  const auto md5 = test::startup({{"user", "md5"}});
  // This local hides the function started() for the rest of the test. The "half a start-up" case
  // takes its first 12 bytes: the 8-byte header and the four letters of "user", without their NUL.
  const auto started = trust_startup();
  struct Quiet {
    std::string name;
    Options setup;
    std::vector<Step> steps;
  };
  const std::vector<Quiet> cases{
      {"nothing sent", {}, {}},
      {"half a header", {}, {send({0, 0, 0})}},
      {"half a start-up", {}, {send(Bytes(started.begin(), started.begin() + 12))}},
      {"no MD5 answer", {}, {send(md5), auth(5)}},
      {"no SASL answer", {}, {send(test::startup({{"user", "scram"}})), auth(10)}},
      {"TLS accepted, never begun", {.tls = tls_options(false)}, {send(test::ssl_request()), byte('S')}},
      {"quiet inside TLS", {.tls = tls_options(false)}, {send(test::ssl_request()), byte('S'), tls()}},
  };
  // Copies each case, because the shared limit and the final stall step are added to it below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Short enough to keep the test quick, yet it covers the whole handshake including the TLS
    // exchange. The expected text further down repeats this number.
    c.setup.limit = 300ms;
    // stall() accepts only a close without a byte, so it also describes the deadline's effect on
    // the client: no ErrorResponse is sent.
    c.steps.push_back(stall());
    const Exchange r = script(c.setup, c.steps);
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().kind, ErrorKind::Elapsed);
    EXPECT_EQ(r.outcome.error().message, "the start-up handshake did not finish within 300ms");
  }
}

// ---------------------------------------------------------------------------
// Successful start-ups.

TEST(Handshake, TrustSuccessSequenceCarriesTheTokenAndKnownParameters) {
  // The backends' own values, in their order; then the version and the
  // client's user as its session authorization.
  auto reported = std::make_shared<servers_pool::server::reported_parameters::ReportedParameters>();
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"DateStyle", "ISO, MDY"},
                                                        {"client_encoding", "SQL_ASCII"},
                                                        {"integer_datetimes", "on"},
                                                        {"standard_conforming_strings", "on"},
                                                        {"TimeZone", "UTC"}}) {
    reported->keep(c_strings::into_c_string(name), c_strings::into_c_string(value));
  }
  // The two values are the server version and the reported parameters. The version is sent as
  // server_version after the reported ones.
  Options with_params{.server = {shared("15.4"), reported}};
  const Exchange r = script(with_params, {send(trust_startup())});
  ASSERT_NE(started(r), nullptr) << (r.outcome ? "" : r.outcome.error().message);
  // One AuthenticationOk, seven ParameterStatus messages (five reported, then server_version and
  // session_authorization), BackendKeyData and ReadyForQuery make ten, which fixes indexes 8 and 9
  // used below.
  ASSERT_EQ(r.rest.size(), 10u);
  EXPECT_EQ(r.rest[0].id, 'R');
  EXPECT_EQ(r.rest[0].auth_code(), 0);
  const std::vector<std::pair<std::string, std::string>> expected{{"DateStyle", "ISO, MDY"},
                                                                  {"client_encoding", "SQL_ASCII"},
                                                                  {"integer_datetimes", "on"},
                                                                  {"standard_conforming_strings", "on"},
                                                                  {"TimeZone", "UTC"},
                                                                  {"server_version", "15.4"},
                                                                  {"session_authorization", "trust"}};
  EXPECT_EQ(parameter_statuses(r.rest), expected);
  EXPECT_EQ(r.rest[8].id, 'K');
  EXPECT_EQ(r.rest[8].body, (Bytes{0, 0, 0x12, 0x67, 0xff, 0xff, 0xff, 0xef}));
  EXPECT_EQ(r.rest[9].id, 'Z');
  // 'I' is the status for a session that is idle, outside a transaction block.
  EXPECT_EQ(r.rest[9].body, Bytes{'I'});

  // Before any backend reported: the pooler's own encoding and the user.
  const Exchange bare = script({}, {send(trust_startup())});
  ASSERT_NE(started(bare), nullptr);
  const std::vector<std::pair<std::string, std::string>> bare_expected{{"client_encoding", "UTF8"},
                                                                       {"session_authorization", "trust"}};
  EXPECT_EQ(parameter_statuses(bare.rest), bare_expected);
}

// The caller's first read already holds the whole start-up message, part
// of its header or part of its body: the handshake starts on those bytes
// and reads only the rest from the client.
TEST(Handshake, StartsOnTheBytesTheCallerAlreadyRead) {
  const Bytes whole = trust_startup();
  // The whole packet is 20 bytes: an 8-byte header, "user" and "trust" with their NULs, and the
  // closing NUL. Three bytes end inside the length word, ten end after the "us" of "user", and the
  // full size leaves the client nothing to send.
  for (const std::size_t k : {whole.size(), std::size_t{3}, std::size_t{10}}) {
    SCOPED_TRACE(k);
    Options early{.received = Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k))};
    std::vector<Step> steps;
    if (k < whole.size()) steps.push_back(send(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(k), whole.end())));
    const Exchange r = script(early, steps);
    ASSERT_NE(started(r), nullptr) << (r.outcome ? "" : r.outcome.error().message);
    EXPECT_EQ(started(r)->user.view(), "trust");
    ASSERT_FALSE(r.rest.empty());
    EXPECT_EQ(r.rest.back().id, 'Z');
  }
}

// What a client sends behind its start-up without waiting for the answer
// is its own: the handshake hands it on as the start of the first batch
// (also when the caller's read or a TLS session carried it, and when it is
// cut inside a message), or reads it as the answer to an authentication
// request, as PostgreSQL reads what it has buffered.
TEST(Handshake, BytesSentBehindTheStartupAreHandedOnOrReadAsTheAnswer) {
  // Fourteen bytes on the wire: the id, a 4-byte length and nine bytes of body.
  const Bytes query = test::message('Q', {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1', 0});
  const auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Two whole queries and 7 bytes of a third give 14 + 14 + 7 = 35 bytes. The cut falls after the
  // third one's id, length and two letters of text, so a handshake that looked for message
  // boundaries could not hand it on unchanged.
  const Bytes two_and_a_half = joined(joined(query, query), Bytes(query.begin(), query.begin() + 7));
  struct Case {
    std::string name;
    Options setup;
    std::vector<Step> steps;
    Bytes ahead;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {send(trust_startup())}, {}},
      {"a query", {}, {send(joined(trust_startup(), query))}, query},
      {"two queries and part of a third", {}, {send(joined(trust_startup(), two_and_a_half))}, two_and_a_half},
      {"a query in the caller's read", {.received = joined(trust_startup(), query)}, {}, query},
      {"a query over TLS",
       {.tls = tls_options(false)},
       {send(test::ssl_request()), byte('S'), tls(), send(joined(trust_startup(), query))},
       query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = script(c.setup, c.steps);
    ASSERT_TRUE(r.script_ok) << r.failure;
    ASSERT_NE(started(r), nullptr) << (r.outcome ? "" : r.outcome.error().message);
    // Compares the exact bytes, so a byte lost, repeated or taken for part of the start-up shows.
    // The empty case checks that nothing is made up.
    EXPECT_EQ(started(r)->ahead, c.ahead);
    ASSERT_FALSE(r.rest.empty());
    EXPECT_EQ(r.rest.back().id, 'Z');
  }

  // An MD5 answer sent ahead (a wrong one: the salt was not known yet) is
  // read as the answer and refused; a query behind it never runs.
  const Exchange md5 = script({}, {send(joined(joined(startup_for("md5"), test::password("md5nope")), query)), auth(5),
                                   msg('E')});
  ASSERT_TRUE(md5.script_ok) << md5.failure;
  ASSERT_FALSE(md5.outcome);
  // "md5nope" carries the prefix, so it passes the format check that "plain" fails in the error
  // table, and is refused as a wrong digest.
  EXPECT_EQ(md5.outcome.error().message, "Authentication failed (Invalid credentials)");
  // One authentication request and one error: the query behind the password brought no further
  // message the script had to read.
  ASSERT_EQ(md5.seen.size(), 2u);
  EXPECT_NE(md5.seen[1].text().find("28P01"), std::string::npos) << md5.seen[1].text();
}

TEST(Handshake, StartupParametersAreReadAsTheClientMeantThem) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string user;
    std::string database;
    std::optional<std::string> application;
  };
  // "nobody" is not a registered user, so the row with two users succeeds only if the later one
  // replaces the earlier. In the UTF-8 row, the byte 0xff becomes the replacement character,
  // encoded ef bf bd. The literals are split before "b" because b is a hex digit and would
  // otherwise be read as part of the escape.
  const std::vector<Case> cases{
      {"database defaults to the user", test::startup({{"user", "trust"}}), "trust", "trust", std::nullopt},
      {"the last user wins", test::startup({{"user", "nobody"}, {"database", "sales"}, {"user", "trust"}}), "trust",
       "sales", std::nullopt},
      {"protocol 3.0 with the longest start-up taken",
       [] {
         // The 23 bytes are everything but the value: 8 of header, 11 for "user" and "trust" with
         // their NULs, 2 for "x" with its NUL, the value's own NUL and the closing NUL. The value
         // fills the rest, up to exactly 10,004.
         Bytes b = test::startup({{"user", "trust"}, {"x", std::string(10'004 - 23, 'v')}});
         EXPECT_EQ(b.size(), handshake::kMaxStartupPacketLen);
         return b;
       }(),
       "trust", "trust", std::nullopt},
      {"invalid UTF-8 application name", test::startup({{"user", "trust"}, {"application_name", "a\xff" "b"}}),
       "trust", "trust", "a\xef\xbf\xbd" "b"},
      {"other parameters are ignored", test::startup({{"user", "trust"}, {"options", "-c x=y"}, {"client_encoding", "LATIN1"}}),
       "trust", "trust", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs the full-size buffer, because the longest packet in the table would not fit in the
    // default 4096 bytes.
    const Exchange r = script({.buffer = handshake::kBufferLen}, {send(c.packet)});
    ASSERT_NE(started(r), nullptr);
    EXPECT_EQ(started(r)->user.view(), c.user);
    EXPECT_EQ(started(r)->database.view(), c.database);
    EXPECT_EQ(started(r)->application_name, c.application);
  }
}

// Kept only when asked (Session mode): every run-time pair in the order
// sent, application_name among them; never the login's own names.
TEST(Handshake, RunTimeParametersAreKeptWhenAsked) {
  const Bytes packet = test::startup({{"user", "trust"},
                                      {"options", "-c x.y=1"},
                                      {"database", "sales"},
                                      {"replication", "true"},
                                      {"application_name", "app"},
                                      {"client_encoding", "LATIN1"}});
  // Of the six pairs in the packet, user, database and replication are left out, and the other
  // three must come back in the order sent.
  Options keeping{.keep_startup_parameters = true};
  const Exchange kept = script(keeping, {send(packet)});
  ASSERT_NE(started(kept), nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : started(kept)->startup_parameters) pairs.emplace_back(p.name.view(), p.value.view());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"options", "-c x.y=1"}, {"application_name", "app"}, {"client_encoding", "LATIN1"}};
  EXPECT_EQ(pairs, expected);
  // Keeping application_name in the list does not take it away from its own member; both are
  // filled.
  EXPECT_EQ(started(kept)->application_name, "app");

  const Exchange dropped = script({}, {send(packet)});
  ASSERT_NE(started(dropped), nullptr);
  EXPECT_TRUE(started(dropped)->startup_parameters.empty());
}

// A declined request leaves the handshake waiting for another first packet on the same connection.
// The second exchange sets only_tls, which shows that asking for GSSAPI encryption first does not
// count as a plain start-up and that TLS can still be requested after the 'N'.
TEST(Handshake, RequestsDeclinedOrAcceptedBeforeTheStartup) {
  // Without TLS, SSLRequest and GSSENCRequest are declined as often as asked.
  const Exchange plain = script({}, {send(test::ssl_request()), byte('N'), send(test::gssenc_request()), byte('N'),
                                send(test::ssl_request()), byte('N'), send(trust_startup())});
  EXPECT_TRUE(plain.script_ok) << plain.failure;
  EXPECT_NE(started(plain), nullptr);

  // GSSAPI encryption is declined, then TLS is negotiated.
  const Exchange over_tls = script({.tls = tls_options(true)}, {send(test::gssenc_request()), byte('N'),
                                                           send(test::ssl_request()), byte('S'), tls(),
                                                           send(trust_startup())});
  EXPECT_TRUE(over_tls.script_ok) << over_tls.failure;
  EXPECT_NE(started(over_tls), nullptr);
}

// Bytes that came behind an SSLRequest or a GSSENCRequest, before its
// answer, are refused after the answer with PostgreSQL's FATAL, over TLS
// when the answer set it up; they are never read as a start-up, and never
// reach the TLS handshake.
TEST(Handshake, BytesSentBehindAnEncryptionRequestAreRefused) {
  // Joins the request and the extra bytes into one send, so that the extra ones go out before the
  // client has seen the answer.
  const auto behind = [](Bytes request, const Bytes& more) {
    request.insert(request.end(), more.begin(), more.end());
    return request;
  };
  const std::string after_ssl = "received unencrypted data after SSL request";
  const std::string after_gss = "received unencrypted data after GSSAPI encryption request";
  struct Case {
    std::string name;
    Options setup;
    std::vector<Step> steps;
    std::string message;
  };
  // The steps first expect the usual answer, 'N' or 'S', and only then the refusal. After an 'S'
  // the client completes TLS, so the error has to be readable inside the session. A single zero
  // byte is enough to be refused; it need not look like a packet.
  const std::vector<Case> cases{
      {"a start-up behind an SSLRequest", {}, {send(behind(test::ssl_request(), trust_startup())), byte('N')},
       after_ssl},
      {"one byte behind an SSLRequest", {}, {send(behind(test::ssl_request(), {0})), byte('N')}, after_ssl},
      {"a start-up behind a GSSENCRequest", {}, {send(behind(test::gssenc_request(), trust_startup())), byte('N')},
       after_gss},
      {"a start-up behind a GSSENCRequest, TLS offered", {.tls = tls_options(false)},
       {send(behind(test::gssenc_request(), trust_startup())), byte('N')}, after_gss},
      {"a start-up behind an SSLRequest, TLS offered", {.tls = tls_options(false)},
       {send(behind(test::ssl_request(), trust_startup())), byte('S'), tls()}, after_ssl},
      {"a start-up behind an SSLRequest that was declined before", {.tls = tls_options(false)},
       {send(test::gssenc_request()), byte('N'), send(behind(test::ssl_request(), trust_startup())), byte('S'),
        tls()},
       after_ssl},
  };
  // Copied, so that the ending common to all cases, one error and then a silent close, can be
  // appended.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.steps.push_back(msg('E'));
    c.steps.push_back(closed());
    const Exchange r = script(c.setup, c.steps);
    ASSERT_TRUE(r.script_ok) << r.failure;
    // The 'N' and 'S' answers are read as bare bytes and are not recorded in seen, so the
    // ErrorResponse is the only message there.
    const Message& e = r.seen.back();
    EXPECT_EQ(e.field('S'), "FATAL");
    EXPECT_EQ(e.field('V'), "FATAL");
    EXPECT_EQ(e.field('C'), "08P01");
    EXPECT_EQ(e.field('M'), c.message);
    EXPECT_EQ(e.field('D'),
              "This could be either a client-software bug or evidence of an attempted man-in-the-middle attack.");
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().kind, ErrorKind::UnencryptedData);
    EXPECT_EQ(r.outcome.error().message, c.message);
  }
}

TEST(Handshake, CancelRequestIsReadBeforeAndAfterTls) {
  // A cancel request is accepted on the plain connection even with only_tls set, where a start-up
  // would get an error. closed() also checks that it is not answered.
  const Exchange plain = script({.tls = tls_options(true)}, {send(test::cancel_request(77, -5)), closed()});
  ASSERT_TRUE(plain.outcome);
  const auto* cancel = std::get_if<ClientStartup::Cancel>(&plain.outcome->value);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->token, (relay_helper::SecretToken{77, -5}));

  Bytes twelve = test::cancel_request(78, 9);
  // Overwrites the low byte of the big-endian length, raising it from 16 to 20. The next line adds
  // the matching four bytes, which makes a body of 12 where the process ID and key take 8. The
  // expected token shows that the surplus is ignored.
  twelve[3] = 20;
  twelve.insert(twelve.end(), {1, 2, 3, 4});
  const Exchange tls_cancel = script({.tls = tls_options(false)},
                                {send(test::ssl_request()), byte('S'), tls(), send(twelve), closed()});
  ASSERT_TRUE(tls_cancel.outcome);
  EXPECT_EQ(std::get<ClientStartup::Cancel>(tls_cancel.outcome->value).token, (relay_helper::SecretToken{78, 9}));
}

TEST(Handshake, NewerMinorVersionOrProtocolOptionsAreNegotiatedDown) {
  // 196608 is 0x00030000, version 3.0, so adding 2 asks for 3.2. The names starting with "_pq_."
  // are protocol options, not run-time parameters.
  const Exchange r = script({}, {send(test::startup({{"user", "trust"}, {"_pq_.x", "1"}, {"_pq_.y", "2"}}, 196608 + 2)),
                            msg('v')});
  ASSERT_TRUE(r.script_ok) << r.failure;
  // Version 3.0 whole, as PostgreSQL sends it, then the options not known.
  const Bytes expected{0, 3, 0, 0, 0, 0, 0, 2, '_', 'p', 'q', '_', '.', 'x', 0, '_', 'p', 'q', '_', '.', 'y', 0};
  EXPECT_EQ(r.seen[0].body, expected);
  EXPECT_NE(started(r), nullptr);
  ASSERT_FALSE(r.rest.empty());
  EXPECT_EQ(r.rest.back().id, 'Z');

  // A plain 3.0 start-up gets no such message.
  const Exchange plain = script({}, {send(trust_startup()), auth(0)});
  EXPECT_TRUE(plain.script_ok) << plain.failure;
}

// ---------------------------------------------------------------------------
// MD5 and SCRAM exchanges with computed answers.

std::string md5_hex(std::string_view a, std::span<const std::uint8_t> b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string in(a);
  // Appended with an explicit size because a salt is four arbitrary bytes, any of which may be
  // zero.
  in.append(reinterpret_cast<const char*>(b.data()), b.size());
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// "md5" + hex(md5(hex(md5(password + user)) + salt)), as libpq answers.
std::string md5_answer(const std::string& password, std::span<const std::uint8_t> salt, bool upper) {
  // The user name is part of the inner hash, so this must stay the name that md5_login() sends and
  // registry() enrols.
  const std::string_view user = "md5";
  // The outer hash runs over the 32 hex characters of the inner one, not its 16 raw bytes,
  // followed by the salt.
  std::string digest =
      md5_hex(md5_hex(password, std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size())), salt);
  // Only the digits change case; the "md5" prefix is added afterwards and stays in lower case.
  if (upper) {
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return "md5" + digest;
}

// A fixed list of steps cannot express this login, because the answer depends on the salt in the
// server's request. The function therefore plays the client itself and fills an Exchange as
// run_script() does, leaving script_ok and seen untouched.
rt::Task<Exchange> md5_login(std::string password, bool upper) {
  auto [server_conn, client_conn] = co_await test::socket_pair();
  auto buffer = std::make_shared<Bytes>(4096);
  auto server = rt::spawn(serve(std::move(server_conn), Options{}, buffer));
  RawClient client(std::move(client_conn));
  Exchange run{std::unexpected(handshake::error(ErrorKind::ReadHeader))};
  co_await client.send(startup_for("md5"));
  auto request = co_await client.read_message();
  if (request && request->auth_code() == 5) {
    // The body holds the 4-byte code and then the 4-byte salt. The span points into request, which
    // must stay alive until the answer is computed.
    const auto salt = std::span(request->body).subspan(4, 4);
    co_await client.send(test::password(md5_answer(password, salt, upper)));
    run.rest = co_await client.read_until_ready();
  }
  auto joined = co_await rt::timeout(30s, server.join());
  if (joined && *joined) run.outcome = std::move(**joined);
  co_return run;
}

TEST(Handshake, Md5AcceptsTheRightDigestInEitherCase) {
  rt::Runtime runtime(1);
  for (bool upper : {false, true}) {
    const Exchange r = runtime.block_on(md5_login(std::string(kMd5Password), upper));
    EXPECT_NE(started(r), nullptr) << upper;
  }
  // The digest is well formed but made from another password, so it reaches the comparison and
  // fails there.
  const Exchange wrong = runtime.block_on(md5_login("nope", false));
  ASSERT_FALSE(wrong.outcome);
  EXPECT_EQ(wrong.outcome.error().message, "Authentication failed (Invalid credentials)");
}

// Keeps each part of the SCRAM conversation, so that tests can check the offer and the server's
// messages as well as the result.
struct ScramRun {
  Exchange run;
  std::vector<std::string> mechanisms;
  std::string server_first;
  std::string server_final;
  Message final_reply;  // the answer to the client-final message
};

// over_tls sets up TLS before the start-up, and bind chooses SCRAM-SHA-256-PLUS with channel
// binding. The one combination that can bind is both together, since a plain connection has no
// certificate to bind to and is not offered PLUS.
rt::Task<ScramRun> scram_login(std::string password, bool over_tls, bool bind) {
  auto [server_conn, client_conn] = co_await test::socket_pair();
  auto buffer = std::make_shared<Bytes>(4096);
  Options setup;
  if (over_tls) setup.tls = tls_options(false);
  auto server = rt::spawn(serve(std::move(server_conn), setup, buffer));
  RawClient client(std::move(client_conn));
  ScramRun out{Exchange{std::unexpected(handshake::error(ErrorKind::ReadHeader))}};
  std::vector<std::uint8_t> end_point;
  if (over_tls) {
    co_await client.send(test::ssl_request());
    co_await client.read_byte();
    connection::TlsConnector connector{
        .context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client),
        .use_sni = false,
        .accept_invalid_hostnames = true,
        .accept_invalid_certs = true};
    (void)co_await client.connection().tls_connect(connector, "localhost");
    // The value that channel binding ties the login to, taken from the server's certificate. It
    // stays empty on a plain connection or when none is available.
    end_point = client.connection().tls_server_end_point().value_or(std::vector<std::uint8_t>{});
  }
  co_await client.send(startup_for("scram"));
  auto offer = co_await client.read_message();
  if (offer) {
    const std::string text(offer->body.begin() + 4, offer->body.end());
    // The names follow one another, each ended by a NUL, and an empty name ends the list. With
    // both mechanisms the first NUL is at 13, the second name runs from 14 to its NUL at 32, and
    // text[33] is the zero that stops the loop.
    for (std::size_t i = 0; i < text.size() && text[i] != 0;) {
      const auto nul = text.find('\0', i);
      out.mechanisms.push_back(text.substr(i, nul - i));
      i = nul + 1;
    }
  }
  // This flag and the mechanism name sent below must agree: the server refuses plain SCRAM-SHA-256
  // with a binding flag, and PLUS without one.
  const auto flag = bind ? scram_sha_256::common::GS2BindingFlag::required()
                         : scram_sha_256::common::GS2BindingFlag::no_binding();
  std::string first;
  auto phase1 = scram_sha_256::client::ClientPhase1::init("", password, "clientnonce123", flag, end_point, first);
  co_await client.send(test::sasl_initial(bind ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256", first));
  auto server_first = co_await client.read_message();
  // Code 11 carries the server's first SCRAM message behind the 4-byte code. With any other reply
  // the exchange stops here and only the result is collected.
  if (server_first && server_first->auth_code() == 11) {
    out.server_first.assign(server_first->body.begin() + 4, server_first->body.end());
    std::string final_message;
    // Consumes the first phase and writes the client-final message, which contains the proof, into
    // final_message. Nothing is sent if the server's message is not accepted.
    auto phase2 = std::move(phase1).process_server_first_message(out.server_first, final_message);
    if (phase2) {
      co_await client.send(test::sasl_response(final_message));
      auto server_final = co_await client.read_message();
      if (server_final && server_final->id == 'R') {
        out.server_final.assign(server_final->body.begin() + 4, server_final->body.end());
      }
      // Stored whatever its id, because the wrong-password test needs the ErrorResponse that
      // arrives in place of the server's final message. server_final is filled only from an 'R'
      // message.
      if (server_final) out.final_reply = *server_final;
      out.run.rest = co_await client.read_until_ready();
    }
  }
  auto joined = co_await rt::timeout(30s, server.join());
  if (joined && *joined) out.run.outcome = std::move(**joined);
  co_return out;
}

TEST(Handshake, ScramOffersPlusOnlyOverTlsAndBindsToTheCertificate) {
  rt::Runtime runtime(1);
  const auto plain = runtime.block_on(scram_login(std::string(kScramPassword), false, false));
  EXPECT_EQ(plain.mechanisms, std::vector<std::string>{"SCRAM-SHA-256"});
  EXPECT_NE(started(plain.run), nullptr);
  // "v=" starts the server's signature, with which it proves in turn that it knows the password's
  // verifier.
  EXPECT_TRUE(plain.server_final.starts_with("v="));

  // Logs in without binding, and only the list of offered mechanisms is examined.
  const auto tls = runtime.block_on(scram_login(std::string(kScramPassword), true, false));
  EXPECT_EQ(tls.mechanisms, (std::vector<std::string>{"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}));

  // Succeeds only if both ends derive the same end-point value from the certificate.
  const auto bound = runtime.block_on(scram_login(std::string(kScramPassword), true, true));
  EXPECT_NE(started(bound.run), nullptr) << (bound.run.outcome ? "" : bound.run.outcome.error().message);
}

TEST(Handshake, ScramWrongPasswordGetsOnlyInvalidPassword) {
  rt::Runtime runtime(1);
  const auto r = runtime.block_on(scram_login("wrong", false, false));
  // No AuthenticationSASLFinal: the answer to the client-final message is
  // the ErrorResponse, and the stream ends after it.
  EXPECT_EQ(r.final_reply.id, 'E');
  EXPECT_EQ(r.final_reply.field('S'), "FATAL");
  EXPECT_EQ(r.final_reply.field('C'), "28P01");
  EXPECT_EQ(r.final_reply.field('M'), "Invalid password");
  // Nothing follows the error, neither a second message nor ReadyForQuery.
  EXPECT_TRUE(r.run.rest.empty());
  ASSERT_FALSE(r.run.outcome);
  // The password plays no part until the proof arrives, so a wrong one fails at the client-final
  // step and not at the first message.
  EXPECT_EQ(r.run.outcome.error().kind, ErrorKind::SaslClientFinal);
}

TEST(Handshake, ScramNoncePartIsFreshAndProofIsNeverLogged) {
  // Created before the logins, so that what they log is captured.
  base::testing::LogCapture logs;
  rt::Runtime runtime(1);
  const auto a = runtime.block_on(scram_login(std::string(kScramPassword), false, false));
  const auto b = runtime.block_on(scram_login(std::string(kScramPassword), false, false));
  // Both logins send the same fixed client nonce, so a difference between the server's first
  // messages must come from the server.
  EXPECT_NE(a.server_first, b.server_first);
  EXPECT_FALSE(logs.contains("p=")) << "a client proof reached the log";
  // Guards the check above: without it, that check would also pass if the client-final message
  // were not logged at all.
  EXPECT_TRUE(logs.contains("Received client-final-message: "));
}

}  // namespace
}  // namespace dunvo
