#include "relay/startup_parameters.hpp"

#include <algorithm>

#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace relay::startup_parameters {

namespace {

constexpr std::string_view kSetConfig =
    "SELECT FROM pg_catalog.set_config(pg_catalog.convert_from($1, pg_catalog.getdatabaseencoding()), "
    "pg_catalog.convert_from($2, pg_catalog.getdatabaseencoding()), false)";
constexpr std::uint32_t kByteaOid = 17;
constexpr std::string_view kSyntaxError = "42601";

// PostgreSQL finds a parameter by its name in any ASCII case; `parameter`
// is in lower case.
bool is_parameter(std::string_view name, std::string_view parameter) noexcept {
  if (name.size() != parameter.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != parameter[i]) return false;
  }
  return true;
}

// Every byte outside printable ASCII as '?', as PostgreSQL cleans an
// application_name.
std::string printable_ascii(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) c = '?';
  }
  return out;
}

std::string as_database_text(std::string_view bytes, bool utf8_database) {
  if (!utf8_database || base::utf8::is_utf8(bytes)) return std::string(bytes);
  return base::escape::lossy_utf8(bytes);
}

// White space as the C locale's isspace sees it.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of `options`: split at unescaped white space, a backslash
// taking the next byte as it is (a last lone backslash is dropped).
std::vector<std::string> split_options(std::string_view options) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && is_space(options[i])) ++i;
    if (i == options.size()) break;
    std::string word;
    bool escaped = false;
    for (; i < options.size(); ++i) {
      const char c = options[i];
      if (!escaped && is_space(c)) break;
      if (!escaped && c == '\\') {
        escaped = true;
        continue;
      }
      escaped = false;
      word.push_back(c);
    }
    words.push_back(std::move(word));
  }
  return words;
}

Refusal invalid_argument(std::string_view word) {
  return Refusal{kSyntaxError, "invalid command-line argument for server process: " + std::string(word)};
}

// "-c name=value" (`flag` 'c') or "--name=value" (`flag` '-').
std::expected<Setting, Refusal> long_option(char flag, std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(
        Refusal{kSyntaxError, (flag == '-' ? "--" : "-c ") + std::string(argument) + " requires a value"});
  }
  Setting s{std::string(argument.substr(0, eq)), std::string(argument.substr(eq + 1))};
  std::replace(s.name.begin(), s.name.end(), '-', '_');
  return s;
}

std::expected<void, Refusal> read_options(std::string_view options, std::vector<Setting>& out) {
  const std::vector<std::string> words = split_options(options);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view word = words[k];
    if (word == "--") {
      // The end of the switches: nothing may follow.
      if (k + 1 < words.size()) return std::unexpected(invalid_argument(words[k + 1]));
      break;
    }
    if (word.size() < 2 || word[0] != '-' || (word[1] != 'c' && word[1] != '-')) {
      return std::unexpected(invalid_argument(word));
    }
    std::string_view argument = word.substr(2);
    if (argument.empty()) {
      // "-c name=value": the argument is the next word.
      if (k + 1 == words.size()) return std::unexpected(invalid_argument(word));
      argument = words[++k];
    }
    auto setting = long_option(word[1], argument);
    if (!setting) return std::unexpected(std::move(setting.error()));
    out.push_back(std::move(*setting));
  }
  return {};
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text, bool nul) {
  out.insert(out.end(), text.begin(), text.end());
  if (nul) out.push_back(0);
}

// A message's id and its length field, filled in by `end_message`.
std::size_t begin_message(std::vector<std::uint8_t>& out, char id) {
  out.push_back(static_cast<std::uint8_t>(id));
  const std::size_t at = out.size();
  put_u32(out, 0);
  return at;
}

void end_message(std::vector<std::uint8_t>& out, std::size_t at) {
  const auto len = static_cast<std::uint32_t>(out.size() - at);
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
}

// A Bind and an Execute of the set_config statement for `s`.
void put_set_config(std::vector<std::uint8_t>& out, const Setting& s) {
  std::size_t at = begin_message(out, 'B');
  put_text(out, "", true);  // portal
  put_text(out, "", true);  // statement
  put_u16(out, 1);          // one format for every parameter:
  put_u16(out, 1);          // binary, a bytea's bytes as they are
  put_u16(out, 2);
  for (const std::string_view v : {std::string_view(s.name), std::string_view(s.value)}) {
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    put_text(out, v, false);
  }
  put_u16(out, 0);  // results in text form
  end_message(out, at);
  at = begin_message(out, 'E');
  put_text(out, "", true);
  put_u32(out, 0);
  end_message(out, at);
}

}  // namespace

std::expected<std::vector<Setting>, Refusal> settings_of(std::span<const Sent> sent) {
  std::vector<Setting> settings;
  // As PostgreSQL does: the last `options` counts, and comes first.
  const Sent* options = nullptr;
  for (const auto& p : sent) {
    if (p.name.view() == "options") options = &p;
  }
  if (options != nullptr) {
    if (auto read = read_options(options->value.view(), settings); !read) return std::unexpected(read.error());
  }
  for (const auto& p : sent) {
    if (p.name.view() != "options")
      settings.push_back(Setting{std::string(p.name.view()), std::string(p.value.view())});
  }
  return settings;
}

Setting as_bound(const Setting& setting, std::string_view server_encoding) {
  const bool utf8_database = server_encoding.empty() || server_encoding == "UTF8";
  // A cleaned application_name is ASCII: valid in every database encoding.
  if (is_parameter(setting.name, "application_name")) return Setting{setting.name, printable_ascii(setting.value)};
  return Setting{as_database_text(setting.name, utf8_database), as_database_text(setting.value, utf8_database)};
}

void apply_batch(std::span<const Setting> settings, const BackendEncodings& backend,
                 std::vector<std::uint8_t>& out) {
  std::size_t at = begin_message(out, 'P');
  put_text(out, "", true);
  put_text(out, kSetConfig, true);
  put_u16(out, 2);
  put_u32(out, kByteaOid);
  put_u32(out, kByteaOid);
  end_message(out, at);
  const Setting* last_encoding = nullptr;
  for (const auto& setting : settings) {
    put_set_config(out, as_bound(setting, backend.server_encoding));
    if (!backend.client_encoding.empty() && is_parameter(setting.name, "client_encoding")) {
      last_encoding = &setting;
      const Setting back{setting.name, std::string(backend.client_encoding)};
      put_set_config(out, as_bound(back, backend.server_encoding));
    }
  }
  if (last_encoding != nullptr) put_set_config(out, as_bound(*last_encoding, backend.server_encoding));
  at = begin_message(out, 'C');
  out.push_back('S');
  put_text(out, "", true);
  end_message(out, at);
  at = begin_message(out, 'S');
  end_message(out, at);
}

}  // namespace relay::startup_parameters
