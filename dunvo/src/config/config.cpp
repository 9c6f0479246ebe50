/*
 * Turns YAML text into a Config, checks that the result is consistent, and builds the errors for
 * both steps. Config::load_from_str() parses the text and hands the root node to read_config(),
 * which collects each key into a local and assembles the Config last. When that fails, the text is
 * tried against the previous format, only to choose the more helpful error. Config::verify() is a
 * separate step that loading does not run, so a caller has to call it before relying on the thread
 * count, the pools or the arena size.
 */
#include "dunvo/config/config.hpp"

#include <fmt/format.h>

#include "base/escape.hpp"
#include "dunvo/arena_reserve.hpp"
#include "dunvo/config/config151.hpp"
#include "dunvo/config/cpu_count.hpp"
#include "dunvo/config/listening_address.hpp"
#include "yaml_strict/document.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace dunvo::config {

namespace {

using yaml_strict::Node;
using Handler = yaml_strict::StructReader::Handler;

// Adapts a reader that returns a value into a handler that stores it. The handler keeps a
// reference to `out`, so the target must outlive the StructReader chain. `out` is assigned only
// after a successful read: a key that is absent or fails leaves the value it was initialised with,
// which is how the defaults in read_config() survive.
template <class T, class Read>
Handler with(T& out, Read read) {
  return [&out, read](const Node& v) -> std::expected<void, yaml_strict::Error> {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

// For types that bring their own static from_yaml(); `out` must already hold the default, since an
// absent key leaves it alone.
template <class T>
Handler from_yaml_into(T& out) {
  return with(out, [](const Node& v) { return T::from_yaml(v); });
}

// The variant's index is cast straight to RelayMode, so the name list has to stay in the order of
// the enumerators. Reordering one side alone would still compile and quietly select another mode.
std::expected<RelayMode, yaml_strict::Error> read_relay_mode(const Node& node) {
  auto v = node.enum_variant("enum RelayMode", {"Smart", "Session", "LoadBalancer"});
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto unit = v->unit(); !unit) return std::unexpected(std::move(unit.error()));
  return static_cast<RelayMode>(v->index);
}

std::expected<Config, yaml_strict::Error> read_config(const Node& root) {
  // The `server` section has no default value: every key is read into a
  // local first, and the configuration is made from them at the end.
  tcp_or_uds::TcpOrUdsAddress listening_address;
  // An optional because there is no default to start from; the required key fills it, or the read
  // fails before it is dereferenced.
  std::optional<servers_pool::config::ServerConfig> server;
  // Loopback unless configured, so the control commands are not reachable from other hosts by
  // default.
  connection::addr::IpSocketAddr control_address = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, 1512);
  servers_pool::back_off::BackOffConfig back_off;
  // Absent: sized to the pools once they are read.
  std::optional<async_fixed_arena::ArenaBuilder> arena;
  RelayMode relay_mode = RelayMode::Smart;
  LogLevel log_level;
  LogOutput log_output;
  log_fmt::LogColouring log_colouring = log_fmt::LogColouring::Auto;
  bool log_timestamps = true;
  std::optional<metrics_collector::helper::collector_address::CollectorAddress> collector_address;
  std::chrono::nanoseconds client_wait_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(60);
  bool accept_clients_no_backends = false;
  // Kept optional to tell an absent key from a written 0: absent becomes the CPU count, while 0 is
  // stored as it is and refused later by verify().
  std::optional<std::uint64_t> worker_threads;
  std::optional<tls_server::TlsServerConfig> tls;

  // The handlers refer to the locals above, and read() runs them within this same statement, while
  // those locals are alive. A new key needs a local with its default, a line here and a field in
  // the initialiser below.
  auto done =
      yaml_strict::StructReader("Config")
          .required_with("listening_address", with(listening_address, tcp_or_uds::read_listening_address))
          .required_with("server", with(server, [](const Node& v) { return servers_pool::config::ServerConfig::from_yaml(v); }))
          .optional_with("control_address", with(control_address, read_control_address))
          .optional_with("servers_retry_back_off", from_yaml_into(back_off))
          .optional_with("arena", with(arena, [](const Node& v) { return async_fixed_arena::ArenaBuilder::from_yaml(v); }))
          .optional_with("relay_mode", with(relay_mode, read_relay_mode))
          .optional_with("log_level", from_yaml_into(log_level))
          .optional_with("log_output", from_yaml_into(log_output))
          .optional_with("log_colouring", with(log_colouring, read_log_colouring))
          .defaulted("log_timestamps", log_timestamps)
          .optional("collector_address", collector_address)
          .defaulted("client_wait_limit", client_wait_limit)
          .defaulted("handshake_limit", handshake_limit)
          .defaulted("accept_clients_no_backends", accept_clients_no_backends)
          .optional_with("worker_threads", with(worker_threads, [](const Node& v) { return v.as<std::uint64_t>(); }))
          .optional("tls", tls)
          .read(root);
  // Must come before the Config is built: past this point the required keys have been read, so
  // `*server` holds a value.
  if (!done) return std::unexpected(std::move(done.error()));
  Config config{
      .listening_address = std::move(listening_address),
      .server = std::move(*server),
      .control_address = control_address,
      .servers_retry_back_off = back_off,
      .arena = arena.value_or(async_fixed_arena::ArenaBuilder::defaults()),
      .relay_mode = relay_mode,
      .log_level = std::move(log_level),
      .log_output = std::move(log_output),
      .log_colouring = log_colouring,
      .log_timestamps = log_timestamps,
      .collector_address = std::move(collector_address),
      .client_wait_limit = client_wait_limit,
      .handshake_limit = handshake_limit,
      .accept_clients_no_backends = accept_clients_no_backends,
      .worker_threads = worker_threads ? *worker_threads : cpu_count::available_cpus(),
      .tls = std::move(tls),
  };
  // Done last because default_arena_for() takes the assembled configuration, pools included. The
  // test is on the local optional, since config.arena already holds the general defaults by now
  // and can't show whether the key was given.
  if (!arena) config.arena = default_arena_for(config);
  return config;
}

}  // namespace

// Also used by the check of the previous format, so a change in what is accepted here affects
// both. A parse failure is reported through the node with a fixed text instead of the parser's own
// error.
std::expected<connection::addr::IpSocketAddr, yaml_strict::Error> read_control_address(const Node& node) {
  auto text = node.str("socket address");
  if (!text) return std::unexpected(std::move(text.error()));
  auto addr = connection::addr::IpSocketAddr::parse(*text);
  if (!addr) return std::unexpected(node.custom("invalid socket address syntax"));
  return *addr;
}

std::string_view relay_mode_name(RelayMode mode) noexcept {
  switch (mode) {
    case RelayMode::Smart:
      return "Smart";
    case RelayMode::Session:
      return "Session";
    case RelayMode::LoadBalancer:
      return "LoadBalancer";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new mode is left out.
  return "Smart";
}

Error read_config_error(const base::IoError& cause) {
  return Error(ErrorKind::ReadConfig, "Can't read config file", cause.as_source());
}

Error parse_config_error(const yaml_strict::Error& cause) {
  return Error(ErrorKind::ParseConfig, "Can't parse config file", cause.as_source());
}

// Puts the complete example into the message, so the user sees the new layout right where the old
// file was refused.
Error old_format_error() {
  return Error(ErrorKind::OldFormat,
               fmt::format("Old configuration file format detected (possibly {}). Please upgrade the configuration "
                           "file! \nHere is an actual example configuration: \n{}",
                           config151::kVersion, example_config()));
}

// The connection number is printed as passed in, with no offset added.
Error no_password_for_auth_error(std::size_t connection_number, servers_pool::config::connection::AuthKind auth) {
  return Error(ErrorKind::NoPasswordForAuth,
               fmt::format("Connection #{}. Authentication method ({}) requires a password, but no password has been "
                           "provided",
                           connection_number, servers_pool::config::connection::auth_kind_text(auth)));
}

Error duplicate_connection_error(std::string_view username, std::string_view database) {
  return Error(ErrorKind::DuplicateConnection,
               fmt::format("Duplicated username ({}) and database ({}) pair encountered",
                           base::escape::c_quoted(username), base::escape::c_quoted(database)));
}

// The current format is tried first, so a text that fits both formats loads as the current one.
// Broken YAML returns at once, as the older check would have to parse the same text. If the older
// check fails too, the error from the current format is returned, because that is the format the
// user is expected to write.
std::expected<Config, Error> Config::load_from_str(std::string_view text) {
  auto document = yaml_strict::parse(text);
  if (!document) return std::unexpected(parse_config_error(document.error()));
  auto config = read_config(document->root());
  if (config) return std::move(*config);
  if (config151::check_scheme(text)) return std::unexpected(old_format_error());
  return std::unexpected(parse_config_error(config.error()));
}

// Stops at the first problem, so one call reports one error even when several settings are wrong.
// The pools are checked before the arena, whose required size is worked out from them.
std::expected<void, ConfigVerificationError> Config::verify() const {
  if (auto checked = server.verify(); !checked) {
    return std::unexpected(ConfigVerificationError(ConfigVerificationErrorKind::ServerInconsistent,
                                                   "Server configuration is inconsistent",
                                                   checked.error().as_source()));
  }
  // A runtime without a worker thread would never run a task.
  if (worker_threads == 0) {
    // The default from available_cpus() is at least 1, so for a loaded configuration this means a
    // 0 written in the file.
    return std::unexpected(
        ConfigVerificationError(ConfigVerificationErrorKind::NoWorkerThreads, "worker_threads must be at least 1"));
  }
  // An arena too small for the pools would leave sessions waiting for a
  // backend without room, or sessions holding one waiting for their chunks.
  if (auto fits = arena_fits(arena.chunks_count(), arena.chunk_size.bytes(), arena_need(backends_at_most(*this)));
      !fits) {
    return std::unexpected(ConfigVerificationError(ConfigVerificationErrorKind::ArenaTooSmall, fits.error()));
  }
  return {};
}

}  // namespace dunvo::config
