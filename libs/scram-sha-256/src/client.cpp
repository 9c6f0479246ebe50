/*
 * Runs the client side of a SCRAM-SHA-256 exchange in two phases. ClientPhase1::init writes the
 * first message and keeps what later steps need; process_server_first_message uses up that state,
 * derives the keys, writes the final message with its proof and returns a ClientPhase2 holding the
 * signature expected from the server. ClientPhase2 then compares the server's last message with
 * that signature. Protocol failures are returned as error objects with a kind, a text and
 * sometimes an underlying source.
 */
#include "scram_sha_256/client.hpp"

#include <fmt/format.h>

namespace scram_sha_256::client {

using common::Attribute;
using common::AttributeKind;
using common::Attributes;
using common::display_name;
using common::GS2BindingFlag;

namespace {

using FirstKind = ProcessServerFirstMessageErrorKind;
using FinalKind = ProcessServerFinalMessageErrorKind;

ProcessServerFirstMessageError first_error(FirstKind kind, std::string text, base::Source source = nullptr) {
  return ProcessServerFirstMessageError(kind, std::move(text), std::move(source));
}

ProcessServerFinalMessageError final_error(FinalKind kind, std::string text, base::Source source = nullptr) {
  return ProcessServerFinalMessageError(kind, std::move(text), std::move(source));
}

// Takes the next attribute and insists on its kind, so the calls must follow the order of the
// message. A missing, an unparsable and an unexpected attribute each get their own error kind.
std::expected<Attribute, ProcessServerFirstMessageError> take(Attributes& attributes, AttributeKind expected) {
  auto next = attributes.next();
  // The result has two layers: the outer one is empty when the message has run out, the inner one
  // holds either an attribute or its parse error.
  if (!next) {
    return std::unexpected(
        first_error(FirstKind::AttributeMissing, fmt::format("Attribute {} is missing", display_name(expected))));
  }
  if (!*next) {
    return std::unexpected(first_error(FirstKind::ParseAttribute,
                                       fmt::format("Unable to parse an attribute {}", display_name(expected)),
                                       next->error().as_source()));
  }
  if ((*next)->kind() != expected) {
    return std::unexpected(first_error(
        FirstKind::UnexpectedAttribute,
        fmt::format("Expected attribute {}, got {}", display_name(expected), display_name((*next)->kind()))));
  }
  return std::move(**next);
}

}  // namespace

ClientPhase1 ClientPhase1::init(std::string_view user, std::string_view password, std::string_view nonce,
                                const GS2BindingFlag& flag, std::span<const std::uint8_t> tls_server_end_point,
                                std::string& out) {
  flag.write(out);
  // The two commas enclose an empty authorization identity and close the GS2 header. That header
  // is not part of the "bare" message that gets signed.
  out += ",,";
  // The signature builder later rebuilds this part from user_ and nonce_ as "n=...,r=...". Both
  // must give the same bytes, or the server will compute a different signature and reject the
  // proof.
  const Attribute bare[] = {
      Attribute::name(common::CowBytes::borrowed(user)),
      Attribute::random(common::CowBytes::borrowed(nonce)),
  };
  common::write_attributes(bare, out);
  std::vector<std::uint8_t> hash;
  // The certificate hash is kept only when binding is required; for other flags the stored vector
  // stays empty.
  if (flag.kind() == GS2BindingFlag::Kind::Required) hash.assign(tls_server_end_point.begin(), tls_server_end_point.end());
  return ClientPhase1(std::string(user), common::SecretString(password), std::string(nonce), flag, std::move(hash));
}

std::expected<ClientPhase2, ProcessServerFirstMessageError> ClientPhase1::process_server_first_message(
    std::string_view message, std::string& out) && {
  // Move everything out first: the exchange ends here whatever happens.
  const ClientPhase1 self = std::move(*this);

  Attributes attributes(message);
  // The order is fixed: nonce, salt, iteration count. Whatever follows the count is not read.
  auto nonce_attr = take(attributes, AttributeKind::Random);
  if (!nonce_attr) return std::unexpected(std::move(nonce_attr.error()));
  auto salt_attr = take(attributes, AttributeKind::Salt);
  if (!salt_attr) return std::unexpected(std::move(salt_attr.error()));
  auto iterations_attr = take(attributes, AttributeKind::Iterations);
  if (!iterations_attr) return std::unexpected(std::move(iterations_attr.error()));

  // RFC 5802: the server's nonce is ours with its own part appended; anything
  // else means the reply does not belong to this exchange.
  const std::string_view full_nonce = nonce_attr->as_random()->view();
  if (!full_nonce.starts_with(self.nonce_)) {
    return std::unexpected(
        first_error(FirstKind::NonceMismatch, "The server's nonce does not start with the client nonce"));
  }
  const common::Salt& salt = *salt_attr->as_salt();
  // Key derivation needs the raw salt bytes, while the signatures below cover the salt's text, so
  // both forms are used.
  auto raw_salt = salt.decode();
  if (!raw_salt) {
    return std::unexpected(
        first_error(FirstKind::DecodeSalt, "Unable to decode the received salt", raw_salt.error().as_source()));
  }
  const std::uint32_t iterations = *iterations_attr->as_iterations();

  // The salted password feeds two branches: client key and then its hash, the stored key, for
  // proving ourselves; and the server key for checking the server. The iteration count sent by the
  // server sets the cost of this call.
  const auto salted = common::SaltedPassword::derive(self.password_.view(), *raw_salt, iterations);
  const auto client_key = common::ClientKey::derive(salted);
  const auto stored_key = common::StoredKey::derive(client_key);
  const auto server_key = common::ServerKey::derive(salted);

  common::CBindInput cbind_input{self.flag_, std::nullopt, std::nullopt};
  // The hash joins the channel binding input only when the flag requires it; otherwise data stays
  // empty.
  if (self.flag_.kind() == GS2BindingFlag::Kind::Required) {
    cbind_input.data = std::string(common::as_bytes_view(self.tls_server_end_point_));
  }
  const common::ChannelBinding cbind = common::ChannelBinding::from(cbind_input);

  // Despite its type, this is the client's signature. It covers the same text as server_signature
  // below and differs only in the key: stored_key here, server_key there. A change to one chain
  // must be made to the other.
  const common::ServerSignature client_signature =
      common::ServerSignature::builder(stored_key)
          .client_first_message_bare(self.user_, self.nonce_)
          .server_first_message(full_nonce, salt.text(), iterations)
          .client_final_message_without_proof(cbind.text(), full_nonce);
  const common::ServerSignature server_signature =
      common::ServerSignature::builder(server_key)
          .client_first_message_bare(self.user_, self.nonce_)
          .server_first_message(full_nonce, salt.text(), iterations)
          .client_final_message_without_proof(cbind.text(), full_nonce);
  // The proof is the client key XORed with the client signature. A server that has the stored key
  // can compute the same signature, undo the XOR and hash the result to check it.
  const common::ClientProof proof = common::ClientProof::prove(client_key, client_signature);

  // The proof comes last because the signed text is this message without it. The nonce is the full
  // one, client part and server part together.
  const Attribute reply[] = {
      Attribute::channel_binding(cbind),
      Attribute::random(common::CowBytes::borrowed(full_nonce)),
      Attribute::client_proof(common::Proof::from(proof)),
  };
  common::write_attributes(reply, out);
  // Only the expected server signature moves on; the password and the other keys are not needed
  // for the last check.
  return ClientPhase2(server_signature);
}

std::expected<void, ProcessServerFinalMessageError> ClientPhase2::process_server_final_message(
    std::string_view message) const {
  if (message.empty()) {
    return std::unexpected(
        final_error(FinalKind::MissingErrorOrVerifier, "Missing the first attribute (error or verifier)"));
  }
  // Only the text before the first comma is parsed. Without a comma, find returns npos and substr
  // takes the whole message.
  auto first = Attribute::parse(message.substr(0, message.find(',')));
  if (!first) {
    return std::unexpected(final_error(FinalKind::ParseErrorOrVerifier,
                                       "Unable to parse the first attribute (error or verifier)",
                                       first.error().as_source()));
  }
  if (const common::Verifier* verifier = first->as_server_signature()) {
    auto signature = verifier->decode();
    if (!signature) {
      return std::unexpected(final_error(FinalKind::DecodeServerSignature,
                                         "Received verifier is not a valid base64 encoded server signature",
                                         signature.error().as_source()));
    }
    // The server can produce this value only with the server key, so a match authenticates the
    // server to the client. A well-formed signature that differs is still a failure.
    if (!(*signature == server_signature_)) {
      return std::unexpected(final_error(FinalKind::ServerSignatureDoesNotMatch, "Invalid server signature"));
    }
    return {};
  }
  // An error reply also ends in failure. Its display text becomes the source, and an owned copy
  // goes into server_error so that the caller can inspect it.
  if (const common::ServerError* server_error = first->as_server_error()) {
    auto e = final_error(FinalKind::ErrorReply, "Server sent an error reply", base::make_source(server_error->display()));
    e.server_error = server_error->to_owned();
    return std::unexpected(std::move(e));
  }
  // The attribute parsed correctly but is neither a verifier nor an error, so the message has no
  // meaning at this point.
  return std::unexpected(final_error(FinalKind::UnexpectedFirstAttribute,
                                     fmt::format("Expected \"error\" or \"verifier\", but got {}",
                                                 display_name(first->kind()))));
}

}  // namespace scram_sha_256::client
