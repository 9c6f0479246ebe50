/*
 * Turns the comma-separated text of SCRAM messages into typed attributes and back. Reading starts
 * in Attributes::next, which cuts off one piece at a time and hands it to Attribute::parse; that
 * picks the kind by its letter and passes the value to the matching parser. Writing takes the
 * reverse path from write_attributes through Attribute::write. Parsed values mostly borrow from
 * the message, so its bytes must outlive them. Base64 content is checked late: parsing an
 * attribute looks at most at its length, and bad symbols surface when the value is decoded. A
 * failure in an inner parser travels as the source of the outer error.
 */
#include "scram_sha_256/common/attribute.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace scram_sha_256::common {

namespace {

// Position is meaning: letter() indexes this by AttributeKind and Attribute::parse casts a found
// position back to the kind. The order must match the enumerators, so a change in one place needs
// the same change in the other and in kDisplayNames.
constexpr char kLetters[] = "anmrcsipve";

constexpr std::string_view kDisplayNames[] = {
    "authorization identity", "user name", "reserved", "nonce", "channel binding",
    "salt", "iterations count", "client proof", "server signature", "server error",
};

// Indexed by ServerErrorKind, and ServerError::parse casts the matching index back to the kind, so
// the order must follow the enumerators. ServerErrorValueExt has no entry here; text() and
// display() handle it before indexing.
constexpr std::string_view kServerErrorTexts[] = {
    "invalid-encoding",
    "extensions-not-supported",
    "invalid-proof",
    "channel-bindings-dont-match",
    "server-does-support-channel-binding",
    "channel-binding-not-supported",
    "unsupported-channel-binding-type",
    "unknown-user",
    "invalid-username-encoding",
    "no-resources",
    "other-error",
};

// Parallel to kServerErrorTexts: the same index must describe the same error in both tables.
constexpr std::string_view kServerErrorDisplay[] = {
    "Invalid encoding",
    "Extension not supported",
    "Invalid client proof",
    "Channel bindings do not match",
    "Server does not support channel binding",
    "Channel binding not supported",
    "Unsupported channel binding type",
    "Unknown user",
    "Invalid user name encoding",
    "No resources available",
    "Other error",
};

constexpr std::string_view kTlsServerEndPoint = "tls-server-end-point";

// A byte of a message taken as a character: bytes of 0x80 and above stand for
// the code point of the same number.
char32_t byte_char(char c) { return static_cast<unsigned char>(c); }

// The view points at the caller's character, so that character must outlive it. A named local
// works; a view of a temporary would dangle after the full expression.
std::string_view letter_view(const char& c) { return {&c, 1}; }

// Where and how `bytes` stop being UTF-8, or nothing when they are UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::utf8::Step s = base::utf8::decode(bytes.substr(pos));
    // Input that ends inside a sequence is told apart from bytes that can never be valid. The
    // index counts bytes from the start of the value: a bad byte after "12" is reported at index
    // 2.
    if (s.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    if (!s.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.len, pos);
    pos += s.len;
  }
  return std::nullopt;
}

// The source keeps the lower-level cause: a truncated escape in a user name comes out as
// DecodeValue with the MissingEscaped error beneath it.
ParseError parse_error(ParseErrorKind kind, std::string text, base::Source source = nullptr) {
  return ParseError(kind, std::move(text), std::move(source));
}

ParseGS2BindingFlagError gs2_error(ParseGS2BindingFlagErrorKind kind, std::string text) {
  return ParseGS2BindingFlagError(kind, std::move(text));
}

ParseChannelBindingError cbind_error(ParseChannelBindingErrorKind kind, std::string text, base::Source source = nullptr) {
  return ParseChannelBindingError(kind, std::move(text), std::move(source));
}

// A decimal u32 the way the iteration count is read: optional "+", digits only.
// Returns the number-parsing error text on failure.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  // One leading "+" is dropped, so "+4096" reads as 4096. A lone "+" fails as an invalid digit,
  // and "-1" fails in the loop because "-" is no digit. Leading zeros are accepted.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    // After an overflow the loop goes on without adding, so that a later non-digit still decides
    // the error: "99999999999x" is an invalid digit, not a number too large.
    if (!overflow) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Before each step v is at most 4294967295, so v * 10 + 9 fits easily in 64 bits and cannot
      // wrap before this test. 4294967295 passes and 4294967296 sets the flag.
      if (v > 0xFFFFFFFFull) overflow = true;
    }
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint32_t>(v);
}

// Explicit ranges keep the answer independent of the locale, and bytes of 0x80 and above fall
// outside whether char is signed or not.
bool is_cb_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

char letter(AttributeKind kind) noexcept { return kLetters[static_cast<std::size_t>(kind)]; }

std::string_view display_name(AttributeKind kind) noexcept { return kDisplayNames[static_cast<std::size_t>(kind)]; }

// ---- saslname ------------------------------------------------------------

std::expected<CowBytes, DecodeError> decode_string(std::string_view escaped) {
  std::size_t eq = escaped.find('=');
  // Without an escape nothing has to change, so the result borrows the input and no allocation is
  // made.
  if (eq == std::string_view::npos) return CowBytes::borrowed(escaped);
  std::string out(escaped.substr(0, eq));
  while (eq != std::string_view::npos) {
    // An escape takes three characters, the "=" and two more. This check also keeps the position
    // after the escape within the text, as the substr calls below require.
    if (escaped.size() - eq < 3) {
      return std::unexpected(DecodeError(DecodeErrorKind::MissingEscaped, "Missing characters after an escape '='"));
    }
    const std::string_view pair = escaped.substr(eq + 1, 2);
    // The comparison is exact, so lower-case "=2c" is refused as an unknown escape.
    if (pair == "2C") {
      out += ',';
    } else if (pair == "3D") {
      out += '=';
    } else {
      return std::unexpected(DecodeError(DecodeErrorKind::UnknownEscape,
                                         fmt::format("Unknown escape sequence {}", base::escape::str_debug(pair))));
    }
    // Copies the plain run up to the next escape or the end. For "a=2Cb" the first escape is at 1,
    // the comma is appended, the run starts at 4 and "b" completes "a,b".
    const std::size_t from = eq + 3;
    eq = escaped.find('=', from);
    out.append(escaped.substr(from, eq == std::string_view::npos ? std::string_view::npos : eq - from));
  }
  return CowBytes::owned(std::move(out));
}

CowBytes encode_string(std::string_view plain) {
  // Comma separates attributes and "=" starts an escape, so these two must be replaced;
  // decode_string reverses it. Text with neither is borrowed, and the result is then valid only as
  // long as the input.
  if (plain.find_first_of(",=") == std::string_view::npos) return CowBytes::borrowed(plain);
  std::string out;
  // Each escape adds two characters, so the spare eight cover four of them; more simply make the
  // string grow.
  out.reserve(plain.size() + 8);
  for (char c : plain) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return CowBytes::owned(std::move(out));
}

// ---- salt, proof, verifier -----------------------------------------------

Salt Salt::encode(std::span<const std::uint8_t> raw) {
  return Salt(std::make_shared<const std::string>(base64::encode(raw)), {});
}

std::expected<std::vector<std::uint8_t>, base64::DecodeError> Salt::decode() const { return base64::decode(text()); }

namespace detail {

void Base64Of32::set(std::string_view text) noexcept {
  // The clamp keeps the copy inside the fixed array. Proof::parse and Verifier::parse check for
  // the exact length first, so nothing is cut off for them.
  len_ = static_cast<std::uint8_t>(std::min(text.size(), kTextLength));
  std::copy_n(text.data(), len_, text_.data());
}

void Base64Of32::set_encoded(std::span<const std::uint8_t, 32> raw) noexcept {
  len_ = static_cast<std::uint8_t>(base64::encode_into(raw, text_));
}

std::expected<std::array<std::uint8_t, 32>, base64::DecodeError> Base64Of32::decode32() const {
  // Room for what 44 characters can hold (33 bytes without padding), so a
  // wrong length shows as such rather than as a short output area.
  std::array<std::uint8_t, 33> buf{};
  auto n = base64::decode_into(base64(), buf);
  if (!n) return std::unexpected(std::move(n.error()));
  // A text of 44 characters can decode to 33, 32 or 31 bytes, with no, one or two "=" at the end.
  // Just the middle case is a 32-byte value.
  if (*n != 32) return std::unexpected(base64::invalid_decoded_length(*n, 32));
  std::array<std::uint8_t, 32> out;
  std::copy_n(buf.begin(), 32, out.begin());
  return out;
}

}  // namespace detail

std::expected<Proof, InvalidLength> Proof::parse(std::string_view text) {
  // Length is the one thing checked here. A proof of the right length with characters outside the
  // alphabet is accepted and fails later in decode().
  if (text.size() != kTextLength) {
    return std::unexpected(
        InvalidLength(InvalidLengthKind::ProofInvalidLength, fmt::format("Invalid proof length {}", text.size())));
  }
  Proof p;
  p.set(text);
  return p;
}

Proof Proof::from(const ClientProof& proof) {
  Proof p;
  p.set_encoded(proof.bytes());
  return p;
}

std::expected<ClientProof, base64::DecodeError> Proof::decode() const {
  auto raw = decode32();
  if (!raw) return std::unexpected(std::move(raw.error()));
  ClientProof proof{std::span<const std::uint8_t, 32>(*raw)};
  // ClientProof has copied the bytes and wipes itself when destroyed, but the plain array behind
  // raw does not, so it is cleared by hand. This must come after the construction, which reads
  // from it.
  common::detail::wipe(raw->data(), raw->size());
  return proof;
}

std::expected<Verifier, InvalidLength> Verifier::parse(std::string_view text) {
  if (text.size() != kTextLength) {
    return std::unexpected(InvalidLength(InvalidLengthKind::VerifierInvalidLength,
                                         fmt::format("Invalid verifier length {}", text.size())));
  }
  Verifier v;
  v.set(text);
  return v;
}

Verifier Verifier::from(const ServerSignature& signature) {
  Verifier v;
  v.set_encoded(signature.bytes());
  return v;
}

std::expected<ServerSignature, base64::DecodeError> Verifier::decode() const {
  auto raw = decode32();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return ServerSignature{std::span<const std::uint8_t, 32>(*raw)};
}

// ---- server errors -------------------------------------------------------

ServerError ServerError::parse(std::string_view value) {
  for (std::size_t i = 0; i < std::size(kServerErrorTexts); ++i) {
    if (value == kServerErrorTexts[i]) return ServerError(static_cast<ServerErrorKind>(i));
  }
  // An unknown text is no failure: it is kept as an extension value that borrows from the message.
  return ext(CowBytes::borrowed(value));
}

std::string_view ServerError::text() const noexcept {
  if (kind_ == ServerErrorKind::ServerErrorValueExt) return value_.view();
  return kServerErrorTexts[static_cast<std::size_t>(kind_)];
}

std::string ServerError::display() const {
  // The peer chose these bytes and they may not be UTF-8, so they are converted for display, while
  // text() returns them unchanged.
  if (kind_ == ServerErrorKind::ServerErrorValueExt) return base::escape::lossy_utf8(value_.view());
  return std::string(kServerErrorDisplay[static_cast<std::size_t>(kind_)]);
}

// ---- GS2 flag and channel binding ----------------------------------------

std::string_view text(ChannelBindingName) noexcept { return kTlsServerEndPoint; }

std::expected<GS2BindingFlag, ParseGS2BindingFlagError> GS2BindingFlag::parse(std::string_view field) {
  using K = ParseGS2BindingFlagErrorKind;
  if (field.empty()) return std::unexpected(gs2_error(K::MissingGS2CbindFlag, "Missing `gs2-cbind-flag`"));
  switch (field[0]) {
    case 'n': return no_binding();
    case 'y': return supports();
    case 'p': {
      if (field.size() < 2 || field[1] != '=') {
        return std::unexpected(gs2_error(K::MissingGS2CbindFlag, "Missing `gs2-cbind-flag`"));
      }
      // The name runs up to the first byte that is_cb_name_char refuses. An empty run, as in "p=",
      // is reported apart from a well-formed name that is not known.
      std::size_t end = 2;
      while (end < field.size() && is_cb_name_char(field[end])) ++end;
      const std::string_view name = field.substr(2, end - 2);
      if (name.empty()) return std::unexpected(gs2_error(K::MissingCbName, "Missing `cb-name` after `p=`"));
      if (name == kTlsServerEndPoint) return required(ChannelBindingName::TlsServerEndPoint);
      return std::unexpected(gs2_error(K::UnknownBindingName,
                                       fmt::format("Unknown channel binding name {}", base::escape::str_debug(name))));
    }
    default:
      return std::unexpected(gs2_error(
          K::UnknownGS2CbindFlag,
          fmt::format("Unknown `gs2-cbind-flag` {}", base::escape::char_debug(byte_char(field[0])))));
  }
}

void GS2BindingFlag::write(std::string& out) const {
  switch (kind_) {
    case Kind::NoBinding: out += 'n'; break;
    case Kind::Supports: out += 'y'; break;
    case Kind::Required:
      out += "p=";
      out += text(name_);
      break;
  }
}

std::string GS2BindingFlag::display() const {
  switch (kind_) {
    case Kind::NoBinding: return "no binding";
    case Kind::Supports: return "client supports channel binding";
    case Kind::Required: break;
  }
  return fmt::format("required channel binding {}", text(name_));
}

// Builds flag, comma, optional identity, comma, optional data, then encodes the whole. No binding
// and no identity give "n,,", which becomes "biws". Both commas are written even when the identity
// is absent, because parse() locates the parts by them.
ChannelBinding ChannelBinding::from(const CBindInput& input) {
  std::string header;
  input.flag.write(header);
  header += ',';
  if (input.authorization_identity) {
    header += "a=";
    // Copied exactly as held, and parse() likewise returns it without unescaping. The identity
    // must therefore already be in escaped form: a raw comma would be taken for the second
    // separator.
    header += *input.authorization_identity;
  }
  header += ',';
  if (input.flag.kind() == GS2BindingFlag::Kind::Required && input.data) header += *input.data;
  std::string text;
  base64::encode_append(header, text);
  return ChannelBinding(CowBytes::owned(std::move(text)));
}

std::expected<CBindInput, ParseChannelBindingError> ChannelBinding::parse() const {
  using K = ParseChannelBindingErrorKind;
  // A GS2 header plus a certificate hash fits easily; anything larger is
  // refused before decoding.
  std::array<std::uint8_t, 1024> buf;
  auto n = base64::decode_into(text(), buf);
  if (!n) {
    return std::unexpected(
        cbind_error(K::DecodeChannelBinding, "Unable to base64 decode the `channel-binding` data", n.error().as_source()));
  }
  const std::string_view decoded = as_bytes_view(std::span(buf.data(), *n));
  const std::size_t first = decoded.find(',');
  if (first == std::string_view::npos) {
    return std::unexpected(cbind_error(K::MissingGS2CbindFlagBuffer, "Missing `gs2-cbind-flag`"));
  }
  // Just the first two commas separate. The data after them is binary and may contain further
  // comma bytes.
  const std::size_t second = decoded.find(',', first + 1);
  if (second == std::string_view::npos) return std::unexpected(cbind_error(K::MissingAuthzid, "Missing `authzid`"));

  CBindInput out;
  const std::string_view authzid = decoded.substr(first + 1, second - first - 1);
  if (!authzid.empty()) {
    if (authzid.size() < 2 || authzid.substr(0, 2) != "a=") {
      return std::unexpected(cbind_error(K::AuthzIdWrong, "Authorization identity doesn't start with `a=`"));
    }
    // A field of "a=" alone gives an identity that is present but empty, unlike an empty field,
    // which leaves it unset. The strings are copied because decoded points into the local buffer.
    out.authorization_identity = std::string(authzid.substr(2));
  }
  // Checked after the identity, so a header with both parts wrong is reported as AuthzIdWrong.
  auto flag = GS2BindingFlag::parse(decoded.substr(0, first));
  if (!flag) {
    return std::unexpected(cbind_error(K::ChannelBindingGS2Parse,
                                       "Unable to parse a `gs2-cbind-flag` in the channel binding attribute",
                                       flag.error().as_source()));
  }
  out.flag = *flag;
  if (flag->kind() == GS2BindingFlag::Kind::Required) out.data = std::string(decoded.substr(second + 1));
  return out;
}

// ---- attributes ----------------------------------------------------------

std::expected<Attribute, ParseError> Attribute::parse(std::string_view text) {
  using K = ParseErrorKind;
  if (text.empty()) return std::unexpected(parse_error(K::AttributeNameMissing, "Attribute name is missing"));
  const char name = text[0];
  // The terminating NUL is left out of the view. Otherwise a zero byte in a message would be found
  // at index 10 and cast to a kind that has no table entry.
  const std::string_view letters(kLetters, sizeof(kLetters) - 1);
  const std::size_t kind = letters.find(name);
  if (kind == std::string_view::npos) {
    return std::unexpected(parse_error(
        K::UnknownName, fmt::format("Unknown attribute name {}", base::escape::char_debug(byte_char(name)))));
  }
  // Returned before the "=" check, so "m" parses with or without a value and the value is not
  // kept.
  if (static_cast<AttributeKind>(kind) == AttributeKind::Reserved) return reserved();
  if (text.size() < 2 || text[1] != '=') {
    return std::unexpected(parse_error(
        K::MissingEqualSign, fmt::format("The equal sign is missing for the attribute '{}'", letter_view(name))));
  }
  // Everything after the first "=" belongs to the value, so base64 padding at its end stays
  // intact.
  const std::string_view value = text.substr(2);
  switch (static_cast<AttributeKind>(kind)) {
    case AttributeKind::AuthorizationIdentity:
    case AttributeKind::Name: {
      auto decoded = decode_string(value);
      if (!decoded) {
        return std::unexpected(parse_error(K::DecodeValue,
                                           fmt::format("Unable to decode an attribute '{}' value", letter_view(name)),
                                           decoded.error().as_source()));
      }
      return name == 'a' ? authorization_identity(std::move(*decoded)) : Attribute::name(std::move(*decoded));
    }
    case AttributeKind::Random: return random(CowBytes::borrowed(value));
    // Stored as text without a base64 check; ChannelBinding::parse and, for the salt below,
    // Salt::decode report bad content.
    case AttributeKind::ChannelBinding: return channel_binding(ChannelBinding::borrowed(value));
    case AttributeKind::Salt: return salt(Salt::borrowed(value));
    case AttributeKind::Iterations: {
      // Comes before the number parsing because the invalid-number error quotes the value
      // unescaped, so that text must be known to be UTF-8.
      if (auto bad = utf8_error_text(value)) {
        return std::unexpected(parse_error(K::NonUtf8Iterations,
                                           fmt::format("Non-UTF8 iterations count {}", base::escape::str_debug(value)),
                                           base::make_source(std::move(*bad))));
      }
      auto n = parse_u32(value);
      if (!n) {
        return std::unexpected(parse_error(K::IterationsInvalidNumber,
                                           fmt::format("Invalid number for iterations count: {}", value),
                                           base::make_source(std::move(n.error()))));
      }
      return iterations(*n);
    }
    case AttributeKind::ClientProof: {
      auto p = Proof::parse(value);
      if (!p) return std::unexpected(parse_error(K::ParseProof, "Malformed proof", p.error().as_source()));
      return client_proof(*p);
    }
    case AttributeKind::ServerSignature: {
      auto v = Verifier::parse(value);
      if (!v) return std::unexpected(parse_error(K::ParseVerifier, "Malformed verifier", v.error().as_source()));
      return server_signature(*v);
    }
    case AttributeKind::ServerError: return server_error(ServerError::parse(value));
    case AttributeKind::Reserved: break;
  }
  return reserved();  // not reached: every letter is handled above
}

void Attribute::write(std::string& out) const {
  out += letter(kind());
  out += '=';
  switch (kind()) {
    // encode_string may return an owned temporary. Its view is appended within the same
    // expression, before the temporary is destroyed; keeping the view in a variable would leave it
    // dangling.
    case AttributeKind::AuthorizationIdentity: out += encode_string(as_authorization_identity()->view()).view(); break;
    case AttributeKind::Name: out += encode_string(as_name()->view()).view(); break;
    case AttributeKind::Reserved: break;
    // Written without escaping, so the nonce must not contain a comma, which would split the
    // attribute when read back.
    case AttributeKind::Random: out += as_random()->view(); break;
    case AttributeKind::ChannelBinding: out += as_channel_binding()->text(); break;
    case AttributeKind::Salt: out += as_salt()->text(); break;
    case AttributeKind::Iterations: {
      // The largest u32, 4294967295, has ten digits, so the conversion always fits. No NUL is
      // written; r.ptr marks the end.
      char digits[10];
      auto r = std::to_chars(digits, digits + sizeof(digits), *as_iterations());
      out.append(digits, r.ptr);
      break;
    }
    case AttributeKind::ClientProof: out += as_client_proof()->base64(); break;
    case AttributeKind::ServerSignature: out += as_server_signature()->base64(); break;
    case AttributeKind::ServerError: out += as_server_error()->text(); break;
  }
}

std::optional<std::expected<Attribute, ParseError>> Attributes::next() {
  if (rest_.empty()) return std::nullopt;
  const std::size_t comma = rest_.find(',');
  const std::string_view piece = rest_.substr(0, comma);
  // The rest moves on before the piece is parsed, so a caller can continue after an error. An
  // empty piece between two commas yields AttributeNameMissing, while a single comma at the very
  // end yields nothing more.
  rest_ = comma == std::string_view::npos ? std::string_view{} : rest_.substr(comma + 1);
  return Attribute::parse(piece);
}

// Commas go between the attributes of this call only. When out already holds text, such as a
// header, the caller must have ended it with its own separator.
void write_attributes(std::span<const Attribute> attributes, std::string& out) {
  bool first = true;
  for (const Attribute& a : attributes) {
    if (!first) out += ',';
    first = false;
    a.write(out);
  }
}

}  // namespace scram_sha_256::common
