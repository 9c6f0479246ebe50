/*
 * Reads the settings of a server connection from YAML, checks them against each other and renders
 * them as debug text. The from_yaml functions give a struct reader one handler per key; the
 * handlers write into a local result, which is returned only if the whole reading succeeded. Rules
 * about a single value are applied while reading, but rules that span several fields are left to
 * verify, which reading does not call.
 */
#include "servers_pool/config/connection.hpp"

#include <array>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "config/text.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::config::connection {

namespace {

using yaml_strict::Node;
using yaml_strict::StructReader;
using Handler = StructReader::Handler;

// The order must follow the values of AuthKind: read_auth_kind casts an index into the enum and
// auth_kind_text uses the enum as an index. Swapping two entries here would swap the methods
// without any error.
constexpr std::array<std::string_view, 3> kAuthKinds = {"trust", "md5", "scram-sha-256"};

std::expected<AuthKind, yaml_strict::Error> read_auth_kind(const Node& node) {
  auto text = node.str();
  if (!text) return std::unexpected(std::move(text.error()));
  std::string lower = std::move(*text);
  // Makes the match ignore case for ASCII letters only, whatever the locale; other bytes stay as
  // they are. For 'M' the sum is 77 - 65 + 97 = 109, which is 'm', so "MD5" becomes "md5", matches
  // index 1 and gives the enum value 1.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < kAuthKinds.size(); ++i) {
    if (lower == kAuthKinds[i]) return static_cast<AuthKind>(i);
  }
  // The error carries the lowercased text, not the spelling used in the YAML.
  return std::unexpected(node.unknown_variant(lower, std::span<const std::string_view>(kAuthKinds)));
}

// The handler keeps a reference to out, so out must outlive the read. Callers pass fields of a
// local that is still alive when read runs.
Handler usize_into(std::uint64_t& out) {
  return [&out](const Node& v) -> std::expected<void, yaml_strict::Error> {
    auto n = v.usize();
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
    return {};
  };
}

// Tells an unset secret from an empty one without showing its text: a six-byte password gives
// "Some(<6 bytes>)", an empty one "Some(<0 bytes>)".
std::string optional_secret_debug(const std::optional<std::string>& secret) {
  if (!secret) return "None";
  return fmt::format("Some(<{} bytes>)", secret->size());
}

std::string optional_text_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", base::escape::str_debug(*text));
}

}  // namespace

// There is no range check, so kind must be one of the values that have an entry in the table.
std::string_view auth_kind_text(AuthKind kind) noexcept { return kAuthKinds[static_cast<std::size_t>(kind)]; }

// All three amounts must be given. Zero is accepted for initial and min; how the three relate is
// checked later, by verify.
std::expected<BackendsAmount, yaml_strict::Error> BackendsAmount::from_yaml(const Node& node) {
  BackendsAmount b;
  auto done = StructReader("BackendsAmount")
                  .required_with("initial", usize_into(b.initial))
                  .required_with("min", usize_into(b.min))
                  .required_with("max",
                                 [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                                   auto n = v.usize();
                                   if (!n) return std::unexpected(std::move(n.error()));
                                   // Refused here and not in verify, so that the error is tied to
                                   // the YAML value itself.
                                   if (*n == 0) return std::unexpected(v.invalid_value("a nonzero usize"));
                                   b.max = *n;
                                   return {};
                                 })
                  .read(node);
  if (!done) return std::unexpected(std::move(done.error()));
  return b;
}

// The password may be absent even for a method that needs one, because the password of the
// surrounding connection can serve instead; verify checks that at least one of them is set.
std::expected<ClientAuthentication, yaml_strict::Error> ClientAuthentication::from_yaml(const Node& node) {
  ClientAuthentication a;
  auto done = StructReader("ClientAuthentication")
                  .required_with("method",
                                 [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                                   auto kind = read_auth_kind(v);
                                   if (!kind) return std::unexpected(std::move(kind.error()));
                                   a.method = *kind;
                                   return {};
                                 })
                  .optional_with("password", text::nul_free_into(a.password))
                  .secret()
                  .read(node);
  if (!done) return std::unexpected(std::move(done.error()));
  return a;
}

std::expected<ServerConnectionCfg, yaml_strict::Error> ServerConnectionCfg::from_yaml(const Node& node) {
  ServerConnectionCfg c;
  auto done =
      StructReader("ServerConnectionCfg")
          .required_with("username", text::nul_free_into(c.username))
          .optional_with("password", text::nul_free_into(c.password))
          .secret()
          .optional_with("database", text::nul_free_into(c.database))
          .required_with("backends",
                         [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                           auto b = BackendsAmount::from_yaml(v);
                           if (!b) return std::unexpected(std::move(b.error()));
                           c.backends = *b;
                           return {};
                         })
          .optional_with("options",
                         [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                           auto entries = v.map_entries();
                           if (!entries) return std::unexpected(std::move(entries.error()));
                           // The options given replace whatever was there before as a whole; they
                           // are not merged.
                           c.options.clear();
                           for (const auto& e : *entries) {
                             // Names and values both go through the NUL check, and the first one
                             // that fails ends the reading of the options.
                             auto name = text::nul_free(e.key);
                             if (!name) return std::unexpected(std::move(name.error()));
                             auto value = text::nul_free(e.value);
                             if (!value) return std::unexpected(std::move(value.error()));
                             // If a name comes up twice, the later value wins.
                             c.options.insert_or_assign(std::move(*name), std::move(*value));
                           }
                           return {};
                         })
          .optional_with("client_auth",
                         [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                           // A key written with a null value counts as absent, so client_auth
                           // stays unset; tls_client below follows the same rule.
                           if (v.is_null()) return {};
                           auto a = ClientAuthentication::from_yaml(v);
                           if (!a) return std::unexpected(std::move(a.error()));
                           c.client_auth = std::move(*a);
                           return {};
                         })
          .optional_with("tls_client",
                         [&](const Node& v) -> std::expected<void, yaml_strict::Error> {
                           if (v.is_null()) return {};
                           auto t = tls::TlsClientConfig::from_yaml(v);
                           if (!t) return std::unexpected(std::move(t.error()));
                           c.tls_client = std::move(*t);
                           return {};
                         })
          .read(node);
  if (!done) return std::unexpected(std::move(done.error()));
  return c;
}

// Checks run in order and only the first broken rule is reported. Equal amounts pass, and initial
// may lie below min: initial 0, min 2, max 10 is accepted. With min 5 and max 3 the first check
// fails; with initial 12, min 2 and max 10 the second does.
std::expected<void, ServerConnectionCfgVerificationError> ServerConnectionCfg::verify() const {
  using Kind = ServerConnectionCfgVerificationErrorKind;
  if (backends.max < backends.min) {
    return std::unexpected(ServerConnectionCfgVerificationError(
        Kind::MaxLesserThanMin, fmt::format("The maximum amount of backends ({}) is lesser than the minimum ({})",
                                            backends.max, backends.min)));
  }
  if (backends.initial > backends.max) {
    return std::unexpected(ServerConnectionCfgVerificationError(
        Kind::InitGreaterThanMax, fmt::format("The initial amount of connection ({}) is greater than the maximum ({})",
                                              backends.initial, backends.max)));
  }
  // Trust needs no password. The other methods accept either the client's own password or the
  // connection's: md5 with only the connection's password set passes, md5 with neither fails. Only
  // presence counts here, so an empty password is taken as set.
  if (client_auth && client_auth->method != AuthKind::Trust && !client_auth->password && !password) {
    return std::unexpected(ServerConnectionCfgVerificationError(
        Kind::ClientAuthNoPassword,
        fmt::format("Client authentication ({}) requires a password, but no password is set",
                    auth_kind_text(client_auth->method))));
  }
  return {};
}

// Both passwords go through optional_secret_debug, and a new secret field must do the same: the
// username, the database and the options are printed in full, escaped but not hidden.
std::string ServerConnectionCfg::debug() const {
  std::string out = fmt::format("ServerConnectionCfg {{ username: {}, password: {}, database: {}, ",
                                base::escape::str_debug(username), optional_secret_debug(password),
                                optional_text_debug(database));
  out += fmt::format("backends: BackendsAmount {{ initial: {}, min: {}, max: {} }}, options: {{", backends.initial,
                     backends.min, backends.max);
  // Puts the separator before each entry but the first, so two options come out as {"a": "1", "b":
  // "2"} and an empty map as {}.
  bool first = true;
  for (const auto& [name, value] : options) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", base::escape::str_debug(name), base::escape::str_debug(value));
    first = false;
  }
  out += "}, client_auth: ";
  if (client_auth) {
    out += fmt::format("Some(ClientAuthentication {{ method: {}, password: {} }})", auth_kind_text(client_auth->method),
                       optional_secret_debug(client_auth->password));
  } else {
    out += "None";
  }
  out += ", tls_client: ";
  if (tls_client) {
    out += fmt::format("Some(TlsClientConfig {{ only_tls: {}, no_tls: {}, identity: {} }})", tls_client->only_tls,
                       tls_client->no_tls, tls_client->identity ? tls_client->identity->debug() : "None");
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace servers_pool::config::connection
