/*
 * Works out how many arena chunks the configured pools can need and keeps that many back in the
 * arena in use. The backend maxima of the connections are summed, then multiplied by the instance
 * count and by the chunks per session. The arithmetic saturates, so an absurd configuration yields
 * a need too large to fit instead of a small wrapped one. After start-up the arena keeps its size,
 * and ArenaReserve remembers the maxima in force: admits() tests a new configuration without
 * changing anything, and keep() then adopts it. keep() cannot refuse, so admits() has to come
 * first.
 */
#include "dunvo/arena_reserve.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "human_byte_size/human_size.hpp"

namespace dunvo {

namespace {
constexpr const char* kReserveLogTarget = "dunvo";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating: a sum or product past 64 bits only has to stay too large.
std::uint64_t reserve_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

std::uint64_t reserve_mul(std::uint64_t a, std::uint64_t b) noexcept {
  // The division finds the overflow before it happens, and the test for zero keeps it defined.
  // With a = 2 the limit is 2^63 - 1, so b = 2^63 gives kMax where the plain product would wrap to
  // 0.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// Clamps where size_t is narrower than 64 bits; a plain cast would drop the high bits and could
// turn a huge reserve into a tiny one.
std::size_t as_size(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}
}  // namespace

// A cluster given by an address counts as one instance and others as two. Only Patroni under
// LoadBalancer counts its listed nodes: five nodes give 5, a single one still gives 2.
std::uint64_t instances_at_most(const config::Config& config) noexcept {
  const auto& cluster = config.server.global.cluster;
  if (cluster.address() != nullptr) return 1;
  if (const auto* patroni = cluster.patroni(); patroni != nullptr && config.relay_mode == config::RelayMode::LoadBalancer) {
    return std::max<std::uint64_t>(patroni->nodes.size(), 2);
  }
  return 2;
}

std::uint64_t backends_at_most(const config::Config& config) noexcept {
  std::uint64_t per_instance = 0;
  for (const auto& connection : config.server.connections) {
    per_instance = reserve_add(per_instance, connection.backends.max);
  }
  return reserve_mul(per_instance, instances_at_most(config));
}

ArenaNeed arena_need(std::uint64_t backends) noexcept {
  const std::uint64_t reserve = reserve_mul(backends, relay::kChunksPerSession);
  return ArenaNeed{.backends = backends, .reserve = reserve, .chunks = reserve_add(reserve, kUnreservedAtLeast)};
}

async_fixed_arena::ArenaBuilder default_arena_for(const config::Config& config) {
  auto built_in = async_fixed_arena::ArenaBuilder::defaults();
  const ArenaNeed need = arena_need(backends_at_most(config));
  // The minimum beyond the reserve is for a configured arena; the default
  // leaves the waiting sessions room for as many stalled clients as half
  // the built-in arena. Chunks nobody took are never touched, so the room
  // costs address space, not memory.
  const std::uint64_t room = std::max<std::uint64_t>(built_in.chunks_count() / 2, kUnreservedAtLeast);
  const std::uint64_t chunks = reserve_add(need.reserve, room);
  // If the built-in arena had 1000 chunks and half of it were the room, a reserve of 400 would
  // need 900 and keep the built-in arena, while a reserve of 600 would ask for 1100.
  if (chunks <= built_in.chunks_count()) return built_in;
  return async_fixed_arena::ArenaBuilder{
      built_in.chunk_size, async_fixed_arena::MemorySize{async_fixed_arena::MemorySize::ChunksCount{chunks}}};
}

std::expected<void, std::string> arena_fits(std::uint64_t chunks, std::uint64_t chunk_size, const ArenaNeed& need) {
  if (chunks >= need.chunks) return {};
  using human_byte_size::HumanSize;
  using human_byte_size::Unit;
  return std::unexpected(fmt::format(
      "The arena's {} chunks are too few for the pools: they need at least {} chunks ({} in total: {} kept back "
      "for the {} backends sessions can hold at once, and {} for sessions without one)",
      chunks, need.chunks, HumanSize(reserve_mul(need.chunks, chunk_size)).in(Unit::Auto), need.reserve,
      need.backends, kUnreservedAtLeast));
}

ArenaReserve::ArenaReserve(async_fixed_arena::ArenaRef arena, const config::Config& config)
    : arena_(std::move(arena)) {
  // max_in_force_ is still empty here, so the first reserve follows from this configuration's own
  // maxima alone.
  keep(config);
}

// Takes the larger of the old and new maximum for each pair in `next`: 20 in force and 5
// configured stay 20, while 30 configured become 30. A pair missing from `next` drops out. Since
// keep() stores this result, a lowered maximum does not shrink the reserve while its pair stays
// configured.
std::map<ArenaReserve::Pair, std::uint64_t> ArenaReserve::merged(const config::Config& next) const {
  std::map<Pair, std::uint64_t> out;
  for (const auto& connection : next.server.connections) {
    Pair pair{connection.username, std::string(connection.database_or_user())};
    std::uint64_t max = connection.backends.max;
    if (auto it = max_in_force_.find(pair); it != max_in_force_.end()) max = std::max(max, it->second);
    out.insert_or_assign(std::move(pair), max);
  }
  return out;
}

ArenaNeed ArenaReserve::need_of(const config::Config& next, const std::map<Pair, std::uint64_t>& maxima) const {
  std::uint64_t per_instance = 0;
  for (const auto& [pair, max] : maxima) per_instance = reserve_add(per_instance, max);
  return arena_need(reserve_mul(per_instance, instances_at_most(next)));
}

std::expected<void, std::string> ArenaReserve::admits(const config::Config& next) const {
  const ArenaNeed need = need_of(next, merged(next));
  auto fits = arena_fits(arena_.chunks_count(), arena_.chunk_size(), need);
  if (!fits) {
    return std::unexpected(fmt::format("{} while the pools in force keep their backends (the arena is made at start)",
                                       fits.error()));
  }
  return {};
}

void ArenaReserve::keep(const config::Config& next) {
  max_in_force_ = merged(next);
  const ArenaNeed need = need_of(next, max_in_force_);
  // The arena may grant less than was asked, so the returned count, not the request, is compared
  // and logged.
  const std::size_t kept = arena_.set_reserve(as_size(need.reserve));
  if (kept < need.reserve) {
    // Refused before it gets here; kept as a trace of a bound gone wrong.
    LOG_WARN(kReserveLogTarget,
             "The arena's {} chunks are too few to keep {} back for the {} backends sessions can hold at once: "
             "{} are kept",
             arena_.chunks_count(), need.reserve, need.backends, kept);
  } else {
    LOG_DEBUG(kReserveLogTarget, "Keeping {} of the arena's {} chunks for the {} backends sessions can hold at once",
              kept, arena_.chunks_count(), need.backends);
  }
}

}  // namespace dunvo
