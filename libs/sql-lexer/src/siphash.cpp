/*
 * Computes a 64-bit hash of bytes fed in piecemeal, and derives a query identifier from it. write
 * mixes whole eight-byte words into the state and parks the remainder in tail_, so how the input
 * is split across calls does not change the result. finish works on copies of the state, so more
 * can be written afterwards.
 */
#include "msg_relay/query_hash/siphash.hpp"

#include <bit>
#include <cstring>

#include "msg_relay/query_hash/query_id.hpp"

namespace msg_relay::query_hash {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Words are little-endian by definition, so identifiers agree between machines of either byte
  // order.
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

}  // namespace

void SipHasher13::compress(std::uint64_t word) noexcept {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void SipHasher13::write(std::string_view bytes) noexcept {
  length_ += bytes.size();
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (ntail_ != 0) {
    // Tops up a word begun earlier: with three bytes pending, the next five go in at shifts 24 to
    // 56.
    for (; ntail_ < 8 && n > 0; ++ntail_, ++p, --n) {
      tail_ |= std::uint64_t{static_cast<unsigned char>(*p)} << (8 * ntail_);
    }
    if (ntail_ < 8) return;
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  for (; n >= 8; p += 8, n -= 8) compress(load_le64(p));
  for (; n > 0; ++ntail_, ++p, --n) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(*p)} << (8 * ntail_);
  }
}

void SipHasher13::write_u8(std::uint8_t byte) noexcept {
  const char c = static_cast<char>(byte);
  write(std::string_view(&c, 1));
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are pending, so the length modulo 256 has the top byte to itself.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

QueryId QueryId::from_query_text(std::string_view normalized) noexcept {
  SipHasher13 hasher(0, 0);
  hasher.write(normalized);
  hasher.write_u8(0xFF);
  return QueryId(static_cast<std::int64_t>(hasher.finish()));
}

}  // namespace msg_relay::query_hash
