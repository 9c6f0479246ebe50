/*
 * Runs the server side of a SCRAM-SHA-256 login in two steps. ScramServer derives its keys from a
 * user's salted password, answers the client-first message with nonce, salt and iteration count,
 * and returns a ScramServerPhase2 holding what the second step compares: nonce, binding flag,
 * authorization identity, TLS data and two half-fed signature builders. The second step checks the
 * client-final message against that state, then verifies the proof and writes the server's own
 * signature. Replies are appended to out; some refusals append a server error there, while others
 * show up just in the returned error.
 */
#include "scram_sha_256/server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/escape.hpp"
#include "base/log.hpp"

namespace scram_sha_256::server {

using common::Attribute;
using common::AttributeKind;
using common::Attributes;
using common::display_name;
using common::GS2BindingFlag;

namespace {

constexpr std::string_view kLogTarget = "scram_sha_256::server";

using FirstKind = ProcessClientFirstErrorKind;
using FinalKind = ProcessClientFinalErrorKind;

ProcessClientFirstError first_error(FirstKind kind, std::string text, base::Source source = nullptr) {
  return ProcessClientFirstError(kind, std::move(text), std::move(source));
}

ProcessClientFinalError final_error(FinalKind kind, std::string text, base::Source source = nullptr) {
  return ProcessClientFinalError(kind, std::move(text), std::move(source));
}

// Keeps an absent value apart from an empty one in error texts: None against Some("").
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", base::escape::str_debug(*v)) : std::string("None");
}

void append_server_error(std::string& out, common::ServerErrorKind kind) {
  Attribute::server_error(common::ServerError(kind)).write(out);
}

// The next attribute of a client-final message, which must be of `expected`.
std::expected<Attribute, ProcessClientFinalError> take_final(Attributes& attributes, AttributeKind expected) {
  // Two layers come back: an empty optional means the message has ended, and an error inside it
  // means the next piece could not be parsed.
  auto next = attributes.next();
  if (!next) return std::unexpected(final_error(FinalKind::MissingAttribute, fmt::format("Missing attribute {}", display_name(expected))));
  if (!*next) {
    return std::unexpected(final_error(FinalKind::ParseAttribute,
                                       fmt::format("Unable to parse attribute {}", display_name(expected)),
                                       next->error().as_source()));
  }
  // Once this check has passed, callers may dereference the matching as_ accessor without testing
  // it.
  if ((*next)->kind() != expected) {
    return std::unexpected(final_error(FinalKind::UnexpectedAttribute2,
                                       fmt::format("Expected attribute {}, but got {}", display_name(expected),
                                                   display_name((*next)->kind()))));
  }
  return std::move(**next);
}

}  // namespace

// The keys are derived once here and reused for each login. The stored key comes from the client
// key, so checking a proof later needs neither the password nor the client key itself.
ScramServer::ScramServer(const common::AugmentedSaltedPassword& user, TlsServerEndPoint tls_server_end_point)
    : salt_(user.salt()),
      stored_key_(common::StoredKey::derive(common::ClientKey::derive(user.salted_password()))),
      server_key_(common::ServerKey::derive(user.salted_password())),
      tls_server_end_point_(std::move(tls_server_end_point)),
      iterations_(user.iterations()) {}

// Being const, it leaves the server object as it was; the state of one login goes into the
// returned phase. In "n,a=bob,n=user,r=abc" the flag is "n", the authzid field is "a=bob" and the
// bare message is "n=user,r=abc".
std::expected<ScramServerPhase2, ProcessClientFirstError> ScramServer::process_client_first(
    std::string_view message, std::string& out, std::string_view nonce_part) const {
  // GS2 header: flag field, authzid field.
  const std::size_t first_comma = message.find(',');
  if (first_comma == std::string_view::npos) {
    return std::unexpected(first_error(FirstKind::MissingGS2CbindFlag, "gs2-cbind-flag is missing"));
  }
  auto flag = GS2BindingFlag::parse(message.substr(0, first_comma));
  if (!flag) {
    return std::unexpected(
        first_error(FirstKind::ParseGS2CbindFlag, "Unable to parse gs2-cbind-flag", flag.error().as_source()));
  }
  // The client insists on channel binding, but there is no TLS data to compare with, so it is told
  // at once instead of failing in the second step.
  if (flag->kind() == GS2BindingFlag::Kind::Required && !tls_server_end_point_) {
    append_server_error(out, common::ServerErrorKind::ChannelBindingNotSupported);
    return std::unexpected(first_error(FirstKind::InvalidTlsData1, "TLS data does not match"));
  }
  // This flag says the client believes the server offers no binding. With TLS data present that
  // belief is wrong, so the two sides saw different offers and the login stops.
  if (flag->kind() == GS2BindingFlag::Kind::Supports && tls_server_end_point_) {
    append_server_error(out, common::ServerErrorKind::ServerDoesSupportChannelBinding);
    return std::unexpected(first_error(
        FirstKind::ServerDoesSupportChannelBinding,
        "The client supports channel binding and believes the server does not, but the server offered it"));
  }
  const std::string_view after_flag = message.substr(first_comma + 1);
  const std::size_t second_comma = after_flag.find(',');
  if (second_comma == std::string_view::npos) {
    return std::unexpected(first_error(FirstKind::MissingAuthzid, "Missing `authzid` field"));
  }
  std::optional<std::string> authorization_identity;
  // An empty field leaves the identity unset, while "a=" sets an empty string. The second step
  // compares the optionals, so the two cases stay distinct.
  if (std::string_view field = after_flag.substr(0, second_comma); !field.empty()) {
    if (field.starts_with("a=")) field.remove_prefix(2);
    authorization_identity = std::string(field);
  }

  // client-first-message-bare: user name, nonce, then extensions left unread.
  Attributes attributes(after_flag.substr(second_comma + 1));
  auto user = attributes.next();
  if (!user) return std::unexpected(first_error(FirstKind::MissingUsername, "Missing user name"));
  if (!*user) {
    return std::unexpected(
        first_error(FirstKind::ParseUsername, "Unable to parse a user name field", user->error().as_source()));
  }
  if ((*user)->kind() != AttributeKind::Name) {
    return std::unexpected(first_error(FirstKind::UnexpectedAttribute,
                                       fmt::format("Expected attribute {}, but got {}",
                                                   display_name(AttributeKind::Name), display_name((*user)->kind()))));
  }
  auto nonce = attributes.next();
  if (!nonce) return std::unexpected(first_error(FirstKind::MissingNonce, "Missing `nonce`"));
  if (!*nonce) {
    return std::unexpected(first_error(FirstKind::ParseNonce, "Unable to parse `nonce`", nonce->error().as_source()));
  }
  if ((*nonce)->kind() != AttributeKind::Random) {
    return std::unexpected(first_error(FirstKind::UnexpectedAttribute,
                                       fmt::format("Expected attribute {}, but got {}",
                                                   display_name(AttributeKind::Random), display_name((*nonce)->kind()))));
  }
  // Both views depend on the parsed attributes, so user and nonce must stay alive until the
  // builders below have been fed.
  const std::string_view user_name = (*user)->as_name()->view();
  const std::string_view client_nonce = (*nonce)->as_random()->view();

  // The client's part comes first: "abc" with the server part "XYZ" gives "abcXYZ", which the
  // client must send back whole.
  std::string full_nonce;
  full_nonce.reserve(client_nonce.size() + nonce_part.size());
  full_nonce.append(client_nonce).append(nonce_part);

  // The first attribute borrows full_nonce, so the reply has to be written before that string is
  // moved away at the end.
  const Attribute reply[] = {
      Attribute::random(common::CowBytes::borrowed(full_nonce)),
      Attribute::salt(salt_),
      Attribute::iterations(iterations_),
  };
  common::write_attributes(reply, out);

  // Both builders take the same two messages and differ only in the key: the stored key serves to
  // check the client's proof, the server key to make the server's answer. They are fed now because
  // the user name is not handed to the next phase.
  auto client_builder = common::ServerSignature::builder(stored_key_)
                            .client_first_message_bare(user_name, client_nonce)
                            .server_first_message(full_nonce, salt_.text(), iterations_);
  auto server_builder = common::ServerSignature::builder(server_key_)
                            .client_first_message_bare(user_name, client_nonce)
                            .server_first_message(full_nonce, salt_.text(), iterations_);
  return ScramServerPhase2(std::move(full_nonce), stored_key_, tls_server_end_point_, std::move(authorization_identity),
                           client_builder, server_builder, *flag);
}

// Callable only on an rvalue, since it uses up the builders: a phase serves one attempt. The
// attributes must arrive in the order channel binding, nonce, proof, and the first check that
// fails ends the login.
std::expected<void, ProcessClientFinalError> ScramServerPhase2::process_client_final_message(std::string_view message,
                                                                                             std::string& out) && {
  Attributes attributes(message);

  auto cbind_attr = take_final(attributes, AttributeKind::ChannelBinding);
  if (!cbind_attr) return std::unexpected(std::move(cbind_attr.error()));
  // Refers into cbind_attr, which has to outlive the signature steps below, where the text is used
  // again.
  const common::ChannelBinding& cbind = *cbind_attr->as_channel_binding();
  auto input = cbind.parse();
  if (!input) {
    return std::unexpected(final_error(FinalKind::ParseChannelBinding, "Unable to parse channel binding data",
                                       input.error().as_source()));
  }
  // The channel binding attribute repeats the header of the first message. If that began with
  // "y,," and the attribute is now "biws", which decodes to "n,,", the flag has changed on the
  // way.
  if (!(input->flag == flag_)) {
    append_server_error(out, common::ServerErrorKind::ChannelBindingsDontMatch);
    return std::unexpected(final_error(
        FinalKind::GS2BindingChanged,
        fmt::format("GS2 binding flag doesn't match: {} -> {}", flag_.display(), input->flag.display())));
  }
  if (input->authorization_identity != authorization_identity_) {
    append_server_error(out, common::ServerErrorKind::ChannelBindingsDontMatch);
    return std::unexpected(final_error(FinalKind::AuthzIdChanged,
                                       fmt::format("authzid doesn't match: {} -> {}", optional_text(authorization_identity_),
                                                   optional_text(input->authorization_identity))));
  }
  if (flag_.kind() == GS2BindingFlag::Kind::Required) {
    // process_client_first already turns this combination away; the test here guards the
    // dereference below.
    if (!tls_server_end_point_) {
      append_server_error(out, common::ServerErrorKind::ChannelBindingNotSupported);
      return std::unexpected(
          final_error(FinalKind::NoTlsData, "The client requested channel binding, but no TLS data available"));
    }
    const std::vector<std::uint8_t>& expected = *tls_server_end_point_;
    const std::string& received = *input->data;  // present for flag Required
    // The sizes are compared first because equal_ct gets a single length, and the short circuit
    // keeps it from running past a shorter received value.
    if (received.size() != expected.size() ||
        !common::detail::equal_ct(received.data(), expected.data(), expected.size())) {
      // Viewed as uint8_t, the bytes print as numbers: 01 FF is logged as "1, 255".
      LOG_TRACE(kLogTarget, "Channel binding data received [{}]",
                fmt::join(std::span(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()), ", "));
      append_server_error(out, common::ServerErrorKind::ChannelBindingsDontMatch);
      return std::unexpected(final_error(FinalKind::InvalidTlsData, "TLS data does not match"));
    }
  }

  auto nonce_attr = take_final(attributes, AttributeKind::Random);
  if (!nonce_attr) return std::unexpected(std::move(nonce_attr.error()));
  const std::string_view received_nonce = nonce_attr->as_random()->view();
  // The client's and the server's part must both match, which ties this message to the reply sent
  // in the first step.
  if (received_nonce != nonce_) {
    append_server_error(out, common::ServerErrorKind::InvalidProof);
    return std::unexpected(final_error(
        FinalKind::NonceChanged, fmt::format("Nonce changed: {} -> {}", base::escape::str_debug(nonce_), base::escape::str_debug(received_nonce))));
  }

  auto proof_attr = take_final(attributes, AttributeKind::ClientProof);
  if (!proof_attr) return std::unexpected(std::move(proof_attr.error()));
  auto proof = proof_attr->as_client_proof()->decode();
  if (!proof) {
    return std::unexpected(
        final_error(FinalKind::ParseClientProof, "Unable to decode the client proof", proof.error().as_source()));
  }

  // Completes the signed text with the binding exactly as it was received and the agreed nonce.
  // The proof is left out, as it is computed from this signature.
  const common::ServerSignature client_signature =
      std::move(client_builder_).client_final_message_without_proof(cbind.text(), nonce_);
  // In SCRAM the proof is the client key XORed with the signature, so a second XOR recovers the
  // key: key byte 5A and signature byte 0F give proof byte 55, and 55 XOR 0F is 5A again. Hashing
  // the result must then give the stored key.
  const common::ClientKey candidate = proof->client_key(client_signature);
  if (!(common::StoredKey::derive(candidate) == stored_key_)) {
    append_server_error(out, common::ServerErrorKind::InvalidProof);
    return std::unexpected(final_error(FinalKind::InvalidProof, "The client provided an invalid proof"));
  }

  // Made only after the proof has held, so a client that failed gets no server signature. It
  // covers the same text as the client's signature, under the server key.
  const common::ServerSignature server_signature =
      std::move(server_builder_).client_final_message_without_proof(cbind.text(), nonce_);
  const Attribute reply[] = {Attribute::server_signature(common::Verifier::from(server_signature))};
  common::write_attributes(reply, out);
  return {};
}

}  // namespace scram_sha_256::server
