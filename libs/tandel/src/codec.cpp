// The binary form of headers, replication messages and system messages.
//
// Writers go straight into the caller's fixed area and never allocate (a
// configuration's duration texts excepted). Readers check every count against
// the bytes left, scaled by the least size of one item, before they take
// anything, so no datagram can make them reserve or loop beyond its length.
#include <fmt/format.h>

#include "base/duration.hpp"
#include "tandel/rpc.hpp"

namespace tandel::rpc {
namespace {

using ::base::bincode::Decoder;
using state::config::Config;

// Merges several lambdas into one visitor, so std::visit picks the one whose parameter fits the
// alternative held. An alternative without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Least encoded sizes, for the count checks.
constexpr std::size_t kNodeIdSize = 8;
// Five 8-byte fields make 40, and the two 8-byte set counts bring it to 56.
constexpr std::size_t kHeaderMinSize = 56;                                  // empty sets
// Id 8, address tag and four octets 8, role 4, two absent-port tags 2 and the header 56 give 78. A
// figure above the true minimum would make the count check refuse valid maps.
constexpr std::size_t kMemberMinSize = 8 + (4 + 4) + 4 + 1 + 1 + kHeaderMinSize;  // IPv4, no ports
// With the 8-byte key this is 86, so 860 bytes left can hold at most 10 members.
constexpr std::size_t kMapItemMinSize = kNodeIdSize + kMemberMinSize;

// Keeps only a reference to the caller's cursor, which must outlive it. All position and space
// accounting stays in the cursor.
class Writer {
 public:
  explicit Writer(::base::Cursor& out) : out_(out) {}

  // Writes the lowest byte first whatever the host's order: 0x1234 as uint16_t becomes 34 12. The
  // width on the wire is that of T, so callers name T explicitly instead of letting the argument
  // decide.
  template <class T>
  std::expected<void, EncodeError> put(T v) {
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    return out_.write(b, sizeof(T));
  }
  std::expected<void, EncodeError> flag(bool b) { return put<std::uint8_t>(b ? 1 : 0); }
  std::expected<void, EncodeError> variant(std::uint32_t i) { return put<std::uint32_t>(i); }
  std::expected<void, EncodeError> bytes(const void* p, std::size_t n) { return out_.write(p, n); }
  // An 8-byte length comes first and no terminator follows.
  std::expected<void, EncodeError> text(std::string_view s) {
    if (auto r = put<std::uint64_t>(s.size()); !r) return r;
    return out_.write(s);
  }

 private:
  ::base::Cursor& out_;
};

// Leaves the enclosing function with the error on failure. Inside a lambda it leaves only the
// lambda, which is why the lambdas using it spell out their return type.
#define TRY(expr)                                           \
  do {                                                      \
    if (auto _r = (expr); !_r) return std::unexpected(std::move(_r.error())); \
  } while (0)

// The callback cannot return from this function, so the first error is kept in result and the
// remaining ids are skipped. Two ids take 8 + 16 = 24 bytes.
std::expected<void, EncodeError> write_set(Writer& w, const nodeset::NodeSet& set) {
  TRY(w.put<std::uint64_t>(set.size()));
  std::expected<void, EncodeError> result;
  set.for_each([&](base::NodeId id) {
    if (result) result = w.put<std::uint64_t>(id);
  });
  return result;
}

// Field order is the format here: read_header takes the same fields in the same order, and nothing
// in the bytes names them.
std::expected<void, EncodeError> write_header_to(Writer& w, const node::Node& h) {
  TRY(w.put<std::uint64_t>(h.id));
  TRY(w.put<std::uint64_t>(h.commit_index));
  TRY(w.put<std::uint64_t>(h.applied_index));
  TRY(w.put<std::uint64_t>(h.minimum_index));
  TRY(w.put<std::uint64_t>(h.leader));
  TRY(write_set(w, h.missing));
  return write_set(w, h.missing_varel);
}

// An IPv4 address uses only the first four octets, giving 8 bytes with its tag; IPv6 gives 20.
std::expected<void, EncodeError> write_ip(Writer& w, const IpAddr& ip) {
  TRY(w.variant(ip.is_v4() ? 0 : 1));
  return w.bytes(ip.octets.data(), ip.is_v4() ? 4 : 16);
}

// Durations travel as text, so whatever format produces must be readable by parse in
// read_duration.
std::expected<void, EncodeError> write_duration(Writer& w, state::config::Duration d) {
  return w.text(::base::duration::format(d));
}

// Must stay in step with read_config, field by field. A swap of two durations would still decode,
// only into the wrong settings.
std::expected<void, EncodeError> write_config_to(Writer& w, const Config& c) {
  TRY(write_duration(w, c.node_timeout));
  TRY(write_duration(w, c.pre_voting_timeout));
  TRY(write_duration(w, c.leader_voting_timeout));
  TRY(write_duration(w, c.heartbeat_interval));
  TRY(w.put<std::uint64_t>(c.replication_factor));
  TRY(w.flag(c.quorum_replication));
  TRY(write_duration(w, c.replication_retry_interval));
  TRY(w.flag(c.autoremove_enabled));
  TRY(w.put<std::uint64_t>(c.autoremove_minimum));
  TRY(write_duration(w, c.remove_interval));
  return write_duration(w, c.set_leader_timeout);
}

// The position of the alternative in the variant is its number on the wire, and the cases in
// read_log repeat these numbers. Reordering the alternatives changes the format.
std::expected<void, EncodeError> write_log(Writer& w, const logs::ClusterLog& log) {
  using L = logs::ClusterLog;
  TRY(w.variant(log.index()));
  return std::visit(Overload{
                        [&](const L::AddNode& v) -> std::expected<void, EncodeError> {
                          TRY(w.put<std::uint64_t>(v.id));
                          // The enumerator's value goes out as it is, so renumbering the roles
                          // would change what peers read.
                          TRY(w.variant(static_cast<std::uint32_t>(v.role)));
                          return write_ip(w, v.ip);
                        },
                        [&](const L::VarelReady& v) -> std::expected<void, EncodeError> {
                          TRY(w.put<std::uint64_t>(v.id));
                          TRY(w.put<std::uint16_t>(v.db_port));
                          return w.put<std::uint16_t>(v.api_port);
                        },
                        [&](const L::VarelDown& v) { return w.put<std::uint64_t>(v.id); },
                        [&](const L::RemoveNode& v) { return w.put<std::uint64_t>(v.id); },
                        [&](const L::UpdateConfiguration& v) { return write_config_to(w, v.config); },
                        [&](const L::SetLeader& v) -> std::expected<void, EncodeError> {
                          TRY(w.put<std::uint64_t>(v.id));
                          return w.put<std::uint32_t>(v.term);
                        },
                        [&](const L::LeaderReady& v) { return w.put<std::uint64_t>(v.id); },
                    },
                    log.value);
}

// One tag byte, then two bytes only if a port is present: 1 or 3 bytes in all.
std::expected<void, EncodeError> write_port(Writer& w, const std::optional<std::uint16_t>& port) {
  TRY(w.flag(port.has_value()));
  if (port) return w.put<std::uint16_t>(*port);
  return {};
}

// The header comes last and nests the same layout that opens a replication datagram.
std::expected<void, EncodeError> write_member(Writer& w, const node::NodeAddress& m) {
  TRY(w.put<std::uint64_t>(m.id));
  TRY(write_ip(w, m.ip));
  TRY(w.variant(static_cast<std::uint32_t>(m.role)));
  TRY(write_port(w, m.db_port));
  TRY(write_port(w, m.api_port));
  return write_header_to(w, m.info);
}

// ---- readers ----

std::expected<void, DecodeError> read_set(Decoder& in, nodeset::NodeSet& out) {
  auto n = in.get_len(kNodeIdSize);
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto id = in.get<std::uint64_t>();
    if (!id) return std::unexpected(id.error());
    out.add(*id);
  }
  return {};
}

std::expected<IpAddr, DecodeError> read_ip(Decoder& in) {
  auto v = in.get_variant(2);
  if (!v) return std::unexpected(v.error());
  // The tag decides how many octets follow; for IPv4 the other twelve keep the value a fresh
  // IpAddr has.
  const std::size_t n = *v == 0 ? 4 : 16;
  auto b = in.get_bytes(n);
  if (!b) return std::unexpected(b.error());
  IpAddr ip;
  ip.family = *v == 0 ? IpAddr::Family::V4 : IpAddr::Family::V6;
  std::copy(b->begin(), b->end(), ip.octets.begin());
  return ip;
}

std::expected<node::NodeRole, DecodeError> read_role(Decoder& in) {
  auto v = in.get_variant(2);
  if (!v) return std::unexpected(v.error());
  // The cast relies on the bound of 2 above, which leaves only 0 and 1.
  return static_cast<node::NodeRole>(*v);
}

// Text that arrives complete but is no duration becomes an InvalidValue error with the parser's
// own message, so callers see a single error type.
std::expected<state::config::Duration, DecodeError> read_duration(Decoder& in) {
  auto s = in.get_str();
  if (!s) return std::unexpected(s.error());
  auto d = ::base::duration::parse(*s);
  if (!d) {
    return std::unexpected(DecodeError(::base::bincode::DecodeKind::InvalidValue,
                                       fmt::format("invalid value: {}, expected a duration", d.error().message)));
  }
  return *d;
}

// Stores the value only on success; after an error out keeps what it had.
template <class T, class F>
std::expected<void, DecodeError> take(F&& get, T& out) {
  auto v = get();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// Reads one field or leaves the enclosing function with the error. The expression is wrapped in a
// lambda so that it runs once, inside take, and can still use the local decoder.
#define TAKE(out, expr) TRY(take([&] { return (expr); }, out))

// The tag picks the payload, and each case reads its fields in the order write_log puts them.
std::expected<logs::ClusterLog, DecodeError> read_log(Decoder& in) {
  using L = logs::ClusterLog;
  auto v = in.get_variant(L::kVariants);
  if (!v) return std::unexpected(v.error());
  switch (*v) {
    case 0: {
      L::AddNode a;
      TAKE(a.id, in.get<std::uint64_t>());
      TAKE(a.role, read_role(in));
      TAKE(a.ip, read_ip(in));
      return L(a);
    }
    case 1: {
      L::VarelReady a;
      TAKE(a.id, in.get<std::uint64_t>());
      TAKE(a.db_port, in.get<std::uint16_t>());
      TAKE(a.api_port, in.get<std::uint16_t>());
      return L(a);
    }
    case 2: {
      L::VarelDown a;
      TAKE(a.id, in.get<std::uint64_t>());
      return L(a);
    }
    case 3: {
      L::RemoveNode a;
      TAKE(a.id, in.get<std::uint64_t>());
      return L(a);
    }
    case 4: {
      auto c = read_config(in);
      if (!c) return std::unexpected(c.error());
      return L(L::UpdateConfiguration{*c});
    }
    case 5: {
      L::SetLeader a;
      TAKE(a.id, in.get<std::uint64_t>());
      TAKE(a.term, in.get<std::uint32_t>());
      return L(a);
    }
    // Tags from kVariants on are refused above, so this stands for the last alternative. A new
    // alternative needs a case of its own, or its bytes would be read as LeaderReady.
    default: {
      L::LeaderReady a;
      TAKE(a.id, in.get<std::uint64_t>());
      return L(a);
    }
  }
}

// An absent port is a successful result holding an empty optional, distinct from the error case.
std::expected<std::optional<std::uint16_t>, DecodeError> read_port(Decoder& in) {
  auto tag = in.get_option_tag();
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::optional<std::uint16_t>{};
  auto p = in.get<std::uint16_t>();
  if (!p) return std::unexpected(p.error());
  return std::optional<std::uint16_t>(*p);
}

std::expected<node::NodeAddress, DecodeError> read_member(Decoder& in) {
  node::NodeAddress m;
  TAKE(m.id, in.get<std::uint64_t>());
  TAKE(m.ip, read_ip(in));
  TAKE(m.role, read_role(in));
  TAKE(m.db_port, read_port(in));
  TAKE(m.api_port, read_port(in));
  auto h = read_header(in);
  if (!h) return std::unexpected(h.error());
  m.info = std::move(*h);
  return m;
}

}  // namespace

std::expected<void, EncodeError> write_header(::base::Cursor& out, const node::Node& header) {
  Writer w(out);
  return write_header_to(w, header);
}

std::expected<void, EncodeError> write_config(::base::Cursor& out, const Config& config) {
  Writer w(out);
  return write_config_to(w, config);
}

// The term follows the tag for every kind, so it is written once before the visit. Heartbeat and
// PreVote have no body and end after these 8 bytes.
std::expected<void, EncodeError> write_rpc(::base::Cursor& out, const Rpc& rpc) {
  Writer w(out);
  TRY(w.variant(rpc.index()));
  TRY(w.put<std::uint32_t>(rpc.term()));
  return std::visit(Overload{
                        [&](const Rpc::AppendEntry& v) -> std::expected<void, EncodeError> {
                          TRY(w.put<std::uint64_t>(v.pli));
                          TRY(w.put<std::uint32_t>(v.plt));
                          TRY(w.put<std::uint32_t>(v.lt));
                          return write_log(w, v.l);
                        },
                        [&](const Rpc::AppendEntryReply& v) -> std::expected<void, EncodeError> {
                          TRY(w.flag(v.success));
                          return w.put<std::uint64_t>(v.index);
                        },
                        [&](const Rpc::Heartbeat&) -> std::expected<void, EncodeError> { return {}; },
                        [&](const Rpc::PreVote&) -> std::expected<void, EncodeError> { return {}; },
                        [&](const Rpc::PreVoteReply& v) { return w.flag(v.granted); },
                        [&](const Rpc::LeaderVote& v) { return w.put<std::uint64_t>(v.candidate); },
                    },
                    rpc.value);
}

// Hello is just its 4-byte tag. Whatever is not Hello is taken to be a ClusterMap, so a third kind
// would need its own branch before the pointer is dereferenced.
std::expected<void, EncodeError> write_system_message(::base::Cursor& out, const SystemMessage& message) {
  Writer w(out);
  if (message.get_if<SystemMessage::Hello>() != nullptr) return w.variant(0);
  const auto& map = message.get_if<SystemMessage::ClusterMap>()->map;
  TRY(w.variant(1));
  TRY(w.put<std::uint64_t>(map.leader));
  TRY(w.put<std::uint64_t>(map.nodes.size()));
  for (const auto& [id, member] : map.nodes) {
    // The key is sent besides the id inside the member, and the reader files the member under this
    // key.
    TRY(w.put<std::uint64_t>(id));
    TRY(write_member(w, member));
  }
  return {};
}

// Also serves read_member, so a change to the header alters both replication datagrams and cluster
// maps; kHeaderMinSize has to follow.
std::expected<node::Node, DecodeError> read_header(Decoder& in) {
  node::Node h;
  TAKE(h.id, in.get<std::uint64_t>());
  TAKE(h.commit_index, in.get<std::uint64_t>());
  TAKE(h.applied_index, in.get<std::uint64_t>());
  TAKE(h.minimum_index, in.get<std::uint64_t>());
  TAKE(h.leader, in.get<std::uint64_t>());
  TRY(read_set(in, h.missing));
  TRY(read_set(in, h.missing_varel));
  return h;
}

// The first field that fails ends the read, so a caller never gets a partly filled configuration.
std::expected<Config, DecodeError> read_config(Decoder& in) {
  Config c;
  TAKE(c.node_timeout, read_duration(in));
  TAKE(c.pre_voting_timeout, read_duration(in));
  TAKE(c.leader_voting_timeout, read_duration(in));
  TAKE(c.heartbeat_interval, read_duration(in));
  TAKE(c.replication_factor, in.get<std::uint64_t>());
  TAKE(c.quorum_replication, in.get_bool());
  TAKE(c.replication_retry_interval, read_duration(in));
  TAKE(c.autoremove_enabled, in.get_bool());
  TAKE(c.autoremove_minimum, in.get<std::uint64_t>());
  TAKE(c.remove_interval, read_duration(in));
  TAKE(c.set_leader_timeout, read_duration(in));
  return c;
}

// Reads tag and term first, then the body that the tag calls for, mirroring write_rpc. The term is
// copied into whichever message is built.
std::expected<Rpc, DecodeError> read_rpc(Decoder& in) {
  auto v = in.get_variant(Rpc::kVariants);
  if (!v) return std::unexpected(v.error());
  base::Term term = 0;
  TAKE(term, in.get<std::uint32_t>());
  switch (*v) {
    case 0: {
      Rpc::AppendEntry a;
      a.term = term;
      TAKE(a.pli, in.get<std::uint64_t>());
      TAKE(a.plt, in.get<std::uint32_t>());
      TAKE(a.lt, in.get<std::uint32_t>());
      auto l = read_log(in);
      if (!l) return std::unexpected(l.error());
      a.l = std::move(*l);
      return Rpc(std::move(a));
    }
    case 1: {
      Rpc::AppendEntryReply a;
      a.term = term;
      TAKE(a.success, in.get_bool());
      TAKE(a.index, in.get<std::uint64_t>());
      return Rpc(a);
    }
    case 2:
      return Rpc(Rpc::Heartbeat{term});
    case 3:
      return Rpc(Rpc::PreVote{term});
    case 4: {
      Rpc::PreVoteReply a;
      a.term = term;
      TAKE(a.granted, in.get_bool());
      return Rpc(a);
    }
    // The last kind, LeaderVote; the bound given to get_variant keeps unknown tags from getting
    // here.
    default: {
      Rpc::LeaderVote a;
      a.term = term;
      TAKE(a.candidate, in.get<std::uint64_t>());
      return Rpc(a);
    }
  }
}

std::expected<SystemMessage, DecodeError> read_system_message(Decoder& in) {
  auto v = in.get_variant(SystemMessage::kVariants);
  if (!v) return std::unexpected(v.error());
  if (*v == 0) return SystemMessage(SystemMessage::Hello{});
  SystemMessage::ClusterMap m;
  TAKE(m.map.leader, in.get<std::uint64_t>());
  // The count is checked against 86 bytes per member before the loop starts.
  auto n = in.get_len(kMapItemMinSize);
  if (!n) return std::unexpected(n.error());
  for (std::uint64_t i = 0; i < *n; ++i) {
    base::NodeId key = 0;
    TAKE(key, in.get<std::uint64_t>());
    auto member = read_member(in);
    if (!member) return std::unexpected(member.error());
    // If a key comes twice, the later member replaces the earlier one.
    m.map.nodes.insert_or_assign(key, std::move(*member));
  }
  return SystemMessage(std::move(m));
}

// The two datagram families share no leading tag, so the order of attempts decides. A readable
// header commits to a replication message, and a bad body is then reported at stage Rpc without
// trying the other form. Only an unreadable header leads to the system form: a 4-byte Hello, for
// example, is far short of the 56 bytes a header needs.
std::expected<Datagram, DatagramError> decode_datagram(std::span<const std::uint8_t> bytes) {
  Decoder in(bytes);
  auto header = read_header(in);
  if (header) {
    auto rpc = read_rpc(in);
    if (!rpc) return std::unexpected(DatagramError{DatagramError::Stage::Rpc, std::move(rpc.error())});
    return Datagram(Message{std::move(*header), std::move(*rpc)});
  }
  // A fresh decoder is needed because the failed header read has already moved the first one
  // forward.
  Decoder again(bytes);
  auto sys = read_system_message(again);
  if (sys) return Datagram(std::move(*sys));
  // When both forms fail, the header's error is the one returned and that of the system message is
  // dropped.
  return std::unexpected(DatagramError{DatagramError::Stage::Header, std::move(header.error())});
}

}  // namespace tandel::rpc
