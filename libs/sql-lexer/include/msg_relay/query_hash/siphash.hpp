#pragma once
// SipHash-1-3 (one compression round per 8-byte word, three finalisation
// rounds), fed incrementally; the stream of bytes written is what is hashed,
// however it is split into calls.
#include <cstdint>
#include <string_view>

namespace msg_relay::query_hash {

class SipHasher13 {
 public:
  constexpr SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) noexcept;
  void write_u8(std::uint8_t byte) noexcept;
  // The hash of everything written so far; the hasher may go on afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes, little-endian, fewer than 8
  std::uint32_t ntail_ = 0;  // how many bytes `tail_` holds
  std::uint64_t length_ = 0;
};

}  // namespace msg_relay::query_hash
