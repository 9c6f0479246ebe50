#pragma once
// Replication messages, discovery messages and their datagrams.
//
// A replication datagram is the sender's status header followed by one Rpc; a
// system datagram is one SystemMessage alone. Both are in the fixed-width
// little-endian form: integers at full width, enumerations as a u32 index,
// sets and maps as a u64 count, optional values behind a 0/1 byte.
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "base/bincode.hpp"
#include "base/cursor.hpp"
#include "base/io_error.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/logs.hpp"
#include "tandel/node.hpp"

namespace tandel::rpc {

namespace rpc_variant {

// Carries the entry with index pli + 1, term lt, previous term plt.
struct AppendEntry {
  base::Term term = 0;
  base::LogIndex pli = 0;
  base::Term plt = 0;
  base::Term lt = 0;
  logs::ClusterLog l;
  friend bool operator==(const AppendEntry&, const AppendEntry&) = default;
  friend auto operator<=>(const AppendEntry&, const AppendEntry&) = default;
};
struct AppendEntryReply {
  base::Term term = 0;
  bool success = false;
  base::LogIndex index = 0;
  friend bool operator==(const AppendEntryReply&, const AppendEntryReply&) = default;
  friend auto operator<=>(const AppendEntryReply&, const AppendEntryReply&) = default;
};
struct Heartbeat {
  base::Term term = 0;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  friend auto operator<=>(const Heartbeat&, const Heartbeat&) = default;
};
struct PreVote {
  base::Term term = 0;
  friend bool operator==(const PreVote&, const PreVote&) = default;
  friend auto operator<=>(const PreVote&, const PreVote&) = default;
};
struct PreVoteReply {
  base::Term term = 0;
  bool granted = false;
  friend bool operator==(const PreVoteReply&, const PreVoteReply&) = default;
  friend auto operator<=>(const PreVoteReply&, const PreVoteReply&) = default;
};
struct LeaderVote {
  base::Term term = 0;
  base::NodeId candidate = 0;
  friend bool operator==(const LeaderVote&, const LeaderVote&) = default;
  friend auto operator<=>(const LeaderVote&, const LeaderVote&) = default;
};

}  // namespace rpc_variant

struct Rpc {
  using AppendEntry = rpc_variant::AppendEntry;
  using AppendEntryReply = rpc_variant::AppendEntryReply;
  using Heartbeat = rpc_variant::Heartbeat;
  using PreVote = rpc_variant::PreVote;
  using PreVoteReply = rpc_variant::PreVoteReply;
  using LeaderVote = rpc_variant::LeaderVote;

  using Value = std::variant<AppendEntry, AppendEntryReply, Heartbeat, PreVote, PreVoteReply, LeaderVote>;
  static constexpr std::uint32_t kVariants = 6;

  Value value;

  Rpc() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Rpc(T&& v) : value(std::forward<T>(v)) {}

  std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(value.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // The sender's term, which every variant carries first.
  base::Term term() const noexcept;

  // "append-entry#42::remove-node@3", "heartbeat", "pre-vote-yes", "leader-vote@5", ...
  std::string to_string() const;

  friend bool operator==(const Rpc&, const Rpc&) = default;
  friend auto operator<=>(const Rpc&, const Rpc&) = default;
};

namespace system_variant {

struct Hello {
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct ClusterMap {
  cluster_map::ClusterMap map;
  friend bool operator==(const ClusterMap&, const ClusterMap&) = default;
};

}  // namespace system_variant

struct SystemMessage {
  using Hello = system_variant::Hello;
  using ClusterMap = system_variant::ClusterMap;

  using Value = std::variant<Hello, ClusterMap>;
  static constexpr std::uint32_t kVariants = 2;

  Value value;

  SystemMessage() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  SystemMessage(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

// A received replication datagram.
struct Message {
  node::Node header;
  Rpc rpc;

  friend bool operator==(const Message&, const Message&) = default;
};

// ---- binary form ----

using EncodeError = ::base::IoError;  // the value does not fit the caller's area
using DecodeError = ::base::bincode::DecodeError;

// Writers append at the cursor and fail when the value does not fit; what was
// written then is not a usable message.
std::expected<void, EncodeError> write_header(::base::Cursor& out, const node::Node& header);
std::expected<void, EncodeError> write_rpc(::base::Cursor& out, const Rpc& rpc);
std::expected<void, EncodeError> write_system_message(::base::Cursor& out, const SystemMessage& message);
std::expected<void, EncodeError> write_config(::base::Cursor& out, const state::config::Config& config);

// Readers take one value from the decoder's position; bytes after it are
// left for the caller.
std::expected<node::Node, DecodeError> read_header(::base::bincode::Decoder& in);
std::expected<Rpc, DecodeError> read_rpc(::base::bincode::Decoder& in);
std::expected<SystemMessage, DecodeError> read_system_message(::base::bincode::Decoder& in);
std::expected<state::config::Config, DecodeError> read_config(::base::bincode::Decoder& in);

// One received datagram, told apart by the header rule: a header, then one
// Rpc; only when the header does not decode, a SystemMessage from the first
// byte; when that fails too, the header's error.
struct DatagramError {
  enum class Stage { Header, Rpc };
  Stage stage = Stage::Header;
  DecodeError error;
};
using Datagram = std::variant<Message, SystemMessage>;
std::expected<Datagram, DatagramError> decode_datagram(std::span<const std::uint8_t> bytes);

}  // namespace tandel::rpc
