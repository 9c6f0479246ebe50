#pragma once
// The arena's reserve for sessions that hold a backend, sized from the
// configuration: the chunks every backend the pool may give out at once can
// hold. Set at start and at every reload, before the pool hears of new
// sizes.
#include <cstdint>

#include "async_fixed_arena/arena.hpp"
#include "dunvo/config/config.hpp"

namespace dunvo {

// Backends that sessions can hold at once: every connection's `max` on every
// server instance the pool may open it on (each Patroni node: replicas in
// LoadBalancer mode, and the old primary's backends still held during a
// switch-over; one otherwise). The in-house cluster's members are known only
// at run time: its replicas are not counted.
std::uint64_t backends_at_most(const config::Config& config) noexcept;

// Keeps `relay::kChunksPerSession` chunks per such backend back; logs what
// is kept, and a warning when the arena is too small to keep them all.
void keep_arena_reserve(const async_fixed_arena::ArenaRef& arena, const config::Config& config);

}  // namespace dunvo
