#include "dunvo/arena_reserve.hpp"

#include <limits>

#include "base/log.hpp"
#include "relay/relay.hpp"

namespace dunvo {

namespace {
constexpr const char* kReserveLogTarget = "dunvo";

std::uint64_t reserve_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t reserve_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
}  // namespace

std::uint64_t backends_at_most(const config::Config& config) noexcept {
  const auto* patroni = config.server.global.cluster.patroni();
  const std::uint64_t instances = patroni != nullptr ? std::max<std::uint64_t>(patroni->nodes.size(), 1) : 1;
  std::uint64_t per_instance = 0;
  for (const auto& connection : config.server.connections) {
    per_instance = reserve_add(per_instance, connection.backends.max);
  }
  return reserve_mul(per_instance, instances);
}

void keep_arena_reserve(const async_fixed_arena::ArenaRef& arena, const config::Config& config) {
  const std::uint64_t backends = backends_at_most(config);
  const std::uint64_t wanted = reserve_mul(backends, relay::kChunksPerSession);
  const std::size_t kept =
      arena.set_reserve(wanted > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                          : static_cast<std::size_t>(wanted));
  if (kept < wanted) {
    LOG_WARN(kReserveLogTarget,
             "The arena's {} chunks are too few to keep {} back for the {} backends sessions can hold at once: "
             "{} are kept, and sessions holding a backend may wait for each other's chunks",
             arena.chunks_count(), wanted, backends, kept);
  } else {
    LOG_DEBUG(kReserveLogTarget, "Keeping {} of the arena's {} chunks for sessions that hold a backend", kept,
              arena.chunks_count());
  }
}

}  // namespace dunvo
