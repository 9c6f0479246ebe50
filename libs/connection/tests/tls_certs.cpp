/*
 * Builds throwaway TLS identities in memory and the two ends that use them. `make_identity`
 * generates a key and a certificate signed by that same key; `server_context` presents the pair,
 * and `client_context` trusts exactly that certificate as its root. `der_of` and `digest_of` give
 * the encoded certificate and a hash over bytes. The OpenSSL results passed to `check` throw on
 * failure.
 */
#include "tls_certs.hpp"

#include <stdexcept>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace connection::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::shared_ptr<EVP_PKEY> make_key(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::Rsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case KeyType::EcP384:
      key = EVP_EC_gen("P-384");
      break;
    case KeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key generation");
  return {key, &EVP_PKEY_free};
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Identity make_identity(KeyType key_type, const EVP_MD* digest) {
  auto key = make_key(key_type);
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  check(X509_set_version(x, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until 24 hours ahead, so a slightly differing clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  check(X509_set_pubkey(x, key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  add_extension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  // Comes last because the signature covers all fields set above. Success returns the signature's
  // size, 256 for RSA-2048, hence `> 0`; Ed25519 needs a null `digest`.
  check(X509_sign(x, key.get(), digest) > 0, "signature");
  return {key, cert};
}

std::unique_ptr<boost::asio::ssl::context> server_context(const Identity& identity) {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // Level 0 lets the SHA-1 and MD5 certificates of the end-point hash tests in.
  SSL_CTX_set_security_level(ctx->native_handle(), 0);
  // The context takes its own references to certificate and key, so it may outlive `identity`.
  check(SSL_CTX_use_certificate(ctx->native_handle(), identity.cert.get()) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(ctx->native_handle(), identity.key.get()) == 1, "server key");
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> client_context(const Identity& identity) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx->native_handle(), 0);
  check(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), identity.cert.get()) == 1, "trust");
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

std::vector<std::uint8_t> der_of(const Identity& identity) {
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer, which must be released with `OPENSSL_free`.
  const int len = i2d_X509(identity.cert.get(), &out);
  check(len > 0, "DER encoding");
  std::vector<std::uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

std::vector<std::uint8_t> digest_of(const EVP_MD* digest, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, digest, nullptr) == 1, "digest");
  // Cut from the largest possible size to the length written: SHA-256 leaves 32 bytes.
  out.resize(len);
  return out;
}

}  // namespace connection::test
