#pragma once
// The syntax of SCRAM messages (RFC 5802 section 7): attributes, saslnames,
// the GS2 header and its channel-binding flag, the channel-binding attribute,
// salts, proofs, verifiers and server errors.
//
// Messages are read in place: a parsed attribute borrows its value from the
// message (which must outlive it) unless decoding had to change the bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "scram_sha_256/common/base64.hpp"
#include "scram_sha_256/common/bytes.hpp"
#include "scram_sha_256/common/keys.hpp"

namespace scram_sha_256::common {

// The number of a kind is its place in this list; error values use it.
enum class AttributeKind : std::uint8_t {
  AuthorizationIdentity,  // a
  Name,                   // n
  Reserved,               // m
  Random,                 // r
  ChannelBinding,         // c
  Salt,                   // s
  Iterations,             // i
  ClientProof,            // p
  ServerSignature,        // v
  ServerError,            // e
};
char letter(AttributeKind kind) noexcept;
// "authorization identity", "user name", "nonce", ...: how errors name a kind.
std::string_view display_name(AttributeKind kind) noexcept;

// ---- errors of the syntax layer ------------------------------------------

enum class DecodeErrorKind { MissingEscaped, UnknownEscape };
using DecodeError = base::Error<DecodeErrorKind>;

enum class ParseErrorKind {
  AttributeNameMissing,
  UnknownName,
  MissingEqualSign,
  DecodeValue,
  NonUtf8Iterations,
  IterationsInvalidNumber,
  ParseProof,
  ParseVerifier,
};
using ParseError = base::Error<ParseErrorKind>;

enum class InvalidLengthKind { ProofInvalidLength, VerifierInvalidLength };
using InvalidLength = base::Error<InvalidLengthKind>;

enum class ParseGS2BindingFlagErrorKind { MissingGS2CbindFlag, MissingCbName, UnknownGS2CbindFlag, UnknownBindingName };
using ParseGS2BindingFlagError = base::Error<ParseGS2BindingFlagErrorKind>;

enum class ParseChannelBindingErrorKind {
  DecodeChannelBinding,
  MissingGS2CbindFlagBuffer,
  ChannelBindingGS2Parse,
  MissingAuthzid,
  AuthzIdWrong,
};
using ParseChannelBindingError = base::Error<ParseChannelBindingErrorKind>;

// ---- saslname ------------------------------------------------------------

// "=2C" -> ",", "=3D" -> "="; the input itself when it holds no "=".
std::expected<CowBytes, DecodeError> decode_string(std::string_view escaped);
// "," -> "=2C", "=" -> "=3D"; the input itself when it holds neither.
CowBytes encode_string(std::string_view plain);

// ---- values --------------------------------------------------------------

// The salt as base64 text: encoded from raw bytes (owned and shared, the form
// a server keeps per user, cheap to copy) or borrowed from a received message.
class Salt {
 public:
  static Salt encode(std::span<const std::uint8_t> raw);
  static Salt borrowed(std::string_view text) { return Salt(nullptr, text); }

  std::string_view text() const noexcept { return encoded_ ? std::string_view(*encoded_) : borrowed_; }
  std::expected<std::vector<std::uint8_t>, base64::DecodeError> decode() const;
  bool is_borrowed() const noexcept { return encoded_ == nullptr; }

 private:
  Salt(std::shared_ptr<const std::string> encoded, std::string_view borrowed)
      : encoded_(std::move(encoded)), borrowed_(borrowed) {}
  std::shared_ptr<const std::string> encoded_;
  std::string_view borrowed_;
};

namespace detail {
// The 44-character base64 text of a 32-byte value, as received or as made.
class Base64Of32 {
 public:
  static constexpr std::size_t kTextLength = 44;
  std::string_view base64() const noexcept { return {text_.data(), len_}; }

 protected:
  Base64Of32() = default;
  void set(std::string_view text) noexcept;
  void set_encoded(std::span<const std::uint8_t, 32> raw) noexcept;
  std::expected<std::array<std::uint8_t, 32>, base64::DecodeError> decode32() const;

 private:
  std::array<char, kTextLength> text_{};
  std::uint8_t len_ = 0;
};
}  // namespace detail

// A client proof as it stands in a message ("p=").
class Proof : public detail::Base64Of32 {
 public:
  static std::expected<Proof, InvalidLength> parse(std::string_view text);
  static Proof from(const ClientProof& proof);
  // Fails when the text is not base64 or does not decode to exactly 32 bytes.
  std::expected<ClientProof, base64::DecodeError> decode() const;
};

// A server signature as it stands in a message ("v=").
class Verifier : public detail::Base64Of32 {
 public:
  static std::expected<Verifier, InvalidLength> parse(std::string_view text);
  static Verifier from(const ServerSignature& signature);
  std::expected<ServerSignature, base64::DecodeError> decode() const;
};

// The value of an "e" attribute, in the order of RFC 5802's list.
enum class ServerErrorKind : std::uint8_t {
  InvalidEncoding,
  ExtensionsNotSupported,
  InvalidProof,
  ChannelBindingsDontMatch,
  ServerDoesSupportChannelBinding,
  ChannelBindingNotSupported,
  UnsupportedChannelBindingType,
  UnknownUser,
  InvalidUsernameEncoding,
  NoResources,
  OtherError,
  ServerErrorValueExt,
};

class ServerError {
 public:
  ServerError(ServerErrorKind kind) : kind_(kind) {}  // NOLINT: a kind is a value
  static ServerError ext(CowBytes value) { return ServerError(ServerErrorKind::ServerErrorValueExt, std::move(value)); }
  // Exact, case-sensitive match against the known names; anything else is
  // an extension value, borrowed.
  static ServerError parse(std::string_view value);

  ServerErrorKind kind() const noexcept { return kind_; }
  // The text in a message ("invalid-proof", or the extension's bytes).
  std::string_view text() const noexcept;
  // The display text ("Invalid client proof", or the extension value).
  std::string display() const;
  ServerError to_owned() const { return ServerError(kind_, value_.to_owned()); }

  friend bool operator==(const ServerError& a, const ServerError& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }

 private:
  ServerError(ServerErrorKind kind, CowBytes value) : kind_(kind), value_(std::move(value)) {}
  ServerErrorKind kind_;
  CowBytes value_;
};

// ---- GS2 header and channel binding ---------------------------------------

enum class ChannelBindingName : std::uint8_t { TlsServerEndPoint };
std::string_view text(ChannelBindingName name) noexcept;  // "tls-server-end-point"

// The gs2-cbind-flag.
class GS2BindingFlag {
 public:
  enum class Kind : std::uint8_t { NoBinding, Supports, Required };

  static GS2BindingFlag no_binding() noexcept { return GS2BindingFlag(Kind::NoBinding); }
  static GS2BindingFlag supports() noexcept { return GS2BindingFlag(Kind::Supports); }
  static GS2BindingFlag required(ChannelBindingName name = ChannelBindingName::TlsServerEndPoint) noexcept {
    return GS2BindingFlag(Kind::Required, name);
  }

  // Reads the header's first field: "n", "y" (first byte only) or "p=" and
  // the longest run of cb-name characters.
  static std::expected<GS2BindingFlag, ParseGS2BindingFlagError> parse(std::string_view field);

  Kind kind() const noexcept { return kind_; }
  ChannelBindingName channel_bindings() const noexcept { return name_; }
  void write(std::string& out) const;
  // "no binding", "client supports channel binding",
  // "required channel binding tls-server-end-point".
  std::string display() const;

  friend bool operator==(const GS2BindingFlag& a, const GS2BindingFlag& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Required || a.name_ == b.name_);
  }

 private:
  explicit GS2BindingFlag(Kind kind, ChannelBindingName name = ChannelBindingName::TlsServerEndPoint) noexcept
      : kind_(kind), name_(name) {}
  Kind kind_;
  ChannelBindingName name_;
};

// The decoded content of a channel-binding attribute: a GS2 header followed
// by the channel-binding data.
struct CBindInput {
  GS2BindingFlag flag = GS2BindingFlag::no_binding();
  std::optional<std::string> authorization_identity;  // absent when the authzid field is empty
  std::optional<std::string> data;                    // present exactly for flag Required
};

// The value of a "c" attribute: base64 of the GS2 header and, for flag
// Required, the channel-binding data.
class ChannelBinding {
 public:
  static ChannelBinding borrowed(std::string_view text) { return ChannelBinding(CowBytes::borrowed(text)); }
  // What a client sends: base64 of flag + "," + authzid field + "," + data.
  static ChannelBinding from(const CBindInput& input);

  std::string_view text() const noexcept { return text_.view(); }
  std::expected<CBindInput, ParseChannelBindingError> parse() const;

 private:
  explicit ChannelBinding(CowBytes text) : text_(std::move(text)) {}
  CowBytes text_;
};

// ---- attributes ------------------------------------------------------------

class Attribute {
 public:
  static Attribute authorization_identity(CowBytes v) { return Attribute(in<0>, std::move(v)); }
  static Attribute name(CowBytes v) { return Attribute(in<1>, std::move(v)); }
  static Attribute reserved() { return Attribute(in<2>, std::monostate{}); }
  static Attribute random(CowBytes v) { return Attribute(in<3>, std::move(v)); }
  static Attribute channel_binding(ChannelBinding v) { return Attribute(in<4>, std::move(v)); }
  static Attribute salt(Salt v) { return Attribute(in<5>, std::move(v)); }
  static Attribute iterations(std::uint32_t v) { return Attribute(in<6>, v); }
  static Attribute client_proof(Proof v) { return Attribute(in<7>, std::move(v)); }
  static Attribute server_signature(Verifier v) { return Attribute(in<8>, std::move(v)); }
  static Attribute server_error(ServerError v) { return Attribute(in<9>, std::move(v)); }

  // One attribute, from a text without ",".
  static std::expected<Attribute, ParseError> parse(std::string_view text);
  // Appends the letter, "=" and the value's text.
  void write(std::string& out) const;

  AttributeKind kind() const noexcept { return static_cast<AttributeKind>(value_.index()); }
  // The value when the attribute is of that kind, null otherwise.
  const CowBytes* as_authorization_identity() const noexcept { return std::get_if<0>(&value_); }
  const CowBytes* as_name() const noexcept { return std::get_if<1>(&value_); }
  const CowBytes* as_random() const noexcept { return std::get_if<3>(&value_); }
  const ChannelBinding* as_channel_binding() const noexcept { return std::get_if<4>(&value_); }
  const Salt* as_salt() const noexcept { return std::get_if<5>(&value_); }
  const std::uint32_t* as_iterations() const noexcept { return std::get_if<6>(&value_); }
  const Proof* as_client_proof() const noexcept { return std::get_if<7>(&value_); }
  const Verifier* as_server_signature() const noexcept { return std::get_if<8>(&value_); }
  const ServerError* as_server_error() const noexcept { return std::get_if<9>(&value_); }

 private:
  using Value = std::variant<CowBytes, CowBytes, std::monostate, CowBytes, ChannelBinding, Salt, std::uint32_t, Proof,
                             Verifier, ServerError>;
  template <std::size_t I>
  static constexpr std::in_place_index_t<I> in{};
  template <std::size_t I, typename V>
  Attribute(std::in_place_index_t<I> tag, V&& v) : value_(tag, std::forward<V>(v)) {}
  Value value_;
};

// Walks a message attribute by attribute. Each step takes the text up to the
// next "," and parses it; the walk ends when nothing is left, so a trailing
// "," yields nothing more while ",," yields AttributeNameMissing. Callers take
// the attributes they expect, in order, and leave the rest unread.
class Attributes {
 public:
  explicit Attributes(std::string_view message) noexcept : rest_(message) {}
  std::optional<std::expected<Attribute, ParseError>> next();

 private:
  std::string_view rest_;
};

// The attributes in order, separated by ",".
void write_attributes(std::span<const Attribute> attributes, std::string& out);

}  // namespace scram_sha_256::common
