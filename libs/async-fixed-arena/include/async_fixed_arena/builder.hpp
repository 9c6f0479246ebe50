#pragma once
// The `arena` section of the configuration:
//
//   arena:
//     chunk_size: 65 KB
//     total_size: 200 MB      # or: chunks_count: 3150
//
// With both `chunks_count` and `total_size`, `chunks_count` wins. Settings
// that leave no usable arena (a chunk size of 0, or no chunk at all) are
// refused when the section is read.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "async_fixed_arena/arena.hpp"
#include "human_byte_size/human_size.hpp"
#include "yaml_strict/node.hpp"

namespace async_fixed_arena {

struct MemorySize {
  struct ChunksCount {
    std::uint64_t count;
    friend bool operator==(const ChunksCount&, const ChunksCount&) = default;
  };
  struct TotalSize {
    human_byte_size::HumanSize total;
    friend bool operator==(const TotalSize&, const TotalSize&) = default;
  };
  std::variant<ChunksCount, TotalSize> value;
  friend bool operator==(const MemorySize&, const MemorySize&) = default;
};

struct ArenaBuilder {
  human_byte_size::HumanSize chunk_size;
  MemorySize memory;

  // Reads the section. Neither `chunks_count` nor `total_size` fails with
  // "data did not match any variant of untagged enum MemorySize"; settings
  // that cannot make an arena fail with the text of `check`.
  static std::expected<ArenaBuilder, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // What the start-up uses when the section is absent: 65 KB chunks within
  // 200 MB, that is 3150 chunks.
  static ArenaBuilder defaults() noexcept;

  // chunks_count, or total_size / chunk_size rounded down.
  std::uint64_t chunks_count() const noexcept;

  // Why these settings cannot make an arena, if they cannot: the text that
  // the configuration reader reports.
  std::expected<void, std::string> check() const;

  std::expected<ArenaRef, Error> build() const;

  friend bool operator==(const ArenaBuilder&, const ArenaBuilder&) = default;
};

}  // namespace async_fixed_arena
