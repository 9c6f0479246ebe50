// The backend login against a scripted server: what it sends, and how it
// treats servers that misbehave.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "db_connection/establish.hpp"
#include "rt/runtime.hpp"
#include "scripted_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace db_connection::test;
using db_connection::ServerConfig;
using db_connection::establish::AuthStep;
using db_connection::establish::Authorization;
using db_connection::establish::ErrorKind;

c_strings::CString cstring(std::string_view s) { return c_strings::into_c_string(s); }

// The address is default-constructed because the tests hand login an already connected socket.
// With no password given, c.password keeps its {} initialiser, the state the "no password
// provided" cases need.
ServerConfig config(std::string_view user, std::optional<std::string_view> password = std::nullopt) {
  ServerConfig c{connection::addr::SocketAddr(connection::addr::uds::UnixSocketAddr()), cstring(user), {}, {}, {}};
  if (password) c.password = cstring(*password);
  return c;
}

// One step of a scripted server: send bytes, send bytes made from the
// client's last message, or read one client message into the transcript.
struct Send {
  Bytes bytes;
};
// For replies that can't be written in advance: a SCRAM server-first message has to repeat the
// nonce the client has just made up. make gets the body saved by the latest Read, or empty bytes
// if there was none yet.
struct SendFrom {
  std::function<Bytes(const Bytes& last_client_body)> make;
};
struct Read {};
using Step = std::variant<Send, SendFrom, Read>;

struct LoginOutcome {
  std::string login;       // "ok", or the error chain
  std::string transcript;  // what the client sent after its StartupMessage
};

// Runs the script and login at the same time over one socket pair. A script needs one Read for
// each message the client sends: with one too few, the leftover shows as "and more"; with one too
// many, the server waits for bytes that don't come, since conn stays open until both halves are
// done.
LoginOutcome run_login(const ServerConfig& cfg, const std::vector<Step>& script) {
  rt::Runtime runtime(0);
  auto body = [&]() -> asio::awaitable<LoginOutcome> {
    auto [conn, peer] = connected_pair(co_await asio::this_coro::executor);
    auto server = [&]() -> asio::awaitable<std::string> {
      std::string transcript;
      Bytes last;
      // The StartupMessage has no id byte, so it has to be taken off separately before
      // read_message can find the framing. Its bytes are dropped here; StartupMessageLayout checks
      // them.
      co_await peer.read_startup();
      for (const auto& step : script) {
        if (const auto* s = std::get_if<Send>(&step)) {
          co_await peer.send(s->bytes);
        } else if (const auto* f = std::get_if<SendFrom>(&step)) {
          co_await peer.send(f->make(last));
        } else {
          // A cleartext reply with password abc is recorded as p:abc\x00; and its body is kept for
          // a SendFrom that follows.
          auto [id, msg] = co_await peer.read_message();
          transcript += std::string(1, id) + ":" + show(msg) + ";";
          last = msg;
        }
      }
      co_return transcript;
    };
    auto client = [&]() -> asio::awaitable<std::string> {
      std::vector<std::uint8_t> buffer(65536);
      auto r = co_await db_connection::establish::login(conn, buffer, cfg);
      co_return r ? std::string("ok") : chain(r.error());
    };
    using namespace asio::experimental::awaitable_operators;
    // && waits for both halves and gives their results in operand order, server first;
    // LoginOutcome takes them the other way round.
    auto [transcript, login] = co_await (server() && client());
    // Anything the client sent beyond the script shows up here.
    { connection::Connection done = std::move(conn); }
    // Moving conn into a scope that ends at once closes the client's side, so this one-byte read
    // meets either a leftover byte or the end of the stream. With conn still open it would wait on
    // a quiet client.
    if (!co_await peer.sent_nothing_more()) transcript += "and more";
    co_return LoginOutcome{login, transcript};
  };
  return runtime.block_on(body());
}

// Compares the whole StartupMessage, length field included. For alice alone that is 4 bytes of
// length, 4 of version, 5 for user and 6 for alice with their NULs, and 1 closing NUL: 20, or
// 0x14.
TEST(Login, StartupMessageLayout) {
  struct Case {
    const char* name;
    ServerConfig config;
    std::string expected;
  };
  auto with_db = config("alice");
  with_db.database = cstring("shop");
  with_db.options.emplace_back(cstring("application_name"), cstring("dunvo"));
  // The second case adds 9 bytes for database, 5 for shop, 17 for application_name and 6 for
  // dunvo, NULs counted: 20 + 37 = 57, or 0x39. That byte is a printable 9, so show leaves it as a
  // plain digit.
  const std::vector<Case> cases{
      {"user only", config("alice"), "\\x00\\x00\\x00\\x14\\x00\\x03\\x00\\x00user\\x00alice\\x00\\x00"},
      {"database and options",
       with_db,
       "\\x00\\x00\\x009\\x00\\x03\\x00\\x00user\\x00alice\\x00database\\x00shop\\x00"
       "application_name\\x00dunvo\\x00\\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(0);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto [conn, peer] = connected_pair(co_await asio::this_coro::executor);
      auto server = [&]() -> asio::awaitable<std::string> {
        auto startup = co_await peer.read_startup();
        co_await peer.send(auth_ok());
        co_return show(startup);
      };
      auto client = [&]() -> asio::awaitable<std::string> {
        std::vector<std::uint8_t> buffer(65536);
        auto r = co_await db_connection::establish::login(conn, buffer, c.config);
        co_return r ? std::string("ok") : chain(r.error());
      };
      using namespace asio::experimental::awaitable_operators;
      auto [startup, login] = co_await (server() && client());
      co_return startup + " " + login;
    };
    EXPECT_EQ(runtime.block_on(body()), c.expected + " ok");
  }
}

// Gives 32 lowercase characters for the 16-byte digest, high half of each byte first. The letter
// case matters because the outer hash of the md5 case runs over this text, not over the raw
// digest.
std::string md5_hex(std::string_view data) {
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The nonce the client put into its client-first message.
std::string client_nonce(const Bytes& initial_response) {
  const std::string text(initial_response.begin(), initial_response.end());
  // The nonce is the last attribute, so it runs to the end of the text. Searching for it, not
  // counting bytes, lets this take a whole initial response body or the bare client-first data.
  const auto at = text.find(",r=");
  return text.substr(at + 3);
}

// A well-formed server-first message for the client's nonce.
Bytes server_first(const Bytes& initial_response) {
  // SCRAM requires the combined nonce to begin with the client's own; srv is the server's share.
  // With that in place the exchange gets as far as the client's proof.
  const std::string data = "r=" + client_nonce(initial_response) + "srv,s=c2FsdHNhbHRzYWx0,i=4096";
  return auth(11, data);
}

TEST(Login, AuthenticationExchanges) {
  const std::string salt = "\x01\x02\x03\x04";
  // The inner hash is over password then user name, the outer over its hex text then the raw salt.
  // The literal secretalice has to match the password of the md5 case and the user given to config
  // below.
  const std::string md5 = "md5" + md5_hex(md5_hex("secretalice") + salt);
  struct Case {
    const char* name;
    std::optional<std::string_view> password;
    std::vector<Step> script;
    std::string login;
    std::string transcript;
  };
  // Each script ends with the message that settles login, so no Read follows it. AuthenticationOk
  // is refused after client-first and again after client-final, because until SASLFinal the server
  // hasn't proved that it knows the password.
  const std::vector<Case> cases{
      {"trust: nothing to send", std::nullopt, {Send{auth_ok()}}, "ok", ""},
      {"cleartext", "abc", {Send{auth(3)}, Read{}, Send{auth_ok()}}, "ok", "p:abc\\x00;"},
      {"md5", "secret", {Send{auth(5, salt)}, Read{}, Send{auth_ok()}}, "ok", "p:" + md5 + "\\x00;"},
      {"cleartext without password",
       std::nullopt,
       {Send{auth(3)}},
       "Password requested, but no password provided",
       ""},
      {"md5 without password", std::nullopt, {Send{auth(5, salt)}}, "Password requested, but no password provided", ""},
      {"unsupported request", "abc", {Send{auth(2)}}, "Unsupported auth kind requested: KerberosV5", ""},
      {"notice during authentication",
       "abc",
       {Send{notice("hello")}},
       "Expected Authentication message, got  Notice.",
       ""},
      {"unknown request code", "abc", {Send{auth(4)}}, "Auth parse error <- Unknown authentication kind 4", ""},
      {"server error",
       "abc",
       {Send{error_response("28P01", "password authentication failed for user \"alice\"")}},
       "Received an error response while waiting for an authentication message: [FATAL] [28P01] password "
       "authentication failed for user \"alice\"",
       ""},
      {"SASLContinue before SASL", "abc", {Send{auth(11, "r=x")}}, "SASL SCRAM hasn't been initialized", ""},
      {"SASLFinal before SASL", "abc", {Send{auth(12, "v=x")}}, "SASL SCRAM hasn't been initialized", ""},
      {"second SASL request",
       "abc",
       {Send{sasl({"SCRAM-SHA-256"})}, Read{}, Send{sasl({"SCRAM-SHA-256"})}},
       "SASL SCRAM has been already initialized",
       "*"},
      {"SASLFinal before SASLContinue",
       "abc",
       {Send{sasl({"SCRAM-SHA-256"})}, Read{}, Send{auth(12, "v=x")}},
       "SASL SCRAM processing error <- Requested action \"server final\" doesn't match current state \"first "
       "client message sent\"",
       "*"},
      {"AuthenticationOk right after SASL",
       "abc",
       {Send{sasl({"SCRAM-SHA-256"})}, Read{}, Send{auth_ok()}},
       "Server reported authentication success before completing SASL SCRAM authentication",
       "*"},
      {"AuthenticationOk before SASLFinal",
       "abc",
       {Send{sasl({"SCRAM-SHA-256"})}, Read{}, SendFrom{[](const Bytes& first) { return server_first(first); }},
        Read{}, Send{auth_ok()}},
       "Server reported authentication success before completing SASL SCRAM authentication",
       "*"},
      {"wrong server signature",
       "abc",
       {Send{sasl({"SCRAM-SHA-256"})}, Read{}, SendFrom{[](const Bytes& first) { return server_first(first); }},
        Read{}, Send{auth(12, "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}},
       "SASL SCRAM processing error <- Authentication attempt failed <- Invalid server signature",
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run_login(config("alice", c.password), c.script);
    EXPECT_EQ(outcome.login, c.login);
    // A * marks a transcript holding a random nonce or a proof derived from it, which can't be
    // compared literally. Such a case still checks that the client sent nothing past the script's
    // Reads.
    if (c.transcript != "*") {
      EXPECT_EQ(outcome.transcript, c.transcript);
    } else {
      EXPECT_EQ(outcome.transcript.find("and more"), std::string::npos) << outcome.transcript;
    }
  }
}

// The mechanism and channel-binding choice, step by step.
TEST(Login, SaslMechanismChoice) {
  const std::vector<std::uint8_t> hash(32, 0xab);
  struct Case {
    const char* name;
    Bytes request;
    bool tls;
    std::string expected;  // mechanism and the client-first header, or the error
  };
  // With TLS, PLUS is chosen although the server lists it second. The header's first letter
  // reports the choice: p for a binding in use, y for a client that could bind but saw no PLUS
  // offered, n for one that can't. Without TLS even an empty list gives SCRAM-SHA-256.
  const std::vector<Case> cases{
      {"TLS, PLUS offered", sasl({"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}), true,
       "SCRAM-SHA-256-PLUS p=tls-server-end-point,,n=,r="},
      {"TLS, plain SCRAM only", sasl({"SCRAM-SHA-256"}), true, "SCRAM-SHA-256 y,,n=,r="},
      {"TLS, nothing known", sasl({"SCRAM-SHA-1"}), true, "No supported SASL authentication mechanisms provided"},
      {"plain stream, PLUS offered", sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}), false, "SCRAM-SHA-256 n,,n=,r="},
      {"plain stream, list not consulted", sasl({}), false, "SCRAM-SHA-256 n,,n=,r="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user = cstring("");
    const auto password = cstring("pencil");
    Authorization authorization(user, password.as_c_str());
    // process takes a message body, so the id byte and four length bytes are cut off. It writes
    // its reply into the same buffer, hence the growth to 1024 bytes and the request's size passed
    // on its own.
    std::vector<std::uint8_t> buffer(c.request.begin() + 5, c.request.end());
    buffer.resize(1024);
    auto step = authorization.process(
        buffer, c.request.size() - 5,
        c.tls ? std::optional<std::span<const std::uint8_t>>(hash) : std::nullopt);
    if (!step) {
      EXPECT_EQ(step.error().message, c.expected);
      continue;
    }
    ASSERT_EQ(step->kind, AuthStep::Kind::SendResponse);
    // 'p', length, mechanism NUL, data length, data.
    const std::string sent(buffer.begin(), buffer.begin() + step->length);
    // The search starts at 5 because the length field can hold zero bytes. SCRAM-SHA-256 has 13
    // characters, so its NUL is at 18, the data length takes 19 to 22 and the data begins at 23,
    // which is name_end + 5.
    const auto name_end = sent.find('\0', 5);
    const std::string mechanism = sent.substr(5, name_end - 5);
    const std::string data = sent.substr(name_end + 5);
    // Cut right after ",r=" since the nonce differs from run to run; the next check looks at its
    // length alone.
    EXPECT_EQ(mechanism + " " + data.substr(0, data.find(",r=") + 3), c.expected);
    EXPECT_EQ(client_nonce(Bytes(data.begin(), data.end())).size(), 20u);
  }
}

TEST(Login, PasswordTooLongShowsTheLengthOnly) {
  const auto e = db_connection::establish::password_too_long(std::string_view("hunter2").size());
  EXPECT_EQ(e.message, "Provided password is too long: 7");
}

// ---- Waiting for ReadyForQuery -----------------------------------------------

struct ReadyOutcome {
  std::string result;
  std::vector<std::string> log;
};

ReadyOutcome run_wait(const Bytes& answer, bool collect) {
  // Declared before the runtime so that it outlives it: the sink it installs writes into this
  // object, and its destructor replaces that sink with one that drops lines.
  LogCapture capture(base::log::Level::Warn, "db_connection");
  rt::Runtime runtime(0);
  auto body = [&]() -> asio::awaitable<std::string> {
    auto [conn, peer] = connected_pair(co_await asio::this_coro::executor);
    // The whole answer is written before anyone reads, so it has to fit the socket's buffers or
    // send would keep waiting. The peer stays open afterwards, so wait_for_ready has to stop at
    // ReadyForQuery by itself.
    co_await peer.send(answer);
    std::vector<std::uint8_t> buffer(65536);
    auto r = co_await db_connection::establish::wait_for_ready(conn, buffer, collect);
    if (!r) co_return chain(r.error());
    std::string out = r->key_data ? fmt::format("key {}/{}", r->key_data->process_id, r->key_data->secret_key)
                                  : std::string("no key");
    for (const auto& p : r->parameters) out += fmt::format(" {}={}", p.name.view(), p.value.view());
    out += fmt::format(" {}", r->status);
    co_return out;
  };
  auto result = runtime.block_on(body());
  return {result, capture.lines()};
}

TEST(WaitForReady, Messages) {
  struct Case {
    const char* name;
    Bytes answer;
    bool collect;
    std::string result;
    std::vector<std::string> log;
  };
  // The length errors quote the header's own figure, which counts its four bytes: a 2-byte body
  // reads 6, an empty one 4. A BackendKeyData needs two 32-bit numbers, so 7 bytes fall one short.
  const std::vector<Case> cases{
      {"usual start-up",
       concat({parameter_status("server_version", "15.4"), parameter_status("TimeZone", "UTC"), key_data(7, 42),
               ready('I')}),
       true,
       "key 7/42 server_version=15.4 TimeZone=UTC Idle",
       {}},
      {"parameters not collected", concat({parameter_status("server_version", "15.4"), ready('T')}), false,
       "no key Transaction", {}},
      {"notices and stray messages skipped", concat({notice("hi"), auth_ok(), ready('E')}), true, "no key Failed", {}},
      {"second BackendKeyData wins",
       concat({key_data(1, 2), key_data(3, 4), ready('I')}),
       true,
       "key 3/4 Idle",
       {"WARN db_connection::establish BackendKeyData packet is being received more then once!"}},
      {"ReadyForQuery with a 2-byte body", message('Z', Bytes{'I', 'I'}), true, "Invalid length in header: 6", {}},
      {"ReadyForQuery with an empty body", message('Z', Bytes{}), true, "Invalid length in header: 4", {}},
      {"unknown transaction status", ready('X'), true, "Unknown ready-for-query ID: 'X'", {}},
      {"BackendKeyData of 7 bytes", message('K', Bytes(7, 0)), true, "Failed to parse a BackendKeyData packet", {}},
      {"a name reported again keeps one entry with the last value",
       concat({parameter_status("TimeZone", "UTC"), parameter_status("TimeZone", "CET"), ready('I')}),
       true,
       "no key TimeZone=CET Idle",
       {}},
      {"a flood of names is capped; the version after it is still kept",
       [] {
         Bytes all;
         // 2,000 distinct names meet a limit of 32: x0 to x31 are kept and the other 1,968 dropped
         // with a single warning. server_version comes after them and is reported beyond the
         // limit.
         for (int i = 0; i < 2000; ++i) {
           const Bytes one = parameter_status("x" + std::to_string(i), "v");
           all.insert(all.end(), one.begin(), one.end());
         }
         return concat({all, parameter_status("server_version", "15.4"), ready('I')});
       }(),
       true,
       [] {
         std::string out = "no key";
         for (int i = 0; i < 32; ++i) out += " x" + std::to_string(i) + "=v";
         return out + " server_version=15.4 Idle";
       }(),
       {"WARN db_connection::establish More than 32 parameter statuses reported; ignoring the rest"}},
      {"error instead of ready",
       error_response("57P03", "the database system is starting up"),
       true,
       "Received an error response while waiting for an ready-for-query message: [FATAL] [57P03] the database "
       "system is starting up",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run_wait(c.answer, c.collect);
    EXPECT_EQ(outcome.result, c.result);
    std::vector<std::string> warnings;
    for (const auto& line : outcome.log) {
      if (line.starts_with("WARN db_connection")) warnings.push_back(line);
    }
    // Comparing the full list also checks the count, so a repeated warning fails the case as much
    // as a missing one.
    EXPECT_EQ(warnings, c.log);
  }
}

}  // namespace
