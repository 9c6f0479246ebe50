#include "async_fixed_arena/builder.hpp"

#include <fmt/format.h>

namespace async_fixed_arena {

using human_byte_size::HumanSize;
using human_byte_size::Unit;

ArenaBuilder ArenaBuilder::defaults() noexcept {
  return ArenaBuilder{HumanSize(66'560), MemorySize{MemorySize::TotalSize{HumanSize(209'715'200)}}};
}

std::uint64_t ArenaBuilder::chunks_count() const noexcept {
  if (const auto* c = std::get_if<MemorySize::ChunksCount>(&memory.value)) return c->count;
  const std::uint64_t chunk = chunk_size.bytes();
  if (chunk == 0) return 0;
  return std::get<MemorySize::TotalSize>(memory.value).total.bytes() / chunk;
}

std::expected<void, std::string> ArenaBuilder::check() const {
  if (chunk_size.bytes() == 0) return std::unexpected(std::string("chunk_size must be at least 1 byte"));
  if (const auto* c = std::get_if<MemorySize::ChunksCount>(&memory.value)) {
    if (c->count == 0) return std::unexpected(std::string("chunks_count must be at least 1"));
    return {};
  }
  const HumanSize total = std::get<MemorySize::TotalSize>(memory.value).total;
  if (total.bytes() < chunk_size.bytes()) {
    return std::unexpected(fmt::format("total_size ({}) is smaller than chunk_size ({}): the arena would hold no chunk",
                                       total.in(Unit::Auto), chunk_size.in(Unit::Auto)));
  }
  return {};
}

std::expected<ArenaRef, Error> ArenaBuilder::build() const {
  const std::uint64_t count = chunks_count();
  if (count > SIZE_MAX || chunk_size.bytes() > SIZE_MAX) return std::unexpected(layout_error());
  return ArenaRef::create(static_cast<std::size_t>(chunk_size.bytes()), static_cast<std::size_t>(count));
}

}  // namespace async_fixed_arena
