// Texts of the pool's own errors: the answer for an unknown user/database
// pair and the start-up errors, with their quoted names.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "servers_pool/pool/no_backend.hpp"
#include "servers_pool/pool/setup_error.hpp"

namespace {

using servers_pool::pool::NoBackendForUserDb;
using servers_pool::server::backend::SharedCString;

// The text is copied to append the terminating NUL. The result is dereferenced unchecked, so the
// tests pass text without a NUL of its own.
SharedCString shared(std::string_view text) {
  // Raw bytes, as a client's start-up message may carry them.
  return std::make_shared<const c_strings::CString>(*c_strings::CString::from_bytes_with_nul(std::string(text) + '\0'));
}

TEST(NoBackendForUserDb, QuotesTheUserFirstThenTheDatabase) {
  NoBackendForUserDb e{shared("alice"), shared("sales")};
  EXPECT_EQ(e.to_string(), R"(No backend with such user name "alice" and database "sales")");
  EXPECT_EQ(e.debug(), R"(NoBackendForUserDb { username: "alice", database: "sales" })");
  EXPECT_EQ(NoBackendForUserDb::description(), "NoBackendForUserDb");
  // The error as a source carries the text for the client, not the debug form, and is the end of
  // its chain.
  EXPECT_EQ(e.as_source()->message, e.to_string());
  EXPECT_EQ(e.as_source()->source, nullptr);
}

TEST(NoBackendForUserDb, EscapesBytesOutsidePrintableAscii) {
  NoBackendForUserDb e{shared("a\"b\tc\x01"), shared("\xc3\xa9")};
  // The expected text is a raw string, so its backslashes are literal. Quote and tab get short
  // escapes, other bytes two hex digits; the two bytes of a UTF-8 letter are escaped one by one,
  // not decoded.
  EXPECT_EQ(e.to_string(), R"(No backend with such user name "a\"b\tc\x01" and database "\xc3\xa9")");
}

TEST(PoolSetupError, TextsAndCauses) {
  const servers_pool::config::tls::TlsConnectorError tls(
      servers_pool::config::tls::TlsConnectorErrorKind::LoadIdentity, "Unable to load a client's identity");

  // The message names only the failed step; the TLS error's own text is reached through source.
  auto global = servers_pool::pool::global_tls_error(tls);
  EXPECT_EQ(global.message, "Global TLS client setup");
  EXPECT_EQ(global.description(), "PoolSetupError :: GlobalTls");
  ASSERT_NE(global.source, nullptr);
  EXPECT_EQ(global.source->message, "Unable to load a client's identity");

  auto with_db = servers_pool::pool::connection_tls_error("bob", std::string("sales"), tls);
  EXPECT_EQ(with_db.message, R"(TLS client setup for a connection user "bob", database Some("sales"))");
  EXPECT_EQ(with_db.description(), "PoolSetupError :: ConnectionTls");
  EXPECT_EQ(with_db.debug(),
            R"(ConnectionTls { username: "bob", database: Some("sales"), source: "Unable to load a client's identity" })");
  auto without_db = servers_pool::pool::connection_tls_error("bob", std::nullopt, tls);
  // A missing database prints as a bare None, while a given one is quoted inside Some, so a
  // database called None could not be mistaken for it.
  EXPECT_EQ(without_db.message, R"(TLS client setup for a connection user "bob", database None)");

  const servers_pool::cluster::ClusterInitError cluster(servers_pool::cluster::ClusterInitErrorKind::Pendrel,
                                                        "error starting pendrel");
  auto c = servers_pool::pool::cluster_error(cluster);
  EXPECT_EQ(c.message, "cluster init error");
  EXPECT_EQ(c.description(), "PoolSetupError :: Cluster");
  // The report puts the error first, then its cause after a blank line, indented by four spaces.
  EXPECT_EQ(base::report_form(c), "Error: cluster init error\n\nCaused by:\n    error starting pendrel\n");
}

}  // namespace
