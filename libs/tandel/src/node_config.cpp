// Reading the node and transport settings.
#include <fmt/format.h>

#include <limits>

#include "tandel/config.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace tandel {
namespace {

using yaml_strict::Entry;
using yaml_strict::Error;
using yaml_strict::Node;
using yaml_strict::StructReader;
using Done = std::expected<void, Error>;

// Every key of these maps is known: one that is not is refused, naming the
// map's keys in their order.
Done refuse_unknown(const std::vector<Entry>& rest, std::initializer_list<std::string_view> keys) {
  // The reader leaves in rest the entries it had no handler for, so an empty rest means that the
  // keys were all known. Only the first leftover is reported.
  if (rest.empty()) return {};
  const Entry& e = rest.front();
  const auto text = e.key_text();
  return std::unexpected(e.key.unknown_field(text ? *text : std::string_view("?"), keys));
}

// The bound is inclusive: with least at 1, a 0 is refused and a 1 is stored. On failure out is
// left alone, so it keeps the default the caller put there.
template <class T>
Done read_at_least(const Node& v, T& out, std::uint64_t least, std::string_view expecting) {
  auto n = v.u64();
  if (!n) return std::unexpected(n.error());
  if (*n < least) return std::unexpected(v.invalid_value(expecting));
  out = *n;
  return {};
}

// A null clears the size instead of failing, which lets a file say outright that no size is set. A
// number equal to kMaxSocketBufferSize still passes, since the test is a strict greater-than.
Done read_buffer_size(const Node& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto n = v.u64();
  if (!n) return std::unexpected(n.error());
  if (*n > udp::config::kMaxSocketBufferSize) {
    return std::unexpected(v.invalid_value(fmt::format("a buffer size of at most {} bytes",
                                                       udp::config::kMaxSocketBufferSize)));
  }
  out = *n;
  return {};
}

}  // namespace

namespace udp::config {

// An absent ttl leaves the member as the default constructor set it. Unknown keys are judged after
// the known one was read, so a bad ttl is reported before a stray key.
std::expected<V4Config, Error> V4Config::from_yaml(const Node& node) {
  V4Config c;
  std::vector<Entry> rest;
  if (auto r = StructReader("V4Config").optional("ttl", c.ttl).read(node, &rest); !r) return std::unexpected(r.error());
  if (auto r = refuse_unknown(rest, {"ttl"}); !r) return std::unexpected(r.error());
  return c;
}

std::expected<V6Config, Error> V6Config::from_yaml(const Node& node) {
  V6Config c;
  std::vector<Entry> rest;
  if (auto r = StructReader("V6Config").optional("hops", c.hops).read(node, &rest); !r) return std::unexpected(r.error());
  if (auto r = refuse_unknown(rest, {"hops"}); !r) return std::unexpected(r.error());
  return c;
}

// The handlers write straight into c by reference while read runs, so c may be half filled when
// one fails; it is returned only after the map and its leftovers have passed.
std::expected<SocketConfig, Error> SocketConfig::from_yaml(const Node& node) {
  SocketConfig c;
  std::vector<Entry> rest;
  auto done = StructReader("SocketConfig")
                  .optional_with("group",
                                 [&](const Node& v) -> Done {
                                   auto text = v.text();
                                   // A value that is not text and a text that does not parse give
                                   // different errors, which tells a wrong type from a wrong
                                   // spelling.
                                   if (!text) return std::unexpected(v.invalid_type("socket address"));
                                   auto addr = connection::addr::IpSocketAddr::parse(*text);
                                   if (!addr) return std::unexpected(v.custom("invalid socket address syntax"));
                                   c.group = *addr;
                                   return {};
                                 })
                  .optional("loopback", c.loopback)
                  .optional_with("send-buffer-size", [&](const Node& v) { return read_buffer_size(v, c.send_buffer_size); })
                  .optional_with("recv-buffer-size", [&](const Node& v) { return read_buffer_size(v, c.recv_buffer_size); })
                  .defaulted("pacing-rate", c.pacing_rate)
                  .optional("interface", c.interface)
                  .defaulted("ipv4", c.ipv4)
                  .defaulted("ipv6", c.ipv6)
                  .read(node, &rest);
  if (!done) return std::unexpected(done.error());
  // This list only feeds the error text; what is accepted is decided by the reader chain above. A
  // key added there and not here would be read, yet be missing from the message.
  if (auto r = refuse_unknown(rest, {"group", "loopback", "send-buffer-size", "recv-buffer-size", "pacing-rate",
                                     "interface", "ipv4", "ipv6"});
      !r) {
    return std::unexpected(r.error());
  }
  return c;
}

// Fields are checked alone first and the sizes together afterwards, because the keys may stand in
// any order and some may be left to their defaults.
std::expected<Config, Error> Config::from_yaml(const Node& node) {
  Config c;
  std::vector<Entry> rest;
  auto done =
      StructReader("Config")
          .defaulted("socket", c.socket)
          .optional_with("max-log-size",
                         [&](const Node& v) {
                           return read_at_least(v, c.max_log_size, kMinLogSize,
                                                fmt::format("a slot size of at least {} bytes", kMinLogSize));
                         })
          .optional_with("send-buffer-capacity",
                         [&](const Node& v) { return read_at_least(v, c.send_buffer_capacity, 1, "at least one slot"); })
          .optional_with("recv-buffer-capacity",
                         [&](const Node& v) { return read_at_least(v, c.recv_buffer_capacity, 1, "at least one slot"); })
          .read(node, &rest);
  if (!done) return std::unexpected(done.error());
  if (auto r = refuse_unknown(rest, {"socket", "max-log-size", "send-buffer-capacity", "recv-buffer-capacity"}); !r) {
    return std::unexpected(r.error());
  }
  // The slots are allocated as one block each way.
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  for (const auto& [key, count] : {std::pair{"send-buffer-capacity", c.send_buffer_capacity},
                                   std::pair{"recv-buffer-capacity", c.recv_buffer_capacity}}) {
    // Dividing avoids a product that could wrap around and look small. If kMax were 100 and
    // max_log_size 30, the quotient would be 3: three slots pass (90) and four are refused (120).
    // max_log_size must not be zero here, which rests on kMinLogSize and the default both being
    // above zero.
    if (count > kMax / c.max_log_size) {
      // The error points at the capacity key when the file has one, and at the whole map when the
      // count is a default.
      const Node& at = node.find(key) ? *node.find(key) : node;
      return std::unexpected(at.custom(fmt::format("{} slots of max-log-size {} bytes do not fit in memory", count,
                                                   c.max_log_size)));
    }
  }
  return c;
}

}  // namespace udp::config

namespace config {

// Unlike in the udp maps, unknown keys are not refused here: they go to rest and the caller
// decides. ip is the one key that must be present.
std::expected<NodeConfig, Error> NodeConfig::from_entries(const Node& owner, std::span<const Entry> entries,
                                                          std::vector<Entry>* rest) {
  NodeConfig c;
  auto done = StructReader("NodeConfig")
                  .required_with("ip",
                                 [&](const Node& v) -> Done {
                                   auto text = v.text();
                                   if (!text) return std::unexpected(v.invalid_type("IP address"));
                                   auto ip = IpAddr::parse(*text);
                                   if (!ip) return std::unexpected(v.custom("invalid IP address syntax"));
                                   c.ip = *ip;
                                   return {};
                                 })
                  .defaulted("udp", c.udp)
                  .optional_with("hello-retry-interval",
                                 [&](const Node& v) -> Done {
                                   auto d = v.duration();
                                   if (!d) return std::unexpected(d.error());
                                   // Zero is refused as well as anything negative; leaving the key
                                   // out is the way to keep the default.
                                   if (d->count() <= 0) return std::unexpected(v.invalid_value("a duration above zero"));
                                   c.hello_retry_interval = *d;
                                   return {};
                                 })
                  .read_entries(owner, entries, rest);
  if (!done) return std::unexpected(done.error());
  return c;
}

// A null node passes this test and goes on to map_entries; any other value that is not a map is
// refused here under the struct's name, before its entries are asked for.
std::expected<NodeConfig, Error> NodeConfig::from_yaml(const Node& node, std::vector<Entry>* rest) {
  if (node.kind() != Node::Kind::Map && !node.is_null()) return std::unexpected(node.invalid_type("struct NodeConfig"));
  auto entries = node.map_entries();
  if (!entries) return std::unexpected(entries.error());
  return from_entries(node, *entries, rest);
}

}  // namespace config
}  // namespace tandel
