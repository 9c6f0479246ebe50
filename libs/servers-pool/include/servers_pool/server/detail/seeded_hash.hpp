#pragma once
// Hashing with a random seed per map, so that the layout of one map cannot be
// predicted from another's, and the insertion-ordered map those maps use.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace servers_pool::server::detail {

// A fresh seed from this thread's generator.
std::uint64_t random_seed() noexcept;

// The key's own hash, mixed with the seed (the finaliser of SplitMix64).
template <typename Key>
struct SeededHash {
  std::uint64_t seed = random_seed();

  std::size_t operator()(const Key& key) const noexcept {
    std::uint64_t z = static_cast<std::uint64_t>(std::hash<Key>{}(key)) ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

// Entries in insertion order in one vector; `unordered_erase` moves the last
// entry into the freed place. Once reserved it neither allocates nor frees
// while its size stays within what it had.
template <typename Key, typename Value>
using OrderedMap = tsl::ordered_map<Key, Value, SeededHash<Key>, std::equal_to<Key>,
                                    std::allocator<std::pair<Key, Value>>, std::vector<std::pair<Key, Value>>>;

template <typename Key, typename Value>
OrderedMap<Key, Value> make_ordered_map(std::size_t capacity) {
  OrderedMap<Key, Value> map(0, SeededHash<Key>{});
  map.reserve(capacity);
  return map;
}

}  // namespace servers_pool::server::detail
