/*
 * Runs the producer against a ring in ordinary memory, with the test acting as the collector: it
 * reads the indexes and slots as plain words and moves the consumer index itself. The producer
 * tests compare what pushing and closing leave in those words. Everything runs on one thread, so
 * memory ordering between threads is not exercised. A Ring must outlive its producers, because
 * closing may still store the write index.
 */
#include "mc_ring_buffer/producer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using mc_ring_buffer::Producer;

// A ring in ordinary memory, read the way the collector reads it.
class Ring {
 public:
  // The size is always a multiple of 8, so the division is exact: length 4 gives 64 + 96 = 160
  // bytes, or 20 words.
  explicit Ring(std::uint64_t length) : words_((*mc_ring_buffer::ring_bytes(length)) / 8, 0), length_(length) {}

  Producer producer(std::uint64_t batch_size) {
    // The vector owns the memory, so the release callback does nothing.
    return Producer(words_.data(), words_.size() * 8, length_, batch_size, [](void*, std::size_t) noexcept {});
  }
  std::uint64_t consumer_index() const { return words_[0]; }
  std::uint64_t write_index() const { return words_[1]; }
  std::uint8_t overflow() const { return reinterpret_cast<const std::uint8_t*>(words_.data())[16]; }
  void clear_overflow() { reinterpret_cast<std::uint8_t*>(words_.data())[16] = 0; }
  // Reads the published slots' values and advances the consumer index.
  std::vector<std::uint64_t> drain() {
    std::vector<std::uint64_t> values;
    while (words_[0] != words_[1]) {
      const std::uint64_t i = words_[0];
      // The 64-byte header is eight words and a slot is three; the final + 2 picks the value.
      values.push_back(words_[8 + i * 3 + 2]);
      words_[0] = (i + 1) % length_;
    }
    return values;
  }
  std::vector<std::uint64_t> slot(std::uint64_t i) const {
    return {words_[8 + i * 3], words_[8 + i * 3 + 1], words_[8 + i * 3 + 2]};
  }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t length_;
};

TEST(RingLayout, SizeAndOverflow) {
  EXPECT_EQ(mc_ring_buffer::ring_bytes(1024), 24640u);
  EXPECT_EQ(mc_ring_buffer::ring_bytes(0), 64u);
  EXPECT_FALSE(mc_ring_buffer::ring_bytes(std::numeric_limits<std::uint64_t>::max()));
  // 24 * 2^62 wraps to 0 in 64 bits, so multiplying before checking would yield a plausible 64
  // bytes.
  EXPECT_FALSE(mc_ring_buffer::ring_bytes(std::uint64_t{1} << 62));
}

TEST(RingProducer, WritesSlotWordsInOrder) {
  Ring ring(8);
  auto p = ring.producer(1);
  ASSERT_TRUE(p.push(0xAABB, 4, 123456789));
  EXPECT_EQ(ring.slot(0), (std::vector<std::uint64_t>{0xAABB, 4, 123456789}));
  EXPECT_EQ(ring.write_index(), 1u);
}

TEST(RingProducer, LengthOneNeverStores) {
  Ring ring(1);
  auto p = ring.producer(1);
  // The next position wraps straight back to 0, which equals the consumer index, so the ring
  // counts as full even when empty.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.push(1, 0, 1));
  EXPECT_EQ(ring.overflow(), 1);
  EXPECT_EQ(ring.write_index(), 0u);
}

TEST(RingProducer, FullRingDropsUntilConsumerAdvances) {
  constexpr std::uint64_t kLength = 4;
  Ring ring(kLength);
  auto p = ring.producer(1);
  for (std::uint64_t v = 1; v < kLength; ++v) EXPECT_TRUE(p.push(1, 0, v));
  EXPECT_EQ(ring.overflow(), 0);
  EXPECT_FALSE(p.push(1, 0, 99)) << "the length-th unread value is dropped";
  EXPECT_EQ(ring.overflow(), 1);
  EXPECT_EQ(ring.drain(), (std::vector<std::uint64_t>{1, 2, 3}));
  // Stored again, across the wrap-around; the flag stays until the collector clears it.
  EXPECT_TRUE(p.push(1, 0, 4));
  // The drain left the consumer index at 3, so value 4 went into slot 3 and this one goes into
  // slot 0.
  EXPECT_TRUE(p.push(1, 0, 5));
  EXPECT_EQ(ring.overflow(), 1);
  EXPECT_EQ(ring.drain(), (std::vector<std::uint64_t>{4, 5}));
  ring.clear_overflow();
  EXPECT_TRUE(p.push(1, 0, 6));
  EXPECT_EQ(ring.overflow(), 0);
}

TEST(RingProducer, PublishesPerBatchAndOnClose) {
  Ring ring(16);
  auto p = ring.producer(3);
  p.push(1, 0, 1);
  p.push(1, 0, 2);
  EXPECT_EQ(ring.write_index(), 0u) << "not yet a full batch";
  p.push(1, 0, 3);
  EXPECT_EQ(ring.write_index(), 3u);
  p.push(1, 0, 4);
  EXPECT_EQ(ring.write_index(), 3u);
  // The move carries the position and the unpublished count along; p keeps a null base, so its
  // destructor does nothing.
  Producer moved = std::move(p);
  moved.close();
  EXPECT_EQ(ring.write_index(), 4u) << "closing publishes the rest";
  EXPECT_EQ(ring.drain(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(RingProducer, BatchLargerThanRingPublishesNothingUntilClose) {
  Ring ring(4);
  {
    auto p = ring.producer(100);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.push(1, 0, i));
    EXPECT_EQ(ring.write_index(), 0u);
  }
  // The producer's destructor at the end of the inner scope published the three slots.
  EXPECT_EQ(ring.write_index(), 3u);
}

}  // namespace
