/*
 * Decides whether a text fits the previous configuration format, without building anything from
 * it. check_scheme() parses the text and passes the root to check_config(), which walks the tree
 * through nested check functions; each one reads a value, drops it and passes on the first error.
 * The outcome is a plain bool, and the reason for a mismatch goes to stderr. Several readers, such
 * as those for the addresses, the log settings and the arena, are shared with the current format,
 * so changing them also changes what counts as an old file.
 */
#include "dunvo/config/config151.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "async_fixed_arena/builder.hpp"
#include "dunvo/config/config.hpp"
#include "dunvo/config/listening_address.hpp"
#include "dunvo/config/log_settings.hpp"
#include "metrics_collector/helper/collector_address.hpp"
#include "yaml_strict/document.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace dunvo::config::config151 {

namespace {

using yaml_strict::Node;
using yaml_strict::StructReader;
using Result = std::expected<void, yaml_strict::Error>;
using Handler = StructReader::Handler;

// A value read by `read` and dropped: the previous format is only checked.
template <class Read>
Handler check(Read read) {
  // The reader is captured by value, so the handler depends on nothing outside itself and may
  // outlive the call that made it.
  return [read](const Node& v) -> Result {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
}

// For plain values: passes when the node converts to T, with no limit on the range beyond that.
template <class T>
Handler check_as() {
  return check([](const Node& v) { return v.as<T>(); });
}

// For types with their own static from_yaml(); whatever that function refuses makes the whole text
// fail as an old file.
template <class T>
Handler check_from_yaml() {
  return check([](const Node& v) { return T::from_yaml(v); });
}

// Only the types are checked, not how the amounts relate: `initial: 5` with `max: 3` passes, since
// the question is whether the layout is the old one.
Result check_backends(const Node& node) {
  return StructReader("BackendsAmount")
      .required_with("initial", check_as<std::uint64_t>())
      .required_with("max", check_as<std::uint64_t>())
      .optional_with("min", check_as<std::uint64_t>())
      .read(node);
}

// A one-key map `Tcp` over a host-and-port text or `Unix` over a path.
Result check_address(const Node& node) {
  auto v = node.enum_variant("enum Address", {"Tcp", "Unix"}, yaml_strict::EnumForm::Map);
  if (!v) return std::unexpected(std::move(v.error()));
  auto data = v->newtype();
  if (!data) return std::unexpected(std::move(data.error()));
  // Builds a handler and calls it on the spot. The text has to be a string, but it is not split
  // into host and port.
  return check_as<std::string>()(*data);
}

// A tagged address: !Tcp over a host-and-port text or !Unix over a path.
Result check_standby(const Node& node) {
  // The address here is written as a tag, while check_address() expects a one-key map. The two
  // forms are checked separately on purpose of the format, so one function can't stand in for the
  // other.
  return StructReader("StandbyServerCfg")
      .required_with("address",
                     [](const Node& v) -> Result {
                       auto variant = v.enum_variant("enum StandbyAddress", {"Tcp", "Unix"}, yaml_strict::EnumForm::Tag);
                       if (!variant) return std::unexpected(std::move(variant.error()));
                       auto data = variant->newtype();
                       if (!data) return std::unexpected(std::move(data.error()));
                       return check_as<std::string>()(*data);
                     })
      .optional_with("priority", check_as<std::uint64_t>())
      .read(node);
}

// One entry combines address, login and pool sizes, where the current format has a single `server`
// section with a list of connections. Keep `.secret()` directly behind `password`: it names no
// key, so only its place in the chain ties it to one.
Result check_server(const Node& node) {
  return StructReader("OldServerConfig")
      .required_with("backends", check_backends)
      .required_with("address", check_address)
      .required_with("username", check_as<std::string>())
      .optional_with("database", check_as<std::string>())
      .optional_with("password", check_as<std::string>())
      .secret()
      .optional_with("options", check_as<std::map<std::string, std::string>>())
      .optional_with("interval", check_as<std::chrono::nanoseconds>())
      .optional_with("allowance", check_as<std::uint64_t>())
      .optional_with("lifetime", check_as<std::chrono::nanoseconds>())
      .optional_with("inactive_timeout", check_as<std::chrono::nanoseconds>())
      .optional_with("check_interval", check_as<std::chrono::nanoseconds>())
      .optional_with("heart_beat_interval", check_as<std::chrono::nanoseconds>())
      .optional_with("stand_by_interval", check_as<std::chrono::nanoseconds>())
      .optional_with("reserved_for_heartbeat", check_as<std::uint64_t>())
      .optional_with("stand_by",
                     [](const Node& v) -> Result {
                       auto items = v.items();
                       if (!items) return std::unexpected(std::move(items.error()));
                       // Stops at the first bad standby; an empty list passes.
                       for (const Node& item : *items) {
                         if (auto ok = check_standby(item); !ok) return ok;
                       }
                       return {};
                     })
      .read(node);
}

// An empty list is accepted, as the loop then has nothing to refuse. Otherwise the first server
// that fails ends the check with its own error.
Result check_servers(const Node& node) {
  auto items = node.items();
  if (!items) return std::unexpected(std::move(items.error()));
  for (const Node& item : *items) {
    if (auto ok = check_server(item); !ok) return ok;
  }
  return {};
}

// `method` first ("trust" or "md5" in any letter case), then for md5 the
// `password`, and nothing after.
Result check_authentication(const Node& node) {
  // Null is let through together with maps: when it yields no entries, the complaint is the
  // missing `method` instead of a wrong type.
  if (node.kind() != Node::Kind::Map && node.kind() != Node::Kind::Null) {
    return std::unexpected(node.invalid_type("struct Authentication"));
  }
  auto entries = node.map_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(node.missing_field("method"));
  // Position matters here although YAML maps have no order: `password` written before `method`
  // fails as an unknown field.
  const auto& first = (*entries)[0];
  auto key = first.key.str();
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key != "method") return std::unexpected(first.key.unknown_field(*key, {"method"}));
  auto method = first.value.str();
  if (!method) return std::unexpected(std::move(method.error()));
  // Works on a copy so that the error for an unknown method can show the user's own spelling. The
  // lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::string lowered = *method;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Counts the entries the method allows. For example, `method: trust` followed by a `password`
  // gives two entries against one expected, and ends in the invalid length error below.
  std::size_t expected_entries = 1;
  if (lowered == "md5") {
    expected_entries = 2;
    // Has to precede the access to the second entry, which would be out of bounds for a map with
    // `method` alone.
    if (entries->size() < 2) return std::unexpected(node.missing_field("password"));
    const auto& second = (*entries)[1];
    auto second_key = second.key.str();
    if (!second_key) return std::unexpected(std::move(second_key.error()));
    if (*second_key != "password") return std::unexpected(second.key.unknown_field(*second_key, {"password"}));
    // The node goes through secret() before it is read, so that an error from str() already comes
    // from the marked node.
    if (auto password = second.value.secret().str(); !password) return std::unexpected(std::move(password.error()));
  } else if (lowered != "trust") {
    return std::unexpected(first.value.custom(fmt::format("Unknown authentication method {}", *method)));
  }
  if (entries->size() > expected_entries) {
    return std::unexpected(node.invalid_length(entries->size(), expected_entries == 1 ? "1 element in map"
                                                                                      : "2 elements in map"));
  }
  return {};
}

// LoadBalancer is missing from the list because the old format does not have it; a text that uses
// it is not taken for an old file. The index is not used, so the order of the names is free here.
Result check_relay_mode(const Node& node) {
  auto v = node.enum_variant("enum RelayMode", {"Smart", "Session"});
  if (!v) return std::unexpected(std::move(v.error()));
  return v->unit();
}

Result check_back_off(const Node& node) {
  return StructReader("BackOffConfig")
      .required_with("max_wait_at", check_as<std::uint64_t>())
      .required_with("min_wait", check_as<std::chrono::nanoseconds>())
      .required_with("max_wait", check_as<std::chrono::nanoseconds>())
      .read(node);
}

// `servers` and `authentication` are required, and these keys tell the formats apart: a current
// file has `server` instead and fails here. An old file in turn lacks `server`, which makes
// read_config() fail and brings load_from_str() to this check.
Result check_config(const Node& root) {
  return StructReader("Config")
      .required_with("listening_address", check(tcp_or_uds::read_listening_address))
      .optional_with("client_inactivity_timeout", check_as<std::chrono::nanoseconds>())
      .required_with("servers", check_servers)
      .optional_with("control_address", check(read_control_address))
      .optional_with("servers_retry_back_off", check_back_off)
      .optional_with("arena", check_from_yaml<async_fixed_arena::ArenaBuilder>())
      .optional_with("relay_mode", check_relay_mode)
      .optional_with("log_level", check_from_yaml<LogLevel>())
      .optional_with("log_output", check_from_yaml<LogOutput>())
      .optional_with("log_colouring", check(read_log_colouring))
      .optional_with("log_timestamps", check_as<bool>())
      .optional_with("collector_address",
                     check_from_yaml<metrics_collector::helper::collector_address::CollectorAddress>())
      .required_with("authentication", check_authentication)
      .optional_with("client_wait_limit", check_as<std::chrono::nanoseconds>())
      .optional_with("accept_clients_no_backends", check_as<bool>())
      .optional_with("worker_threads", check_as<std::uint64_t>())
      .read(root);
}

// Takes the line by value to append the newline, and does so before the view is made, since
// push_back may move the text. write() may accept only part: if 60 of 100 bytes go out, the loop
// sends the remaining 40. A call interrupted by a signal is repeated; on any other error the rest
// is dropped, as there is nowhere left to report it.
void write_stderr_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The line on stderr explains why the text is not an old file, while load_from_str() returns the
// error of the current format, so a text that fits neither yields both messages. A true result
// only says that the layout matches; the values were not kept.
bool check_scheme(std::string_view text) {
  auto document = yaml_strict::parse(text);
  if (!document) {
    write_stderr_line(document.error().message);
    return false;
  }
  auto checked = check_config(document->root());
  if (!checked) {
    write_stderr_line(checked.error().message);
    return false;
  }
  return true;
}

}  // namespace dunvo::config::config151
