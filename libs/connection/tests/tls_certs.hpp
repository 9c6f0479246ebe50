#pragma once
// Certificates and TLS contexts made inside a test: a self-signed server
// certificate for "localhost" and 127.0.0.1 with a chosen key type and
// signature digest.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace connection::test {

enum class KeyType { Rsa2048, EcP384, Ed25519 };

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// `digest` is null for Ed25519, which signs without a separate digest.
Identity make_identity(KeyType key_type, const EVP_MD* digest);

// Server context presenting `identity`.
std::unique_ptr<boost::asio::ssl::context> server_context(const Identity& identity);
// Client context that trusts `identity`'s certificate only, and verifies.
std::shared_ptr<boost::asio::ssl::context> client_context(const Identity& identity);

// DER encoding of the certificate.
std::vector<std::uint8_t> der_of(const Identity& identity);
// One-shot digest of `bytes`.
std::vector<std::uint8_t> digest_of(const EVP_MD* digest, const std::vector<std::uint8_t>& bytes);

}  // namespace connection::test
