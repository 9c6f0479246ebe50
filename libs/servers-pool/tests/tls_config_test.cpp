// Turning `tls_client` settings into a connector: identities in both forms,
// root certificates, the order of the checks and their error texts, the
// warnings of the danger_* switches. Certificates are made with the openssl
// command for this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/testing/log_capture.hpp"
#include "servers_pool/config/tls.hpp"
#include "yaml_strict/document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace servers_pool::config::tls;
using Level = base::log::Level;

// Fixture whose certificates and keys are made once for the whole suite, in a temporary directory
// named after the process id so that parallel runs don't share files. The tests only read from
// that directory, so their order doesn't matter; a test that changed a file there would affect the
// ones after it.
class TlsConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("servers_pool_tls_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // With set -e the first failing command ends the script with a non-zero status, and the
    // redirected output is what the assertion below prints. chain.pem must hold the leaf before
    // the CA, since the first certificate is taken as the identity. leaf_traditional.key is the
    // same key as leaf.key in the older PEM layout, and other.key is a sound key that doesn't
    // belong to leaf.pem.
    const std::string script =
        "set -e; cd '" + d + "'; exec >openssl.log 2>&1\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=test-ca\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=pooler\n"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2\n"
        "cat leaf.pem ca.pem > chain.pem\n"
        "openssl pkey -in leaf.key -traditional -out leaf_traditional.key\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.csr "
        "-subj /CN=other\n"
        "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:s3cret -out id.p12\n"
        "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass: -out id_nopass.p12\n"
        "openssl x509 -in ca.pem -outform DER -out ca.der\n"
        "echo 'not a certificate' > garbage.pem\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the shell runs it.
    std::ofstream(dir_ / "make.sh") << script;
    ASSERT_EQ(std::system(("sh '" + (dir_ / "make.sh").string() + "'").c_str()), 0)
        << std::ifstream(dir_ / "openssl.log").rdbuf();
  }
  static void TearDownTestSuite() {
    // The error_code overload doesn't throw on a file-system error, so a failed clean-up can't
    // fail the suite.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string path(const char* name) { return (dir_ / name).string(); }

  // Parses YAML text into settings. It uses EXPECT because gtest's fatal assertions need a
  // function returning void; settings that from_yaml refuses mark the test as failed and come back
  // as the defaults.
  static TlsClientConfig read(const std::string& yaml) {
    auto doc = yaml_strict::parse(yaml);
    EXPECT_TRUE(doc) << yaml;
    auto c = TlsClientConfig::from_yaml(doc->root());
    EXPECT_TRUE(c) << yaml << ": " << (c ? "" : c.error().message);
    return c ? *c : TlsClientConfig{};
  }
  // The error texts, top first.
  static std::vector<std::string> chain(const TlsConnectorError& e) {
    std::vector<std::string> out{e.message};
    for (const auto& c : base::cause_texts(e.source)) out.push_back(c);
    return out;
  }
  // The handle is borrowed from the context inside the options, so it may be used only while that
  // context is alive.
  static SSL_CTX* ctx(const TlsClientOptions& o) { return o.connector.context->native_handle(); }

  static inline fs::path dir_;
};

TEST_F(TlsConfig, EmptyAndAbsentSettingsAreTheDefaults) {
  base::testing::LogCapture log;
  const TlsClientConfig empty = read("{}");
  // "~" is YAML's null, so an empty map and a null value must read the same.
  EXPECT_EQ(empty, read("~"));
  EXPECT_EQ(empty, TlsClientConfig{});
  auto o = empty.init();
  ASSERT_TRUE(o) << base::chain_form(o.error());
  EXPECT_TRUE(o->connector.use_sni);
  EXPECT_FALSE(o->connector.accept_invalid_certs);
  EXPECT_FALSE(o->connector.accept_invalid_hostnames);
  EXPECT_FALSE(o->only_tls);
  EXPECT_FALSE(o->no_tls);
  EXPECT_FALSE(o->domain_override);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx(*o)), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx(*o)), SSL_VERIFY_PEER);
  // OpenSSL reports 0 when no bound is set, meaning the lowest or highest version the library
  // supports.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx(*o)), 0);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx(*o)), 0);
  EXPECT_EQ(SSL_CTX_get_options(ctx(*o)) & SSL_OP_NO_COMPRESSION, static_cast<uint64_t>(SSL_OP_NO_COMPRESSION));
  EXPECT_TRUE(log.messages(Level::Warn, "servers_pool::config::tls").empty());
}

// The file holds two certificates: the leaf becomes the context's own certificate and the CA is
// sent along as its chain.
TEST_F(TlsConfig, PemIdentityWithChain) {
  auto c = read("{PEM: {cert_path: '" + path("chain.pem") + "', key_path: '" + path("leaf.key") + "'}}");
  ASSERT_TRUE(c.identity);
  auto o = c.init();
  ASSERT_TRUE(o) << base::chain_form(o.error());
  EXPECT_NE(SSL_CTX_get0_certificate(ctx(*o)), nullptr);
  // OpenSSL fills in a pointer to a stack that the context keeps, so the test must not free it.
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(ctx(*o), &extra);
  ASSERT_NE(extra, nullptr);
  // Two certificates in the file minus the leaf leaves one; a count of 2 would mean the leaf was
  // also added to its own chain.
  EXPECT_EQ(sk_X509_num(extra), 1);
}

TEST_F(TlsConfig, Pkcs12Identity) {
  // Both identity forms are given, and the PEM paths point at files the test doesn't create, so a
  // successful init also shows that they were not needed.
  auto with = read("{DER: {path: '" + path("id.p12") + "', password: s3cret}, PEM: {cert_path: /x, key_path: /y}}");
  ASSERT_TRUE(with.identity);
  ASSERT_TRUE(std::holds_alternative<TlsIdentity::DER>(with.identity->form));  // the first key wins
  auto o = with.init();
  ASSERT_TRUE(o) << base::chain_form(o.error());
  EXPECT_NE(SSL_CTX_get0_certificate(ctx(*o)), nullptr);

  // The archive was exported with an empty password, and leaving the setting out must open it.
  auto no_password = read("{DER: {path: '" + path("id_nopass.p12") + "'}}");
  EXPECT_TRUE(no_password.init());

  auto wrong = read("{DER: {path: '" + path("id.p12") + "', password: nope}}");
  auto failed = wrong.init();
  ASSERT_FALSE(failed);
  const auto texts = chain(failed.error());
  // The count is a lower bound because the library's own error may follow as a further cause; it
  // also guards the two index accesses below.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Unable to load a client's identity");
  EXPECT_EQ(texts[1], "Unable to parse a PKCS #12 archive at " + path("id.p12") + " with the provided password");
  // The whole chain is searched, so a password leaking through a nested cause is caught too.
  for (const auto& t : texts) EXPECT_EQ(t.find("nope"), std::string::npos);
}

TEST_F(TlsConfig, IdentityErrors) {
  // One failing configuration with the start of its expected error chain; causes beyond the listed
  // texts are accepted without being compared.
  struct Case {
    std::string yaml;
    std::vector<std::string> texts;  // top first
  };
  // The first case has both a missing identity and a missing root certificate and expects the
  // identity error, which fixes the order of the two checks. The case with second.der has a good
  // first root, so the message must name the entry that failed. In the last case a PEM file is
  // declared as DER, which shows that the declared form is used and not detected from the content.
  const Case cases[] = {
      {"{DER: {path: /nonexistent/id.p12}, root_certificates: [{PEM: /nonexistent/ca.pem}]}",
       {"Unable to load a client's identity", "Unable to load a PKCS #12 archive at /nonexistent/id.p12",
        "No such file or directory (os error 2)"}},
      {"{DER: {path: '" + path("ca.pem") + "'}}",
       {"Unable to load a client's identity",
        "Unable to parse a PKCS #12 archive at " + path("ca.pem") + " with the provided password"}},
      {"{PEM: {cert_path: /nonexistent/c.pem, key_path: '" + path("leaf.key") + "'}}",
       {"Unable to load a client's identity", "Unable to read a PEM certificate at /nonexistent/c.pem",
        "No such file or directory (os error 2)"}},
      {"{PEM: {cert_path: '" + path("leaf.pem") + "', key_path: /nonexistent/k}}",
       {"Unable to load a client's identity", "Unable to read a key at /nonexistent/k",
        "No such file or directory (os error 2)"}},
      {"{PEM: {cert_path: '" + path("leaf.pem") + "', key_path: '" + path("leaf_traditional.key") + "'}}",
       {"Unable to load a client's identity", "Unable to parse a PEM certificate " + path("leaf.pem") +
                                                  " with the provided key " + path("leaf_traditional.key")}},
      {"{PEM: {cert_path: '" + path("garbage.pem") + "', key_path: '" + path("leaf.key") + "'}}",
       {"Unable to load a client's identity", "Unable to parse a PEM certificate " + path("garbage.pem") +
                                                  " with the provided key " + path("leaf.key")}},
      {"{PEM: {cert_path: '" + path("leaf.pem") + "', key_path: '" + path("other.key") + "'}}",
       {"Unable to load a client's identity", "Unable to parse a PEM certificate " + path("leaf.pem") +
                                                  " with the provided key " + path("other.key")}},
      {"{root_certificates: [{PEM: '" + path("ca.pem") + "'}, {DER: /nonexistent/second.der}]}",
       {"Failed to add root certificates", "Unable to load an X509 certificate at /nonexistent/second.der",
        "No such file or directory (os error 2)"}},
      {"{root_certificates: [{PEM: '" + path("garbage.pem") + "'}]}",
       {"Failed to add root certificates", "Unable to parse a PEM-encoded X509 certificate at " + path("garbage.pem")}},
      {"{root_certificates: [{DER: '" + path("ca.pem") + "'}]}",
       {"Failed to add root certificates", "Unable to parse a DER-encoded X509 certificate at " + path("ca.pem")}},
  };
  for (const auto& c : cases) {
    auto o = read(c.yaml).init();
    ASSERT_FALSE(o) << c.yaml;
    const auto texts = chain(o.error());
    // Must stay fatal: the loop below indexes texts up to the expected size.
    ASSERT_GE(texts.size(), c.texts.size()) << c.yaml << "\n" << base::chain_form(o.error());
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(texts[i], c.texts[i]) << c.yaml;
  }
}

TEST_F(TlsConfig, RootCertificatesAndStoreReplacement) {
  // Without the built-in roots the store holds just what the settings add, which makes the exact
  // count below meaningful.
  auto only_ours = read("{disable_built_in_roots: true, root_certificates: [{PEM: '" + path("ca.pem") + "'}, {DER: '" +
                        path("ca.der") + "'}]}");
  auto o = only_ours.init();  // the same certificate twice: the second is skipped
  ASSERT_TRUE(o) << base::chain_form(o.error());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx(*o)))), 1);

  // With no roots of its own either, the store must be empty and not fall back to the built-in
  // ones.
  auto none = read("{disable_built_in_roots: true}").init();
  ASSERT_TRUE(none);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx(*none)))), 0);
}

TEST_F(TlsConfig, SwitchesBoundsAndWarnings) {
  // The capture has to exist before init runs, since the warnings are logged during that call.
  base::testing::LogCapture log;
  // The minimum, TLSv12, is deliberately above the maximum, TLSv10: init must pass both on
  // unchanged.
  auto c = read(
      "{danger_accept_invalid_hostnames: true, danger_accept_invalid_certs: true, use_sni: false, only_tls: true,"
      " no_tls: true, domain_override: db.example, min_protocol_version: TLSv12, max_protocol_version: TLSv10}");
  auto o = c.init();
  ASSERT_TRUE(o) << base::chain_form(o.error());  // the bounds are not compared
  (void)c.init();
  EXPECT_FALSE(o->connector.use_sni);
  EXPECT_TRUE(o->connector.accept_invalid_certs);
  EXPECT_TRUE(o->connector.accept_invalid_hostnames);
  EXPECT_TRUE(o->only_tls);
  EXPECT_TRUE(o->no_tls);
  EXPECT_EQ(o->domain_override, "db.example");
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx(*o)), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx(*o)), TLS1_VERSION);
  const auto warnings = log.messages(Level::Warn, "servers_pool::config::tls");
  const std::string certs = "danger_accept_invalid_certs is enabled: any certificate for any site will be trusted for use";
  const std::string names =
      "danger_accept_invalid_hostnames is enabled: any valid certificate for any site will be trusted for use";
  // Two init calls with two warnings each give four entries, so the warnings are repeated on each
  // call. Certificates come before host names although the YAML lists them the other way round.
  EXPECT_EQ(warnings, (std::vector<std::string>{certs, names, certs, names}));
}

TEST_F(TlsConfig, IdentityDebugFormHidesThePassword) {
  TlsIdentity der{TlsIdentity::DER{"/id.p12", "s3cret"}};
  // Of the password only its length may appear: "s3cret" has 6 bytes.
  EXPECT_EQ(der.debug(), "DER { path: \"/id.p12\", password: <6 bytes> }");
  TlsIdentity pem{TlsIdentity::PEM{"/c.pem", "/k.pem"}};
  EXPECT_EQ(pem.debug(), "PEM { cert_path: \"/c.pem\", key_path: \"/k.pem\" }");
}

TEST(ReadFile, WholeContentOrTheOsError) {
  const auto p = fs::temp_directory_path() / ("servers_pool_read_" + std::to_string(::getpid()));
  // Large enough that a reader stopping after one small buffer would return too few bytes.
  std::string big(100000, 'x');
  // The unnamed stream closes at the end of the statement, so the content is on disk before
  // read_file opens the path.
  std::ofstream(p) << big;
  auto bytes = read_file(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), big.size());
  fs::remove(p);
  auto missing = read_file(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::IoKind::NotFound);
  // The explicit length of 12 keeps the embedded zero and the "wd" after it. Handed to the system
  // as a C string, the path would end at "/etc/pass", so the call has to fail.
  EXPECT_FALSE(read_file(std::string("/etc/pass\0wd", 12)));
}

}  // namespace
