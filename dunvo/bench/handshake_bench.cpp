// initialize_client over a Unix socket pair, one complete login per
// iteration (socket pair, task start, exchange, success sequence), for each
// authentication method. The client's side is cheap on purpose: it reuses
// the registry's salted password instead of running PBKDF2, so a SCRAM login
// measures the server's two HMACs and one SHA-256 (plus the nonce and the
// messages), never a key derivation. The registry's own SCRAM build, where
// the 4096 PBKDF2 iterations are paid, is measured apart.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>

#include "c_strings/as_c_string.hpp"
#include "client.hpp"
#include "dunvo/handshake/handshake.hpp"
#include "rt/runtime.hpp"
#include "scram_sha_256/common/base64.hpp"
#include "scram_sha_256/common/keys.hpp"
#include "tls_certs.hpp"

namespace {

using dunvo::auth_users::AuthenticationMethod;
namespace test = dunvo::test;
namespace scram = scram_sha_256::common;

// Drives a server task and a scripted client against each other in one process, and throws if a
// login doesn't complete. `one_login` spawns `serve` on one end of the pair, plays the client on
// the other, and joins the server before it returns. `md5_answer` and `scram_final` compute the
// client's replies from credentials kept in `Env`, which every iteration shares. Logins must
// therefore run one after another, as they use the same buffer. The enumerators' order is part of
// the benchmark: its argument, 0 to 3, is cast straight to `Method`.
enum class Method { Trust, Md5, Scram, ScramTls };

struct Env {
  dunvo::auth_users::SharedUsersAuthentication users;
  dunvo::known_user_db_pairs::SharedKnownUserDbPairs pairs;
  std::optional<dunvo::config::tls_server::TlsServerOptions> tls;
  // Never filled. As a member of the same type as `tls`, it lets the conditional in `serve` pick
  // between two lvalues without copying an optional.
  std::optional<dunvo::config::tls_server::TlsServerOptions> no_tls;
  dunvo::handshake::ServerParameters server;
  std::string md5_stored;
  std::optional<scram::AugmentedSaltedPassword> salted;
  connection::TlsConnector connector;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(dunvo::handshake::kBufferLen);

  Env() {
    dunvo::auth_users::UsersAuthenticationBuilder b;
    auto md5 = AuthenticationMethod::md5("md5", "secret");
    // Copied into a string now, because `text()` is a view into `md5`, which is moved into the
    // registry below.
    md5_stored = std::string(md5.get_if<AuthenticationMethod::Md5>()->credentials.text());
    auto sc = AuthenticationMethod::scram_sha_256("scram", "secret");
    // Taken from the very object that is registered: the salt is random, so a second
    // `scram_sha_256` call would give another salted password and the client's proof would not
    // match.
    salted = sc.get_if<AuthenticationMethod::ScramSha256>()->salted;
    // The database repeats the user name because the client sends only `user`, and PostgreSQL's
    // protocol then takes the database to be of that name.
    b.add_user("trust", "trust", AuthenticationMethod::trust());
    b.add_user("md5", "md5", std::move(md5));
    b.add_user("scram", "scram", std::move(sc));
    users = std::move(b).build();
    std::vector<dunvo::known_user_db_pairs::UserDbPairBuilder> p;
    for (auto u : {"trust", "md5", "scram"}) p.emplace_back(u);
    pairs = dunvo::known_user_db_pairs::KnownUserDbPairs::collect(p);
    const auto identity = connection::test::make_identity(connection::test::KeyType::EcP384, EVP_sha384());
    tls = dunvo::config::tls_server::TlsServerOptions{
        std::shared_ptr<connection::TlsAcceptor>(connection::test::server_context(identity)), false};
    connector = connection::TlsConnector{
        .context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client),
        .use_sni = false,
        .accept_invalid_hostnames = true,
        .accept_invalid_certs = true};
    server.server_version = std::make_shared<const c_strings::CString>(c_strings::into_c_string("15.4"));
  }
};

std::string md5_answer(const std::string& stored, std::span<const std::uint8_t> salt) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string in = stored;
  in.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "md5";
  // MD5 gives n = 16 bytes, so the answer is 3 + 32 = 35 characters. The high half of a byte goes
  // first: 0xAF becomes "af".
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The client-final message for `server_first`, from the known salted password.
std::string scram_final(const scram::AugmentedSaltedPassword& salted, std::string_view client_first_bare,
                        std::string_view server_first, std::string_view channel_binding) {
  // For "r=abc,s=...,i=4096" the nonce starts at 2 and the comma is at 5, so three characters,
  // "abc", are taken.
  const auto nonce_start = server_first.find("r=") + 2;
  const auto nonce = server_first.substr(nonce_start, server_first.find(',', nonce_start) - nonce_start);
  std::string without_proof = "c=" + std::string(channel_binding) + ",r=" + std::string(nonce);
  const auto client_key = scram::ClientKey::derive(salted.salted_password());
  const auto stored = scram::StoredKey::derive(client_key);
  // The signature is an HMAC keyed with the stored key over client-first-bare, server-first and
  // the final message without its proof, joined by commas. A byte that differs from what was
  // exchanged makes the login fail.
  scram::detail::HmacSha256 h(stored.bytes());
  h.update(client_first_bare);
  h.update(std::string_view(","));
  h.update(server_first);
  h.update(std::string_view(","));
  h.update(without_proof);
  const auto signature = h.finish();
  std::array<std::uint8_t, 32> proof;
  // XOR lets the server, which can compute the same signature, recover the client key and check
  // its hash against the stored key.
  for (std::size_t i = 0; i < 32; ++i) proof[i] = client_key.bytes()[i] ^ signature[i];
  return without_proof + ",p=" + scram_sha_256::common::base64::encode(proof);
}

rt::Task<dunvo::handshake::ClientStartup> serve(connection::Connection conn, Env* env, bool tls) {
  // The 60 seconds count from the task's first run, so each login gets its own deadline.
  const dunvo::handshake::Deadline deadline{.at = std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                            .limit = std::chrono::seconds(60)};
  const dunvo::handshake::HandshakeSettings settings{tls ? env->tls : env->no_tls, *env->users, *env->pairs,
                                                    env->server, deadline};
  auto r = co_await dunvo::handshake::initialize_client(conn, env->buffer, {4711, 42}, settings);
  if (!r) throw std::runtime_error(r.error().message);
  co_return std::move(*r);
}

rt::Task<void> one_login(Method m, Env* env) {
  auto [server_conn, client_conn] = co_await test::socket_pair();
  const bool tls = m == Method::ScramTls;
  auto server = rt::spawn(serve(std::move(server_conn), env, tls));
  test::RawClient client(std::move(client_conn));
  if (tls) {
    co_await client.send(test::ssl_request());
    // The one-byte reply to the SSL request must be consumed here, or the TLS client would read it
    // as the start of a record.
    co_await client.read_byte();
    if (!co_await client.connection().tls_connect(env->connector, "localhost")) throw std::runtime_error("tls");
  }
  const std::string user = m == Method::Trust ? "trust" : m == Method::Md5 ? "md5" : "scram";
  const std::vector<std::pair<std::string, std::string>> params{{"user", user}};
  co_await client.send(test::startup(params));
  if (m == Method::Md5) {
    auto request = co_await client.read_message();
    // The body opens with a four-byte request code; the salt is the four bytes after it.
    co_await client.send(test::password(md5_answer(env->md5_stored, std::span(request->body).subspan(4, 4))));
  } else if (m != Method::Trust) {
    (void)co_await client.read_message();
    // The SCRAM user name is left empty, since the startup message has already named the user.
    const std::string bare = "n=,r=rOprNGfwEbeRWgbNEkqO";
    const std::string header = tls ? "p=tls-server-end-point,," : "n,,";
    const std::string mechanism = tls ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
    co_await client.send(test::sasl_initial(mechanism, header + bare));
    auto server_first = co_await client.read_message();
    std::string binding_input = header;
    if (tls) {
      // With channel binding, the `c=` value covers the header followed by the certificate hash.
      // Without it, the header "n,," alone encodes to "biws".
      const auto end_point = *client.connection().tls_server_end_point();
      binding_input.append(end_point.begin(), end_point.end());
    }
    const std::string binding = scram_sha_256::common::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(binding_input.data()), binding_input.size()));
    const std::string first(server_first->body.begin() + 4, server_first->body.end());
    co_await client.send(test::sasl_response(scram_final(*env->salted, bare, first, binding)));
  }
  auto answers = co_await client.read_until_ready();
  if (answers.empty() || answers.back().id != 'Z') throw std::runtime_error("login failed");
  // Joined only after the client has read up to 'Z', because the server can't finish until the
  // client has sent its part.
  auto joined = co_await server.join();
  if (!joined) throw std::runtime_error("server task failed");
}

void BM_InitializeClient(benchmark::State& state) {
  // Static, so key generation and the PBKDF2 run happen once, outside the timed loop, however
  // often the library calls this function.
  static Env env;
  rt::Runtime runtime(1);
  const auto m = static_cast<Method>(state.range(0));
  for (auto _ : state) runtime.block_on(one_login(m, &env));
}
// Wall-clock time is used because the default, the calling thread's CPU time, leaves out work done
// on other threads.
BENCHMARK(BM_InitializeClient)->ArgName("trust0_md5_1_scram2_scramtls3")->DenseRange(0, 3)->UseRealTime();

// The costly part of a SCRAM user, paid once per configuration load.
void BM_RegistryScramUser(benchmark::State& state) {
  // `DoNotOptimize` keeps the otherwise unused result, and so the derivation, from being
  // discarded.
  for (auto _ : state) benchmark::DoNotOptimize(AuthenticationMethod::scram_sha_256("scram", "secret"));
}
BENCHMARK(BM_RegistryScramUser);

}  // namespace
