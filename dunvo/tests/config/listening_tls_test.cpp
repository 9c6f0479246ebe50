// `listening_address` forms and the `tls` section: reading, and building the
// server-side TLS options from real certificate files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "dunvo/config/listening_address.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "yaml_strict/document.hpp"

namespace {

using dunvo::config::tcp_or_uds::TcpOrUdsAddress;
using dunvo::config::tls_server::TlsServerConfig;
using dunvo::config::tls_server::TlsServerOptions;

// The text has to be valid YAML, since the root is read whatever the expectation finds. The
// address is the document itself here, so errors about it carry no key path.
std::expected<TcpOrUdsAddress, yaml_strict::Error> read_address(std::string_view yaml) {
  auto doc = yaml_strict::parse(yaml);
  EXPECT_TRUE(doc.has_value());
  return dunvo::config::tcp_or_uds::read_listening_address(doc->root());
}

// Reads the section on its own, so paths in the messages start below `tls` and positions count
// from the start of the given text.
std::expected<TlsServerConfig, yaml_strict::Error> read_tls(std::string_view yaml) {
  auto doc = yaml_strict::parse(yaml);
  EXPECT_TRUE(doc.has_value());
  return TlsServerConfig::from_yaml(doc->root());
}

// The protocol key is accepted in the listed spellings. The address text is not resolved or
// checked: a host name passes here, while `control_address` refuses one.
TEST(ListeningAddress, AcceptedForms) {
  const auto tcp = TcpOrUdsAddress::tcp("127.0.0.1:6432");
  EXPECT_EQ(read_address("127.0.0.1:6432"), tcp);
  EXPECT_EQ(read_address("{TCP: \"127.0.0.1:6432\"}"), tcp);
  EXPECT_EQ(read_address("{tcp: \"127.0.0.1:6432\"}"), tcp);
  EXPECT_EQ(read_address("{Tcp: \"127.0.0.1:6432\"}"), tcp);
  EXPECT_EQ(read_address("localhost:6432"), TcpOrUdsAddress::tcp("localhost:6432"));
  // A plain text is always TCP, even when it looks like a path.
  EXPECT_EQ(read_address("/tmp/pool.sock"), TcpOrUdsAddress::tcp("/tmp/pool.sock"));
  for (const char* key : {"uds", "Uds", "UDS", "unix", "Unix", "UNIX"}) {
    EXPECT_EQ(read_address(std::string("{") + key + ": /tmp/pool.sock}"), TcpOrUdsAddress::uds("/tmp/pool.sock")) << key;
  }
}

TEST(ListeningAddress, RefusedForms) {
  // Shared ending for values that are neither a plain string nor a map. The tagged form `!Tcp` is
  // among them, although the previous format's files use it for addresses.
  const std::string kind = ", expected Either a string or an enum with Tcp(string)/Uds(path) entries";
  // A map must hold exactly one known protocol. A wrong value inside it is reported with its key
  // and position: `{Tcp: ` takes 6 characters, so the 5 stands at column 7.
  const std::pair<const char*, std::string> cases[] = {
      {"{}", "No protocol provided"},
      {"{udp: \"127.0.0.1:1\"}", "Unknown protocol 'udp'"},
      {"{Tcp: \"127.0.0.1:1\", Uds: /tmp/x}", "Only one address must be provided, either TCP or UDS"},
      {"6432", "invalid type: integer `6432`" + kind},
      {"true", "invalid type: boolean `true`" + kind},
      {"~", "invalid type: unit value" + kind},
      {"[a]", "invalid type: sequence" + kind},
      {"!Tcp \"127.0.0.1:1\"", "invalid type: enum" + kind},
      {"{Tcp: 5}", "Tcp: invalid type: integer `5`, expected a string at line 1 column 7"},
  };
  for (const auto& [yaml, text] : cases) {
    auto r = read_address(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_EQ(r.error().message, text) << yaml;
  }
}

TEST(TlsSection, Reading) {
  // With both identities present the first one in the file wins, here PEM.
  auto pem = read_tls("{only_tls: true, PEM: {cert_path: /c, key_path: /k}, DER: {path: /p}}");
  ASSERT_TRUE(pem.has_value()) << pem.error().message;
  EXPECT_TRUE(pem->only_tls);
  EXPECT_FALSE(pem->min_protocol_version.has_value());
  EXPECT_TRUE(std::holds_alternative<servers_pool::config::tls::TlsIdentity::PEM>(pem->identity.form));

  // The reverse order gives DER. The empty PEM map would be refused on its own for its missing
  // fields, so the identity that comes second is not even checked. A null version limit counts as
  // left out.
  auto der = read_tls("{min_protocol_version: TLSv12, max_protocol_version: ~, DER: {path: /p}, PEM: {}}");
  ASSERT_TRUE(der.has_value()) << der.error().message;
  EXPECT_EQ(der->min_protocol_version, servers_pool::config::tls::TlsProtocol::TLSv12);
  EXPECT_FALSE(der->max_protocol_version.has_value());
  EXPECT_TRUE(std::holds_alternative<servers_pool::config::tls::TlsIdentity::DER>(der->identity.form));

  // Exactly one usable identity is needed, and version names are matched with their letter case.
  // The password case names only the type, `integer`, without the value, so that a password never
  // shows up in an error message.
  const std::pair<const char*, const char*> refused[] = {
      {"{only_tls: true}", "no variant of enum TlsIdentity found in flattened data"},
      {"{PEM: {cert_path: /c}}", "PEM: missing field `key_path` at line 1 column 7"},
      {"{DER: {}}", "DER: missing field `path` at line 1 column 7"},
      {"{min_protocol_version: tlsv12, DER: {path: /p}}",
       "min_protocol_version: unknown variant `tlsv12`, expected one of `TLSv10`, `TLSv11`, `TLSv12` at line 1 column 24"},
      {"{DER: {path: /p, password: 12345}}", "DER.password: invalid type: integer, expected a string at line 1 column 28"},
  };
  for (const auto& [yaml, text] : refused) {
    auto r = read_tls(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_EQ(r.error().message, text) << yaml;
  }
}

// A throw-away CA-less self-signed certificate, key and PKCS #12 archive.
class TlsFiles : public testing::Test {
 protected:
  // Runs once for the suite, because generating an RSA key is slow; the tests only read the files.
  // It needs the `openssl` program on the path. `-nodes` leaves the key unencrypted, as the PEM
  // identity has no password field set, and the archive's password `secret` must match the one
  // used in the DER test.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("dunvo-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
        ">/dev/null 2>&1 && openssl pkcs12 -export -in cert.pem -inkey key.pem -out id.p12 -passout pass:secret "
        ">/dev/null 2>&1";
    // The steps are joined with `&&`, so a failure in an earlier one also gives a non-zero status.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // Static because the suite's set-up and tear-down are static and share it with every test
  // object.
  static std::filesystem::path dir_;
};
std::filesystem::path TlsFiles::dir_;

TEST_F(TlsFiles, BuildsFromPemAndDer) {
  using servers_pool::config::tls::TlsIdentity;
  TlsServerConfig pem;
  pem.only_tls = true;
  // Only the upper limit is set, so the checks below also show what the lower one becomes when
  // left out: TLS 1.0.
  pem.max_protocol_version = servers_pool::config::tls::TlsProtocol::TLSv11;
  pem.identity = TlsIdentity{TlsIdentity::PEM{dir_ / "cert.pem", dir_ / "key.pem"}};
  auto built = TlsServerOptions::try_from(pem);
  ASSERT_TRUE(built.has_value()) << base::chain_form(built.error());
  EXPECT_TRUE(built->only_tls);
  // The options are read back from OpenSSL's own context, which shows that they were really
  // applied and not just stored.
  SSL_CTX* ctx = built->acceptor->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_1_VERSION);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_3, 0u);
  // The server's cipher order wins over the client's.
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);

  TlsServerConfig der;
  der.identity = TlsIdentity{TlsIdentity::DER{dir_ / "id.p12", "secret"}};
  auto from_der = TlsServerOptions::try_from(der);
  ASSERT_TRUE(from_der.has_value()) << base::chain_form(from_der.error());
  // OpenSSL returns 0 when no upper limit is set, meaning the highest version it supports.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(from_der->acceptor->native_handle()), 0);
}

TEST_F(TlsFiles, IdentityFailuresNameTheFile) {
  using servers_pool::config::tls::TlsIdentity;
  TlsServerConfig missing_key;
  // The certificate exists and only the key is absent, so the message has to blame the key's path.
  missing_key.identity = TlsIdentity{TlsIdentity::PEM{dir_ / "cert.pem", dir_ / "absent.pem"}};
  auto r = TlsServerOptions::try_from(missing_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Unable to construct a TLS identity");
  // The outer message is not part of this list: it holds the failed step first, then the system's
  // reason.
  const auto causes = base::cause_texts(r.error().source);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], "Unable to read a key at " + (dir_ / "absent.pem").string());
  EXPECT_EQ(causes[1], "No such file or directory (os error 2)");

  TlsServerConfig wrong_password;
  wrong_password.identity = TlsIdentity{TlsIdentity::DER{dir_ / "id.p12", "not-it"}};
  auto w = TlsServerOptions::try_from(wrong_password);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "Unable to construct a TLS identity");
  // The password that was tried must not appear anywhere in the chain, since the chain is meant
  // for logs.
  EXPECT_EQ(base::chain_form(w.error()).find("not-it"), std::string::npos);
}

}  // namespace
