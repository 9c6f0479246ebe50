/*
 * Turns configured text into one of three address forms (an IP with its port, a host name with its
 * port, or a Unix socket path), and prints, compares, hashes and resolves it. Parsing looks
 * nothing up: a host name goes to the system resolver at each resolve call, off the calling
 * thread. Equality and hash split paths with the same helper, and have to change together because
 * the server keys its replica map by address.
 */
#include "servers_pool/server/server_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/escape.hpp"
#include "rt/blocking.hpp"

namespace servers_pool::server::server_address {

namespace {

using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;

// Takes decimal digits after at most one plus sign: "+5432" gives 5432 and "0080" gives 80, while
// "", "+" and "65536" fail.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested at each digit, so value stays below 655,360 before the test and can't overflow,
    // however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The components of a path as the equality rule sees them: "/" for a root,
// "." only at the very start of a relative path, no empty components.
template <typename F>
void for_each_component(std::string_view path, F&& f) {
  // "/run//pg/./" yields "/", "run" and "pg"; "./a" yields "." and "a", but "a/./b" only "a" and
  // "b". ".." is passed on like a name.
  const bool rooted = !path.empty() && path.front() == '/';
  if (rooted) f(std::string_view("/"));
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // "." counts only as the very first component of a relative path.
    if (!part.empty() && (part != "." || i == 0)) f(part);
    i = end + 1;
  }
}

// The views point into path, which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for_each_component(path, [&](std::string_view c) { out.push_back(c); });
  return out;
}

// FNV-1a over bytes, mixed into a running hash.
void mix(std::size_t& h, const void* data, std::size_t len) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < len; ++i) {
    // The hash so far is the start of the next call, so both the order and the bytes of the calls
    // count.
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

ServerAddressResolveError resolve_failed(const std::string& text, const base::IoError& io) {
  ServerAddressResolveError e(ServerAddressResolveErrorKind::ResolveFailed,
                              fmt::format("Unable to resolve address {}", text), io.as_source());
  // Kept apart from the message, so a caller can read the address without taking the message to
  // pieces.
  e.resolved_text = text;
  return e;
}

ServerAddressResolveError no_addresses(const std::string& text) {
  ServerAddressResolveError e(ServerAddressResolveErrorKind::NoAddresses,
                              fmt::format("Unable to find any addresses for the host {}", text));
  e.resolved_text = text;
  return e;
}

using LookupResult = std::expected<std::optional<IpSocketAddr>, base::IoError>;

// The system resolver; blocks. The first address in the resolver's order.
LookupResult lookup(const std::string& host, std::uint16_t port) {
  // The resolver reads a C string and would stop at the NUL, looking up a shorter name than the
  // one configured.
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "host name contains a nul byte"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The host goes to the resolver as written: an empty host is not taken
  // to mean this machine.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Here the reason is in errno, which has to be read before another call changes it; the other
    // codes have a text of their own.
    if (rc == EAI_SYSTEM) return std::unexpected(base::io_error_from_errno(errno));
    return std::unexpected(
        base::io_error(base::IoKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
  }
  // Frees the list on each way out below, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto a = IpSocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) {
      // The resolver was given no service, so the port has to be filled in here.
      a->port = port;
      return std::optional<IpSocketAddr>(*a);
    }
  }
  // An empty success: the lookup worked but gave no address that could be converted. resolve
  // reports this apart from a failed lookup.
  return std::optional<IpSocketAddr>();
}

}  // namespace

std::expected<ServerAddress, std::string> ServerAddress::parse_tcp(std::string_view text) {
  if (auto fixed = IpSocketAddr::parse(text)) return ServerAddress(TcpFixed{*fixed});
  // The last colon splits off the port, so a host may hold colons itself: "a:b:5432" gives the
  // host "a:b".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(std::string("Looks like a host address, but semicolon and port are missing"));
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::string("Invalid port number"));
  return ServerAddress(Tcp{std::string(text.substr(0, colon)), *port});
}

std::expected<ServerAddress, yaml_strict::Error> ServerAddress::from_yaml(const yaml_strict::Node& node) {
  using yaml_strict::EnumForm;
  auto variant = node.enum_variant("enum Address", {"Tcp", "Unix"}, EnumForm::Name | EnumForm::Map);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto data = variant->newtype();
  if (!data) return std::unexpected(std::move(data.error()));
  auto text = data->str();
  if (!text) return std::unexpected(std::move(text.error()));
  // Index 1 is "Unix" by its place in the list above, so the two must stay in step. The path is
  // taken as it is; one that can't be a socket address fails only in resolve.
  if (variant->index == 1) return ServerAddress(Unix{std::move(*text)});
  auto parsed = parse_tcp(*text);
  if (!parsed) return std::unexpected(data->custom(parsed.error()));
  return std::move(*parsed);
}

// The last line relies on there being just three forms: what is neither of the first two has a
// socket path.
std::string ServerAddress::host_text() const {
  if (const auto* f = tcp_fixed()) return f->addr.ip_string();
  if (const auto* t = tcp()) return t->host;
  return base::escape::lossy_utf8(unix_socket()->path);
}

std::string ServerAddress::to_string() const {
  if (const auto* f = tcp_fixed()) return f->addr.to_string();
  if (const auto* t = tcp()) return fmt::format("{}:{}", t->host, t->port);
  return base::escape::lossy_utf8(unix_socket()->path);
}

std::string ServerAddress::debug() const {
  if (const auto* f = tcp_fixed()) return fmt::format("TcpFixed({})", f->addr.to_string());
  if (const auto* t = tcp()) return fmt::format("Tcp {{ host: {}, port: {} }}", base::escape::str_debug(t->host), t->port);
  return fmt::format("Unix({})", base::escape::str_debug(unix_socket()->path));
}

std::string ServerAddress::debug_pretty() const {
  if (const auto* f = tcp_fixed()) return fmt::format("TcpFixed(\n    {},\n)", f->addr.to_string());
  if (const auto* t = tcp()) {
    return fmt::format("Tcp {{\n    host: {},\n    port: {},\n}}", base::escape::str_debug(t->host), t->port);
  }
  return fmt::format("Unix(\n    {},\n)", base::escape::str_debug(unix_socket()->path));
}

// Compares text only, without asking the file system: "/run/pg/" equals "/run//pg", but a symbolic
// link doesn't equal its target.
bool same_path(std::string_view a, std::string_view b) noexcept {
  return components(a) == components(b);
}

bool operator==(const ServerAddress& a, const ServerAddress& b) noexcept {
  // Addresses of different forms are unequal even when they lead to the same server, such as a
  // host name and the IP it resolves to.
  if (a.form_.index() != b.form_.index()) return false;
  if (const auto* x = a.tcp_fixed()) return *x == *b.tcp_fixed();
  if (const auto* x = a.tcp()) return *x == *b.tcp();
  return same_path(a.unix_socket()->path, b.unix_socket()->path);
}

std::size_t ServerAddress::hash() const noexcept {
  // The FNV-1a start value for 64 bits; it needs a std::size_t of that width.
  std::size_t h = 14695981039346656037ull;
  const std::size_t index = form_.index();
  mix(h, &index, sizeof index);
  if (const auto* f = tcp_fixed()) {
    // Mixed field by field: hashing the whole struct would take in any padding bytes, and equal
    // addresses could then hash differently.
    const auto& s = f->addr;
    mix(h, &s.family, sizeof s.family);
    mix(h, s.octets.data(), s.octets.size());
    mix(h, &s.port, sizeof s.port);
    mix(h, &s.flowinfo, sizeof s.flowinfo);
    mix(h, &s.scope_id, sizeof s.scope_id);
  } else if (const auto* t = tcp()) {
    mix(h, t->host.data(), t->host.size());
    const char sep = '\0';
    mix(h, &sep, 1);
    mix(h, &t->port, sizeof t->port);
  } else {
    // Uses the components that equality compares, so two spellings of one path get the same hash.
    for_each_component(unix_socket()->path, [&](std::string_view c) {
      mix(h, c.data(), c.size());
      // Keeps the parts apart: without it "ab/c" and "a/bc" would feed the same bytes.
      const char sep = '/';
      mix(h, &sep, 1);
    });
  }
  return h;
}

// A fixed IP and a socket path are answered without waiting; only a host name can reach the
// resolver.
rt::Task<std::expected<SocketAddr, ServerAddressResolveError>> ServerAddress::resolve() const {
  using Result = std::expected<SocketAddr, ServerAddressResolveError>;
  if (const auto* f = tcp_fixed()) co_return Result(SocketAddr(f->addr));
  if (const auto* u = unix_socket()) {
    auto addr = connection::addr::uds::UnixSocketAddr::from_path(u->path);
    if (!addr) {
      co_return std::unexpected(ServerAddressResolveError(ServerAddressResolveErrorKind::InvalidUnixAddress,
                                                          "Invalid unix domain socket server address",
                                                          addr.error().as_source()));
    }
    co_return Result(SocketAddr(*addr));
  }

  // The coroutine works on its own copies from here, so nothing of this object is read after the
  // wait.
  const Tcp target = *tcp();
  const std::string text = fmt::format("{}:{}", target.host, target.port);
  // A host written as an IP literal needs no resolver.
  if (auto literal = IpSocketAddr::parse(text)) co_return Result(SocketAddr(*literal));

  // The resolver blocks: it runs on the blocking pool. When this wait is
  // abandoned (its caller's time limit), the lookup finishes there and its
  // result is dropped.
  auto job = [host = target.host, port = target.port] { return lookup(host, port); };
  const LookupResult looked_up = co_await rt::spawn_blocking(std::move(job));
  if (!looked_up) co_return std::unexpected(resolve_failed(text, looked_up.error()));
  // The outer level tells whether the lookup worked, the inner one whether it found an address;
  // the last line needs both.
  if (!*looked_up) co_return std::unexpected(no_addresses(text));
  co_return Result(SocketAddr(**looked_up));
}

}  // namespace servers_pool::server::server_address
