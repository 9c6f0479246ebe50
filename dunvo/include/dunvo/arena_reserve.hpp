#pragma once
// The arena's reserve for sessions that hold a backend, sized from the
// configuration: the chunks every backend the pool may give out at once can
// hold, plus the room sessions without a backend need. The arena is made at
// start and never changes; a configuration whose pools it cannot serve that
// way is refused, at start and at reload.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>

#include "async_fixed_arena/arena.hpp"
#include "async_fixed_arena/builder.hpp"
#include "dunvo/config/config.hpp"
#include "relay/relay.hpp"

namespace dunvo {

// The fewest chunks left beyond the reserve. A session without a backend
// holds at most one of them at a time, and never more than
// `relay::kChunksPerSession` chunks in all: one client stalled inside a
// message, however long, still leaves room for the others.
inline constexpr std::uint64_t kUnreservedAtLeast = relay::kChunksPerSession + 1;

// Server instances on which one pair's backends can be held at once.
//  - A fixed address: one; the pool never switches.
//  - Patroni or the in-house cluster, Smart and Session mode: the primary,
//    and during a switch-over the old primary, whose sessions are aborted
//    by the switch and hold their backends until they have unwound.
//  - Patroni in LoadBalancer mode: every node (the primary is one of the
//    configured nodes, the replicas are the others, and an old primary
//    stays on as a replica with its sessions), at least two for the
//    switch-over of a one-node cluster.
//  - The in-house cluster in LoadBalancer mode: its replicas are known only
//    at run time and are not counted; as in Smart mode.
// Instances a reload or a change of the replica set drops have their
// sessions aborted, as an old primary's.
std::uint64_t instances_at_most(const config::Config& config) noexcept;

// Backends sessions can hold at once: each connection's `max` on every
// instance it can be held on.
std::uint64_t backends_at_most(const config::Config& config) noexcept;

// What an arena needs for `backends` held at once: `relay::kChunksPerSession`
// chunks kept back for each (see the argument above `claim_unreserved` in
// the arena), and `kUnreservedAtLeast` beyond them.
struct ArenaNeed {
  std::uint64_t backends = 0;
  std::uint64_t reserve = 0;
  std::uint64_t chunks = 0;
};
ArenaNeed arena_need(std::uint64_t backends) noexcept;

// The arena used when the configuration has no `arena` section: the
// built-in 200 MB of 65 KB chunks, or more chunks of that size when the
// reserve and half the built-in count beyond it need more.
async_fixed_arena::ArenaBuilder default_arena_for(const config::Config& config);

// Why an arena of `chunks` chunks of `chunk_size` bytes cannot serve
// `need`; none when it can. The text names the size it needs.
std::expected<void, std::string> arena_fits(std::uint64_t chunks, std::uint64_t chunk_size, const ArenaNeed& need);

// The reserve in force, owned by the task that applies reloads. A reload
// that lowers a pair's `max` leaves its backends beyond the new maximum
// open, and the pool gives them out again until they close: the pair
// counts with the higher `max` for as long as its backends may still be
// open, that is while it stays in the file. A pair that leaves the file is
// retired with its sessions aborted, and counts no more.
class ArenaReserve {
 public:
  // Keeps back what `config` (verified: its arena fits) needs.
  ArenaReserve(async_fixed_arena::ArenaRef arena, const config::Config& config);

  // Why the arena in use cannot take `next` (it fits an arena of its own,
  // but the arena is made at start); none when it can.
  std::expected<void, std::string> admits(const config::Config& next) const;
  // Keeps back what `next` needs (it was admitted), before the pool hears of
  // the new sizes.
  void keep(const config::Config& next);

  std::size_t reserve() const noexcept { return arena_.reserve(); }

 private:
  using Pair = std::pair<std::string, std::string>;
  // Each pair of `next` with the higher of its new `max` and the one in
  // force.
  std::map<Pair, std::uint64_t> merged(const config::Config& next) const;
  ArenaNeed need_of(const config::Config& next, const std::map<Pair, std::uint64_t>& maxima) const;

  async_fixed_arena::ArenaRef arena_;
  std::map<Pair, std::uint64_t> max_in_force_;
};

}  // namespace dunvo
