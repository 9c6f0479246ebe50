/*
 * Turns a chunk size and a memory setting, either a number of chunks or a total size, into an
 * arena. Settings read from YAML pass `check` before they are handed out, so a bad pair is
 * reported against its node. `build` does not call `check` itself: it derives the count, guards
 * the narrowing to `size_t` and leaves the rest to `ArenaRef::create`.
 */
#include "async_fixed_arena/builder.hpp"

#include <fmt/format.h>

#include "human_byte_size/yaml.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace async_fixed_arena {

using human_byte_size::HumanSize;
using human_byte_size::Unit;

// 209,715,200 / 66,560 rounds down to 3150 chunks; the 51,200 bytes left over are not used.
ArenaBuilder ArenaBuilder::defaults() noexcept {
  return ArenaBuilder{HumanSize(66'560), MemorySize{MemorySize::TotalSize{HumanSize(209'715'200)}}};
}

std::expected<ArenaBuilder, yaml_strict::Error> ArenaBuilder::from_yaml(const yaml_strict::Node& node) {
  ArenaBuilder out;
  std::vector<yaml_strict::Entry> rest;
  auto read = yaml_strict::StructReader("ArenaBuilder").required("chunk_size", out.chunk_size).read(node, &rest);
  if (!read) return std::unexpected(std::move(read.error()));

  // `chunks_count` or `total_size`, from the same map; the first that reads
  // wins. When neither reads, a key that is present reports its own error.
  const auto count = yaml_strict::first_entry_among(rest, {"chunks_count"});
  const auto total = yaml_strict::first_entry_among(rest, {"total_size"});
  std::optional<yaml_strict::Error> failure;
  bool found = false;
  if (count) {
    if (auto v = count->value.as<std::uint64_t>()) {
      out.memory = MemorySize{MemorySize::ChunksCount{*v}};
      found = true;
    } else {
      failure = std::move(v.error());
    }
  }
  if (!found && total) {
    if (auto v = total->value.as<HumanSize>()) {
      out.memory = MemorySize{MemorySize::TotalSize{*v}};
      found = true;
    } else if (!failure) {
      // When both keys are present and neither reads, the `chunks_count` error is the one kept.
      failure = std::move(v.error());
    }
  }
  if (!found) return std::unexpected(failure ? std::move(*failure) : node.no_untagged_variant("MemorySize"));

  if (auto usable = out.check(); !usable) return std::unexpected(node.custom(usable.error()));
  return out;
}

std::uint64_t ArenaBuilder::chunks_count() const noexcept {
  if (const auto* c = std::get_if<MemorySize::ChunksCount>(&memory.value)) return c->count;
  const std::uint64_t chunk = chunk_size.bytes();
  // Avoids dividing by zero for a builder that never went through `check`.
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
  // Equal sizes pass and give one chunk; anything smaller would round down to zero.
  if (total.bytes() < chunk_size.bytes()) {
    return std::unexpected(fmt::format("total_size ({}) is smaller than chunk_size ({}): the arena would hold no chunk",
                                       total.in(Unit::Auto), chunk_size.in(Unit::Auto)));
  }
  return {};
}

std::expected<ArenaRef, Error> ArenaBuilder::build() const {
  const std::uint64_t count = chunks_count();
  // Matters where `size_t` is narrower than 64 bits: the casts below would silently cut the values
  // down to a smaller arena.
  if (count > SIZE_MAX || chunk_size.bytes() > SIZE_MAX) return std::unexpected(layout_error());
  return ArenaRef::create(static_cast<std::size_t>(chunk_size.bytes()), static_cast<std::size_t>(count));
}

}  // namespace async_fixed_arena
