// Text forms of the replication messages.
#include "tandel/rpc.hpp"

#include <limits>

#include <fmt/format.h>

namespace tandel::rpc {
namespace {

// Joins the lambdas that to_string passes into one visitor; std::visit needs a handler for each
// alternative, so a new message kind without one fails to compile.
template <class... F>
struct RpcOverload : F... {
  using F::operator()...;
};

// The carried entry's index, pli + 1, printed without wrapping at the top of
// the index range.
std::string next_index_text(base::LogIndex pli) {
  // At the top index pli + 1 would wrap to 0, so 2^64 is written out as text.
  if (pli == std::numeric_limits<base::LogIndex>::max()) return "18446744073709551616";
  return fmt::format("{}", pli + 1);
}

}  // namespace

base::Term Rpc::term() const noexcept {
  return std::visit([](const auto& v) { return v.term; }, value);
}

// The term is not part of the text. An entry with pli 41 prints as "append-entry#42::" followed by
// its log.
std::string Rpc::to_string() const {
  return std::visit(
      RpcOverload{
          [](const AppendEntry& v) { return fmt::format("append-entry#{}::{}", next_index_text(v.pli), v.l.to_string()); },
          [](const AppendEntryReply& v) {
            return v.success ? fmt::format("append-entry-success#{}", v.index) : fmt::format("append-entry-fail#{}", v.index);
          },
          [](const Heartbeat&) { return std::string("heartbeat"); },
          [](const PreVote&) { return std::string("pre-vote"); },
          [](const PreVoteReply& v) { return std::string(v.granted ? "pre-vote-yes" : "pre-vote-no"); },
          [](const LeaderVote& v) { return fmt::format("leader-vote@{}", v.candidate); },
      },
      value);
}

}  // namespace tandel::rpc
