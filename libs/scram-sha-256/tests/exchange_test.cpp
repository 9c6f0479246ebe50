// The server and the client state machines, each against the RFC 7677 example
// and each other, and every failure in the order the server checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_sha_256/common.hpp"
#include "scram_sha_256/server.hpp"

namespace {

using namespace scram_sha_256;
using common::GS2BindingFlag;
using FirstKind = server::ProcessClientFirstErrorKind;
using FinalKind = server::ProcessClientFinalErrorKind;

// RFC 7677 section 3.
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// Passed to the server in place of a random nonce part, so its reply is reproducible. The nonce of
// the exchange is kClientNonce followed directly by this text, as the r= field of kServerFirst
// shows.
constexpr std::string_view kServerPart = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Base64 text, which appears unchanged in the s= field; key derivation needs the decoded bytes.
constexpr std::string_view kSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr std::string_view kClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is the base64 form of "n,,", the header that opens kClientFirst. The client repeats it
// here so that the proof covers it.
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// One stored user for the whole binary: the PBKDF2 runs once.
const common::AugmentedSaltedPassword& pencil() {
  // Initialised on the first call, so the first test that needs the user pays for the 4096
  // iterations. create() takes raw salt bytes, hence the decode.
  static const auto user = common::AugmentedSaltedPassword::create("pencil", common::Salt::borrowed(kSalt).decode().value(), 4096);
  return user;
}

// Wraps certificate hash bytes in the shared, read-only form a server takes. The tests pass
// nullptr instead for a server without a TLS hash.
server::TlsServerEndPoint hash_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}
// The zero byte in the middle and the bytes above 0x7f make sure that binding data is handled by
// length, not as a C string or as text.
const std::vector<std::uint8_t> kHash = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};

std::string to_base64(std::string_view raw) {
  std::string out;
  common::base64::encode_append(raw, out);
  return out;
}

// ---- the RFC exchange, one side at a time -----------------------------------

TEST(ScramServer, Rfc7677Exchange) {
  const server::ScramServer srv(pencil(), nullptr);
  // A non-empty buffer shows that the reply is appended after what the caller already had there.
  std::string out = "prefix:";
  auto phase2 = srv.process_client_first(kClientFirst, out, kServerPart);
  ASSERT_TRUE(phase2) << phase2.error().message;
  EXPECT_EQ(out, "prefix:" + std::string(kServerFirst));

  // Messages are appended, so without this the final reply would follow the first one and the
  // comparison below would fail.
  out.clear();
  auto done = std::move(*phase2).process_client_final_message(kClientFinal, out);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(out, kServerFinal);
}

TEST(ScramClient, Rfc7677Exchange) {
  std::string out;
  // No binding is requested, so the hash argument stays empty. The fixed nonce makes both client
  // messages comparable with the constants above.
  auto phase1 = client::ClientPhase1::init("user", "pencil", kClientNonce, GS2BindingFlag::no_binding(), {}, out);
  EXPECT_EQ(out, kClientFirst);
  out.clear();
  auto phase2 = std::move(phase1).process_server_first_message(kServerFirst, out);
  ASSERT_TRUE(phase2) << phase2.error().message;
  EXPECT_EQ(out, kClientFinal);
  // Unlike the earlier steps, this one is not called through std::move, and the same phase 2
  // object is used again below.
  EXPECT_TRUE(phase2->process_server_final_message(kServerFinal));
  // Extensions after the verifier are not read.
  EXPECT_TRUE(phase2->process_server_final_message(std::string(kServerFinal) + ",x=y"));
}

// ---- our client against our server ------------------------------------------

struct Outcome {
  // The four messages in the order they travel. If run() stops early, the later ones stay empty.
  std::string client_first, server_first, client_final, server_final;
  // An empty optional means that this side reported no error. It is also empty after an early
  // return from run(), but then a failed expectation has already been recorded.
  std::optional<server::ProcessClientFinalError> server_error;
  std::optional<client::ProcessServerFinalMessageError> client_error;
};

// Plays a whole login in memory: each side's output string is the other side's next input. The
// password the client types and the stored credentials are separate arguments, as are the two
// certificate hashes, so a test can make the sides disagree in exactly one thing. Failures in the
// first two replies count as test failures; errors from the final two steps are returned to the
// caller.
Outcome run(std::string_view user, std::string_view client_password, const common::AugmentedSaltedPassword& stored,
        GS2BindingFlag flag, std::span<const std::uint8_t> client_hash, server::TlsServerEndPoint server_hash) {
  Outcome r;
  // Both nonce parts are freshly drawn, so callers can check prefixes and error replies but not
  // complete client-first messages.
  const auto client_nonce = common::generate_nonce().value();
  const auto server_part = common::generate_nonce().value();
  auto c1 = client::ClientPhase1::init(user, client_password, client_nonce, flag, client_hash, r.client_first);
  const server::ScramServer srv(stored, std::move(server_hash));
  auto s2 = srv.process_client_first(r.client_first, r.server_first, server_part);
  // The ASSERT macros return without a value and cannot be used in a function that returns
  // Outcome, so an EXPECT is paired with an explicit early return.
  EXPECT_TRUE(s2) << s2.error().message;
  if (!s2) return r;
  auto c2 = std::move(c1).process_server_first_message(r.server_first, r.client_final);
  EXPECT_TRUE(c2) << c2.error().message;
  if (!c2) return r;
  auto s_done = std::move(*s2).process_client_final_message(r.client_final, r.server_final);
  // The run goes on after a server error, because the server may have written an "e=" reply to
  // server_final and the client has to read that too.
  if (!s_done) r.server_error = s_done.error();
  auto c_done = c2->process_server_final_message(r.server_final);
  if (!c_done) r.client_error = c_done.error();
  return r;
}

TEST(ClientAgainstServer, PlainAndChannelBindingPaths) {
  // Must outlive the table and the runs below, since Case holds string views into it.
  const std::string user_with_escapes = "a,b=c";
  struct Case {
    std::string_view name;
    std::string_view user;
    GS2BindingFlag flag;
    bool server_has_hash;
    std::string_view header;
  };
  // The client is handed kHash in every row, so the flag alone decides what it announces. The "y"
  // row succeeds because this server has no hash, which agrees with the client's belief that
  // binding was not offered.
  const Case cases[] = {
      {"plain", "user", GS2BindingFlag::no_binding(), false, "n,,"},
      {"plain over TLS, client without binding", "user", GS2BindingFlag::no_binding(), true, "n,,"},
      {"TLS, PLUS not offered", "user", GS2BindingFlag::supports(), false, "y,,"},
      {"SCRAM-SHA-256-PLUS", "user", GS2BindingFlag::required(), true, "p=tls-server-end-point,,"},
      {"user name needing escapes", user_with_escapes, GS2BindingFlag::required(), true, "p=tls-server-end-point,,"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.user, "pencil", pencil(), c.flag, kHash, c.server_has_hash ? hash_of(kHash) : nullptr);
    EXPECT_TRUE(r.client_first.starts_with(c.header)) << c.name << ": " << r.client_first;
    // The optional is dereferenced in the failure message, which is evaluated only when an error
    // is present.
    EXPECT_FALSE(r.server_error) << c.name << ": " << r.server_error->message;
    EXPECT_FALSE(r.client_error) << c.name << ": " << r.client_error->message;
    EXPECT_TRUE(r.server_final.starts_with("v=")) << c.name;
  }
  const Outcome escaped = run(user_with_escapes, "pencil", pencil(), GS2BindingFlag::no_binding(), {}, nullptr);
  // A comma would end the attribute and "=" starts an escape, so both are replaced: "a,b=c"
  // becomes "a=2Cb=3Dc".
  EXPECT_TRUE(escaped.client_first.starts_with("n,,n=a=2Cb=3Dc,r=")) << escaped.client_first;
}

TEST(ClientAgainstServer, WrongPasswordFailsOnBothSides) {
  // The client derives its keys from "pencil2" while the server holds those of "pencil". Every
  // message is still well-formed, so the mismatch first shows when the server checks the proof.
  const Outcome r = run("user", "pencil2", pencil(), GS2BindingFlag::no_binding(), {}, nullptr);
  ASSERT_TRUE(r.server_error);
  EXPECT_EQ(r.server_error->kind, FinalKind::InvalidProof);
  EXPECT_EQ(r.server_error->message, "The client provided an invalid proof");
  EXPECT_EQ(r.server_final, "e=invalid-proof");
  // The client reports the server's refusal, not a bad signature of its own finding: the "e=" text
  // is parsed back into the same InvalidProof kind.
  ASSERT_TRUE(r.client_error);
  EXPECT_EQ(r.client_error->kind, client::ProcessServerFinalMessageErrorKind::ErrorReply);
  ASSERT_TRUE(r.client_error->server_error);
  EXPECT_EQ(r.client_error->server_error->kind(), common::ServerErrorKind::InvalidProof);
}

TEST(ClientAgainstServer, DifferentCertificateHashFailsChannelBinding) {
  std::vector<std::uint8_t> other = kHash;
  // The last byte goes from 0x03 to 0x83 and the length stays the same, so a comparison of sizes
  // or of leading bytes would miss the difference.
  other.back() ^= 0x80;
  // The password is right and the client computes its proof over the binding data it really sends.
  // The proof therefore fits the message, and the comparison of the two hashes is what has to
  // refuse it.
  const Outcome r = run("user", "pencil", pencil(), GS2BindingFlag::required(), other, hash_of(kHash));
  ASSERT_TRUE(r.server_error);
  EXPECT_EQ(r.server_error->kind, FinalKind::InvalidTlsData);
  EXPECT_EQ(r.server_final, "e=channel-bindings-dont-match");
  ASSERT_TRUE(r.client_error);
  EXPECT_EQ(r.client_error->kind, client::ProcessServerFinalMessageErrorKind::ErrorReply);
}

TEST(ClientAgainstServer, NonAsciiPasswordsMeetThroughSaslPrep) {
  // Stored with a no-break space, typed with a plain one: SASLprep maps both
  // to the same string.
  const auto stored = common::AugmentedSaltedPassword::create("pen\xc2\xa0" "cil", std::vector<std::uint8_t>{1, 2, 3}, 64);
  const Outcome r = run("user", "pen cil", stored, GS2BindingFlag::no_binding(), {}, nullptr);
  EXPECT_FALSE(r.server_error);
  EXPECT_FALSE(r.client_error);
}

// ---- server: client-first checks, in order ---------------------------------------

TEST(ScramServer, ClientFirstFailures) {
  struct Case {
    // Text and expected result of one refused message; appended is what the server must add to the
    // output, empty when it sends no reply.
    std::string_view message;
    bool server_has_hash;
    FirstKind kind;
    std::string_view text;
    std::string_view appended;
  };
  // Malformed messages leave the output alone, while the two channel binding conflicts add an "e="
  // reply for the client. A lone "n" counts as a missing flag, since no comma ends it. In "n=a=2x"
  // the escape is neither =2C nor =3D, so the user name is refused.
  const Case cases[] = {
      {"", false, FirstKind::MissingGS2CbindFlag, "gs2-cbind-flag is missing", ""},
      {"n", false, FirstKind::MissingGS2CbindFlag, "gs2-cbind-flag is missing", ""},
      {"x,,n=,r=a", false, FirstKind::ParseGS2CbindFlag, "Unable to parse gs2-cbind-flag", ""},
      {"p=tls-server-end-point,,n=,r=abc", false, FirstKind::InvalidTlsData1, "TLS data does not match",
       "e=channel-binding-not-supported"},
      // A client that supports binding, facing a server that offered it.
      {"y,,n=,r=abc", true, FirstKind::ServerDoesSupportChannelBinding,
       "The client supports channel binding and believes the server does not, but the server offered it",
       "e=server-does-support-channel-binding"},
      {"n,", false, FirstKind::MissingAuthzid, "Missing `authzid` field", ""},
      {"n,,", false, FirstKind::MissingUsername, "Missing user name", ""},
      {"n,,n=bob", false, FirstKind::MissingNonce, "Missing `nonce`", ""},
      {"n,,r=abc", false, FirstKind::UnexpectedAttribute, "Expected attribute user name, but got nonce", ""},
      {"n,,m=ext,n=,r=abc", false, FirstKind::UnexpectedAttribute, "Expected attribute user name, but got reserved", ""},
      {"n,,n=,s=abc", false, FirstKind::UnexpectedAttribute, "Expected attribute nonce, but got salt", ""},
      {"n,,n=a=2x,r=abc", false, FirstKind::ParseUsername, "Unable to parse a user name field", ""},
      {"n,,n=,r", false, FirstKind::ParseNonce, "Unable to parse `nonce`", ""},
  };
  for (const Case& c : cases) {
    const server::ScramServer srv(pencil(), c.server_has_hash ? hash_of(kHash) : nullptr);
    // Existing content must survive a refusal, with or without an error reply after it.
    std::string out = "kept";
    // The one-letter server part is of no consequence here, as every row fails before a nonce is
    // sent.
    auto r = srv.process_client_first(c.message, out, "P");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.text) << c.message;
    EXPECT_EQ(out, "kept" + std::string(c.appended)) << c.message;
  }
}

TEST(ScramServer, ClientFirstAccepted) {
  const std::string part = "ABCDEFGHIJ0123456789";
  // One reply serves all rows: the binding flag, the authorization identity and a trailing
  // extension change nothing in it. The nonce is the client's "abc" followed by part.
  const std::string expected = "r=abc" + part + ",s=" + std::string(kSalt) + ",i=4096";
  const std::tuple<std::string_view, bool> cases[] = {
      {"n,,n=,r=abc", false},
      {"n,,n=,r=abc", true},   // the client did not want binding at all
      {"y,,n=,r=abc", false},  // no TLS hash: PLUS was never offered
      {"n,,n=,r=abc,x=ext", false},
      {"p=tls-server-end-point,,n=,r=abc", true},
      {"n,a=bob,n=,r=abc", false},
  };
  // The message in a row is accepted or refused depending on has_hash as well, so each row builds
  // its own server.
  for (const auto& [message, has_hash] : cases) {
    const server::ScramServer srv(pencil(), has_hash ? hash_of(kHash) : nullptr);
    std::string out;
    auto r = srv.process_client_first(message, out, part);
    ASSERT_TRUE(r) << message << ": " << r.error().message;
    EXPECT_EQ(out, expected) << message;
  }
}

// ---- server: client-final checks, in order ---------------------------------------

// A server that has read `client_first` (nonce "abc" + "P"), and a valid
// client-final message for it, computed as a client would.
struct Exchange {
  // Optional so that start() can return even if the first message was refused; callers dereference
  // it to take the final step.
  std::optional<server::ScramServerPhase2> phase2;
  std::string proof;  // base64
};

// Brings a server to the point where it waits for the client-final message and computes the
// matching proof from the key primitives, without the client class. The proof covers cbind, the
// base64 value of the "c=" field, which may deliberately contradict client_first. The message must
// carry an empty user name and the nonce "abc", because those are fixed in the calculation below.
Exchange start(std::string_view client_first, std::string_view cbind, server::TlsServerEndPoint hash = nullptr,
               std::string_view password = "pencil") {
  const server::ScramServer srv(pencil(), std::move(hash));
  std::string out;
  auto p2 = srv.process_client_first(client_first, out, "P");
  EXPECT_TRUE(p2) << client_first;
  Exchange e;
  // Moved out of the local result, which ends with this function.
  if (p2) e.phase2.emplace(std::move(*p2));
  // Salt and iteration count must equal those in pencil(); otherwise even the default password
  // would give a proof the server refuses.
  const auto salted = common::SaltedPassword::derive(password, common::Salt::borrowed(kSalt).decode().value(), 4096);
  const auto client_key = common::ClientKey::derive(salted);
  // The type is called ServerSignature, but keyed with the stored key the same calculation gives
  // the client signature that the proof needs. The three parts must describe the messages exactly
  // as exchanged, with "abcP" as the combined nonce.
  const auto sig = common::ServerSignature::builder(common::StoredKey::derive(client_key))
                       .client_first_message_bare("", "abc")
                       .server_first_message("abcP", kSalt, 4096)
                       .client_final_message_without_proof(cbind, "abcP");
  // The proof combines client key and signature by XOR. The std::string keeps the text after the
  // temporary Proof is gone.
  e.proof = std::string(common::Proof::from(common::ClientProof::prove(client_key, sig)).base64());
  return e;
}

TEST(ScramServer, ClientFinalAccepted) {
  Exchange e = start("n,,n=,r=abc", "biws");
  std::string out;
  // The extension follows the proof and is not covered by it, so it can be added without a new
  // proof.
  ASSERT_TRUE(std::move(*e.phase2).process_client_final_message("c=biws,r=abcP,p=" + e.proof + ",x=ignored", out));
  EXPECT_TRUE(out.starts_with("v="));
  // A verifier is 32 bytes, which base64 turns into 11 groups of four characters: 44, plus 2 for
  // "v=".
  EXPECT_EQ(out.size(), 46u);

  // The authorization identity of the first message, repeated.
  Exchange a = start("n,a=bob,n=,r=abc", to_base64("n,a=bob,"));
  out.clear();
  // The "c=" value has to repeat the whole header of the first message, including "a=bob" and the
  // comma that closes it; "biws" would be refused here.
  auto r = std::move(*a.phase2).process_client_final_message("c=" + to_base64("n,a=bob,") + ",r=abcP,p=" + a.proof, out);
  EXPECT_TRUE(r) << r.error().message;

  // Channel binding with the right hash.
  const std::string hash(kHash.begin(), kHash.end());
  // The raw hash bytes follow the header text directly and both are encoded as one piece. Encoding
  // them separately would give different text, because the header's length is not a multiple of
  // three.
  const std::string cbind = to_base64("p=tls-server-end-point,," + hash);
  Exchange b = start("p=tls-server-end-point,,n=,r=abc", cbind, hash_of(kHash));
  out.clear();
  r = std::move(*b.phase2).process_client_final_message("c=" + cbind + ",r=abcP,p=" + b.proof, out);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(ScramServer, ClientFinalFailures) {
  const std::string hash(kHash.begin(), kHash.end());
  std::string wrong_hash = hash;
  // Changes the first byte from 0xde to 0xdf and keeps the length.
  wrong_hash[0] ^= 1;
  const std::string required_header = "p=tls-server-end-point,,n=,r=abc";
  struct Case {
    std::string_view name;
    std::string client_first;
    server::TlsServerEndPoint hash;
    // Kept apart from the message so that rows with altered binding data still carry a proof that
    // fits it. The error then comes from the binding check and not from the proof.
    std::string cbind;             // what the proof is computed over
    // Rows without the placeholder are sent exactly as written.
    std::string message;           // "{proof}" stands for the valid proof
    FinalKind kind;
    std::string text;
    std::string appended;
  };
  // An encoded 32-byte proof has 44 characters. This text has that length and passes the attribute
  // parser, so it fails later, at base64 decoding; "abc" in the row before it is already refused
  // for its length.
  const std::string p44(44, '*');
  // Rows follow the message from left to right. Syntax errors leave the output untouched; changed
  // header or hash data answers "channel-bindings-dont-match", and a changed nonce answers
  // "invalid-proof". "eSws" is base64 for "y,,", so it contradicts the "n" of the first message.
  // The shortened hash is a correct prefix of four bytes out of eight, which catches a comparison
  // that stops at the shorter input.
  const std::vector<Case> cases = {
      {"empty", "n,,n=,r=abc", nullptr, "biws", "", FinalKind::MissingAttribute, "Missing attribute channel binding", ""},
      {"bad first attribute", "n,,n=,r=abc", nullptr, "biws", "c", FinalKind::ParseAttribute,
       "Unable to parse attribute channel binding", ""},
      {"out of order", "n,,n=,r=abc", nullptr, "biws", "r=abcP,c=biws,p={proof}", FinalKind::UnexpectedAttribute2,
       "Expected attribute channel binding, but got nonce", ""},
      {"undecodable binding", "n,,n=,r=abc", nullptr, "biws", "c=biw,r=abcP,p={proof}", FinalKind::ParseChannelBinding,
       "Unable to parse channel binding data", ""},
      {"flag changed", "n,,n=,r=abc", nullptr, "eSws", "c=eSws,r=abcP,p={proof}", FinalKind::GS2BindingChanged,
       "GS2 binding flag doesn't match: no binding -> client supports channel binding", "e=channel-bindings-dont-match"},
      {"authzid dropped", "n,a=bob,n=,r=abc", nullptr, "biws", "c=biws,r=abcP,p={proof}", FinalKind::AuthzIdChanged,
       "authzid doesn't match: Some(\"bob\") -> None", "e=channel-bindings-dont-match"},
      {"authzid added", "n,,n=,r=abc", nullptr, to_base64("n,a=\"x\",")
       , "c=" + to_base64("n,a=\"x\",") + ",r=abcP,p={proof}", FinalKind::AuthzIdChanged,
       "authzid doesn't match: None -> Some(\"\\\"x\\\"\")", "e=channel-bindings-dont-match"},
      {"hash differs in one byte", required_header, hash_of(kHash), to_base64("p=tls-server-end-point,," + wrong_hash),
       "c=" + to_base64("p=tls-server-end-point,," + wrong_hash) + ",r=abcP,p={proof}", FinalKind::InvalidTlsData,
       "TLS data does not match", "e=channel-bindings-dont-match"},
      {"hash cut short", required_header, hash_of(kHash), to_base64("p=tls-server-end-point,," + hash.substr(0, 4)),
       "c=" + to_base64("p=tls-server-end-point,," + hash.substr(0, 4)) + ",r=abcP,p={proof}", FinalKind::InvalidTlsData,
       "TLS data does not match", "e=channel-bindings-dont-match"},
      {"nonce without server part", "n,,n=,r=abc", nullptr, "biws", "c=biws,r=abc,p={proof}", FinalKind::NonceChanged,
       "Nonce changed: \"abcP\" -> \"abc\"", "e=invalid-proof"},
      {"nonce missing", "n,,n=,r=abc", nullptr, "biws", "c=biws", FinalKind::MissingAttribute, "Missing attribute nonce",
       ""},
      {"proof missing", "n,,n=,r=abc", nullptr, "biws", "c=biws,r=abcP", FinalKind::MissingAttribute,
       "Missing attribute client proof", ""},
      {"proof too short", "n,,n=,r=abc", nullptr, "biws", "c=biws,r=abcP,p=abc", FinalKind::ParseAttribute,
       "Unable to parse attribute client proof", ""},
      {"proof not base64", "n,,n=,r=abc", nullptr, "biws", "c=biws,r=abcP,p=" + p44, FinalKind::ParseClientProof,
       "Unable to decode the client proof", ""},
      {"extension before proof", "n,,n=,r=abc", nullptr, "biws", "c=biws,r=abcP,e=x", FinalKind::UnexpectedAttribute2,
       "Expected attribute client proof, but got server error", ""},
  };
  for (const Case& c : cases) {
    // Each row needs its own exchange, because the final step is called through std::move and the
    // phase is not used again.
    Exchange e = start(c.client_first, c.cbind, c.hash);
    ASSERT_TRUE(e.phase2) << c.name;
    std::string message = c.message;
    // 7 is the length of "{proof}". The proof exists only after start() has run, which is why the
    // table holds a placeholder.
    if (auto at = message.find("{proof}"); at != std::string::npos) message.replace(at, 7, e.proof);
    std::string out = "kept";
    auto r = std::move(*e.phase2).process_client_final_message(message, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message, c.text) << c.name;
    EXPECT_EQ(out, "kept" + c.appended) << c.name;
  }

  // A proof from another password: well-formed, refused.
  Exchange other = start("n,,n=,r=abc", "biws", nullptr, "pencil!");
  std::string out;
  // The proof has the right length and decodes, and header and nonce are correct, so the check
  // against the stored key is the one left to fail.
  auto r = std::move(*other.phase2).process_client_final_message("c=biws,r=abcP,p=" + other.proof, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FinalKind::InvalidProof);
  EXPECT_EQ(out, "e=invalid-proof");
}

// Captures the server's log while it refuses binding data, and checks that the received bytes are
// written as decimal numbers and not as raw text. The log level, filter and sink are process-wide,
// so the order of setting, using and resetting them matters.
TEST(ScramServer, MismatchedBindingDataIsTracedAsByteValues) {
  std::vector<std::string> lines;
  base::log::set_max_level(base::log::Level::Trace);
  // Keeps lines from other targets out, so that the exact count below is meaningful.
  base::log::set_filter([](base::log::Level, std::string_view target) { return target == "scram_sha_256::server"; });
  // The sink refers to the local vector and must be replaced before this test returns. It copies
  // target and message into a string of its own, because the views need not stay valid after the
  // call.
  base::log::set_sink([&](base::log::Level level, std::string_view target, std::string_view message) {
    if (level == base::log::Level::Trace) lines.push_back(std::string(target) + " " + std::string(message));
  });
  // Two bytes, 1 and 255, stand where the server expects its eight-byte hash. Neither is a
  // printable character, and they should come out as "[1, 255]".
  const std::string cbind = to_base64(std::string("p=tls-server-end-point,,") + "\x01\xff");
  Exchange e = start("p=tls-server-end-point,,n=,r=abc", cbind, hash_of(kHash));
  std::string out;
  auto r = std::move(*e.phase2).process_client_final_message("c=" + cbind + ",r=abcP,p=" + e.proof, out);
  // Done before the assertions: a failing ASSERT leaves the function at once and would otherwise
  // keep a sink that points to a dead vector.
  base::log::set_sink([](base::log::Level, std::string_view, std::string_view) {});
  base::log::set_max_level(base::log::Level::Info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FinalKind::InvalidTlsData);
  // The sink was already in place during start(), so the count covers the first message as well as
  // the final one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "scram_sha_256::server Channel binding data received [1, 255]");
}

TEST(ScramServer, BindingRequestedWithoutHashIsRefusedAtTheFirstMessage) {
  // The client-final check for a missing hash is a second line of defence:
  // the first message already refuses flag Required without a hash.
  const server::ScramServer srv(pencil(), nullptr);
  std::string out;
  auto r = srv.process_client_first("p=tls-server-end-point,,n=,r=abc", out, "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FirstKind::InvalidTlsData1);
}

// ---- client ------------------------------------------------------------------

TEST(ScramClient, ClientFirstMessages) {
  // kHash is passed in every row, yet none of the expected texts contains it: the first message
  // names the binding type, and the hash follows in the client-final message.
  const std::tuple<std::string_view, GS2BindingFlag, std::string_view> cases[] = {
      {"", GS2BindingFlag::no_binding(), "n,,n=,r=NONCE"},
      {"a,b", GS2BindingFlag::no_binding(), "n,,n=a=2Cb,r=NONCE"},
      {"", GS2BindingFlag::supports(), "y,,n=,r=NONCE"},
      {"", GS2BindingFlag::required(), "p=tls-server-end-point,,n=,r=NONCE"},
  };
  for (const auto& [user, flag, expected] : cases) {
    std::string out;
    // The returned phase is dropped on purpose, since the test reads just the text that was
    // written.
    client::ClientPhase1::init(user, "pw", "NONCE", flag, kHash, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(ScramClient, ChannelBindingValueCarriesTheHash) {
  std::string out;
  auto c1 = client::ClientPhase1::init("", "pencil", "abc", GS2BindingFlag::required(), kHash, out);
  out.clear();
  // One iteration is enough, because the comparison below ends at "p=" and does not look at the
  // proof.
  auto c2 = std::move(c1).process_server_first_message("r=abcP,s=" + std::string(kSalt) + ",i=1", out);
  ASSERT_TRUE(c2);
  const std::string hash(kHash.begin(), kHash.end());
  EXPECT_TRUE(out.starts_with("c=" + to_base64("p=tls-server-end-point,," + hash) + ",r=abcP,p=")) << out;
}

TEST(ScramClient, ServerFirstFailures) {
  using K = client::ProcessServerFirstMessageErrorKind;
  // The valid salt field shared by the rows whose fault lies elsewhere.
  const std::string s = "s=" + std::string(kSalt);
  // Attributes must come in the order nonce, salt, iteration count, and an "e=" attribute is no
  // exception in this message. "abc" as a salt is not decodable, having three characters. The
  // nonce "ab" is a prefix of the client's "abc", so it shows that the comparison runs in the
  // right direction and copes with a shorter server value.
  const std::tuple<std::string, K, std::string_view> cases[] = {
      {"", K::AttributeMissing, "Attribute nonce is missing"},
      {s + ",r=abcP,i=4096", K::UnexpectedAttribute, "Expected attribute nonce, got salt"},
      {"r=abcP," + s, K::AttributeMissing, "Attribute iterations count is missing"},
      {"r=abcP," + s + ",i=x", K::ParseAttribute, "Unable to parse an attribute iterations count"},
      {"r=abcP,s=abc,i=4096", K::DecodeSalt, "Unable to decode the received salt"},
      {"e=other-error", K::UnexpectedAttribute, "Expected attribute nonce, got server error"},
      // The server's nonce must extend ours.
      {"r=xyzP," + s + ",i=4096", K::NonceMismatch, "The server's nonce does not start with the client nonce"},
      {"r=ab," + s + ",i=4096", K::NonceMismatch, "The server's nonce does not start with the client nonce"},
  };
  for (const auto& [message, kind, text] : cases) {
    std::string out;
    auto c1 = client::ClientPhase1::init("", "pencil", "abc", GS2BindingFlag::no_binding(), {}, out);
    // Replaces the client-first message, so the last check can tell that a refused reply adds
    // nothing to the output.
    out = "kept";
    auto r = std::move(c1).process_server_first_message(message, out);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind, kind) << message;
    EXPECT_EQ(r.error().message, text) << message;
    EXPECT_EQ(out, "kept") << message;
  }

  // A trailing extension after the iteration count is left unread; an
  // iteration count of 0 is used as the server sent it.
  for (std::string_view tail : {",i=4096,x=ext", ",i=0"}) {
    std::string out;
    auto c1 = client::ClientPhase1::init("", "pencil", "abc", GS2BindingFlag::no_binding(), {}, out);
    // No server takes part here; the test checks that the reply is accepted, not what proof comes
    // out.
    EXPECT_TRUE(std::move(c1).process_server_first_message("r=abcP," + s + std::string(tail), out)) << tail;
  }
}

TEST(ScramClient, ServerFinalFailures) {
  std::string out;
  auto c1 = client::ClientPhase1::init("user", "pencil", kClientNonce, GS2BindingFlag::no_binding(), {}, out);
  // A genuine RFC exchange, so the client holds the keys for which kServerFinal is the right
  // answer. The output is not looked at in this test.
  auto c2 = std::move(c1).process_server_first_message(kServerFirst, out);
  ASSERT_TRUE(c2);

  using K = client::ProcessServerFinalMessageErrorKind;
  // One character short of the 44 that an encoded signature needs, so the attribute parser refuses
  // it before any decoding.
  const std::string v43(43, 'A');
  // The last column is the message of the nested source error; where it is empty, the source is
  // not checked. Known error codes are translated ("invalid-proof") and unknown ones are passed on
  // as sent ("custom"). The verifier rows move through the stages: wrong text length, invalid
  // symbols, wrong decoded size, and finally a well-formed signature that does not match.
  const std::tuple<std::string, K, std::string_view, std::string_view> cases[] = {
      {"", K::MissingErrorOrVerifier, "Missing the first attribute (error or verifier)", ""},
      {"e=invalid-proof", K::ErrorReply, "Server sent an error reply", "Invalid client proof"},
      {"e=custom", K::ErrorReply, "Server sent an error reply", "custom"},
      {"r=x", K::UnexpectedFirstAttribute, "Expected \"error\" or \"verifier\", but got nonce", ""},
      {"v=" + v43, K::ParseErrorOrVerifier, "Unable to parse the first attribute (error or verifier)",
       "Malformed verifier"},
      {"v=" + std::string(44, '*'), K::DecodeServerSignature,
       "Received verifier is not a valid base64 encoded server signature", ""},
      {"v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", K::DecodeServerSignature,  // 31 bytes
       "Received verifier is not a valid base64 encoded server signature", ""},
      {"v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", K::DecodeServerSignature,  // 33 bytes
       "Received verifier is not a valid base64 encoded server signature", ""},
      {"v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", K::ServerSignatureDoesNotMatch, "Invalid server signature",
       ""},
  };
  for (const auto& [message, kind, text, cause] : cases) {
    // All rows share one client phase, which also shows that a refused message does not stop it
    // from reading the next.
    auto r = c2->process_server_final_message(message);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind, kind) << message;
    EXPECT_EQ(r.error().message, text) << message;
    if (!cause.empty()) {
      // Must be an ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(r.error().source, nullptr) << message;
      EXPECT_EQ(r.error().source->message, cause) << message;
    }
  }
  // Reading the final message does not use the exchange up.
  EXPECT_TRUE(c2->process_server_final_message(kServerFinal));
}

}  // namespace
