/*
 * Pins down the binary form of a backend status and its debug text. The binary tests get their
 * bytes from one helper, then compare them with a literal layout, read them back, or damage them
 * and expect decoding to fail.
 */
#include "stats/backend_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using stats::BackendStatus;

SocketAddr local(std::uint16_t port) { return SocketAddr(IpSocketAddr::v4({127, 0, 0, 1}, port)); }

std::vector<std::uint8_t> encoded(const BackendStatus& s) {
  std::vector<std::uint8_t> out;
  base::bincode::Encoder enc(out);
  // ASSERT_TRUE needs a function returning void, so a failed encode is reported here and the test
  // goes on with the bytes written so far.
  EXPECT_TRUE(s.encode(enc));
  return out;
}

TEST(BackendStatusBinary, ErrorCarriesItsText) {
  const auto bytes = encoded(BackendStatus::error(local(5432), "abc"));
  // Numbers are little-endian: port 5432 is 0x1538 and is written 0x38, 0x15. The variant indices
  // take four bytes and the text length eight, 29 bytes in all.
  const std::vector<std::uint8_t> expected = {
      1, 0, 0, 0,                 // variant Error
      0, 0, 0, 0,                 // TCP
      0, 0, 0, 0, 127, 0, 0, 1,   // IPv4 and its octets
      0x38, 0x15,                 // port 5432
      3, 0, 0, 0, 0, 0, 0, 0,     // text length
      'a', 'b', 'c'};
  EXPECT_EQ(bytes, expected);
}

TEST(BackendStatusBinary, EveryVariantReadsBack) {
  const auto unix_addr = SocketAddr(connection::addr::uds::UnixSocketAddr::from_path("/run/pg/.s.PGSQL.5432").value());
  const BackendStatus cases[] = {
      BackendStatus::establishing(local(5432)),
      BackendStatus::error(local(1), "connection refused"),
      BackendStatus::error(unix_addr, ""),
      BackendStatus::waiting(SocketAddr(IpSocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6432))),
      BackendStatus::active(unix_addr),
  };
  for (const auto& status : cases) {
    const auto bytes = encoded(status);
    // Only Error carries more than the index and the address.
    if (status.kind() != BackendStatus::Kind::Error) {
      std::vector<std::uint8_t> addr_only;
      base::bincode::Encoder enc(addr_only);
      ASSERT_TRUE(connection::addr::encode(status.address(), enc));
      EXPECT_EQ(bytes.size(), 4 + addr_only.size()) << status.debug();
      // The enum's values double as the indices on the wire, so reordering the enum would change
      // the format.
      EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(status.kind()));
    }
    base::bincode::Decoder dec(bytes);
    auto back = BackendStatus::decode(dec);
    ASSERT_TRUE(back) << status.debug() << ": " << back.error().message;
    EXPECT_EQ(*back, status);
    // Bytes left unread would be taken for the start of whatever follows the status in a longer
    // message.
    EXPECT_TRUE(dec.at_end());
  }
}

TEST(BackendStatusBinary, BadInputIsRefused) {
  std::vector<std::uint8_t> bytes = encoded(BackendStatus::active(local(5432)));
  // The indices run from 0 to 3, so 4 is the first one out of range.
  bytes[0] = 4;
  base::bincode::Decoder dec(bytes);
  auto r = BackendStatus::decode(dec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `4`, expected variant index 0 <= i < 4");

  // Cut anywhere, an Error status never decodes.
  const auto full = encoded(BackendStatus::error(local(5432), "abc"));
  // Tries the lengths 0 to 28 and stops short of the full 29 bytes, which do decode.
  for (std::size_t n = 0; n < full.size(); ++n) {
    base::bincode::Decoder cut(std::span<const std::uint8_t>(full.data(), n));
    EXPECT_FALSE(BackendStatus::decode(cut)) << n;
  }
  // A text length beyond the input allocates nothing and fails.
  auto lying = full;
  // The text length fills bytes 18 to 25, after 4 for the variant, 12 for the address kinds and
  // octets and 2 for the port. Setting its lowest and highest byte turns 3 into
  // 0x7F000000000000FF, still positive as a signed number.
  lying[18] = 0xFF;
  lying[25] = 0x7F;
  base::bincode::Decoder dec2(lying);
  EXPECT_FALSE(BackendStatus::decode(dec2));
}

TEST(BackendStatusBinary, InvalidUtf8TextIsWrittenReadable) {
  // The literal is split because a hex escape would otherwise take the b as another digit. The
  // byte 0xFF never occurs in UTF-8, and it reads back as the three bytes of U+FFFD.
  const auto bytes = encoded(BackendStatus::error(local(5432), std::string("a\xFF" "b")));
  base::bincode::Decoder dec(bytes);
  auto back = BackendStatus::decode(dec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error_text(), "a\xEF\xBF\xBD" "b");
}

TEST(BackendStatusDebug, VariantNameAndFields) {
  EXPECT_EQ(BackendStatus::active(local(5432)).debug(), "Active(127.0.0.1:5432)");
  EXPECT_EQ(BackendStatus::establishing(local(1)).debug(), "Establishing(127.0.0.1:1)");
  // Quotes and line breaks in the text come out escaped, so the result stays on one line.
  EXPECT_EQ(BackendStatus::error(local(5432), "no \"route\"\n").debug(),
            "Error(127.0.0.1:5432, \"no \\\"route\\\"\\n\")");
}

}  // namespace
