// The copy buffer a session keeps between batches: reused while it stays
// small, freed once a large batch has grown it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "relay/relay.hpp"

namespace relay {
namespace {

TEST(SpareCopy, KeptUpToTheLimitFreedBeyondIt) {
  struct Case {
    std::size_t capacity;
    bool kept;
  };
  for (const Case c : {Case{0, true}, Case{64, true}, Case{kSpareCopyLimit, true}, Case{kSpareCopyLimit + 1, false},
                       Case{66'560, false}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<std::uint8_t> used;
    used.reserve(c.capacity);
    used.assign(c.capacity / 2, 7);
    const auto* storage = used.data();
    const std::size_t capacity = used.capacity();
    std::vector<std::uint8_t> spare(100'000, 1);  // an earlier spare goes in any case
    keep_spare_copy(spare, std::move(used));
    if (c.kept) {
      EXPECT_EQ(spare.data(), storage);
      EXPECT_EQ(spare.capacity(), capacity);
    } else {
      EXPECT_EQ(spare.capacity(), 0u);
      EXPECT_EQ(used.capacity(), 0u);
    }
  }
}

}  // namespace
}  // namespace relay
