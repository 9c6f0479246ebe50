/*
 * Checks how id bytes map to message kinds, separately for the backend and frontend sets, and the
 * exact texts that kinds and loader errors print. `try_from` turns a byte into a kind or into an
 * `UnknownKind` that keeps the byte, and `id()` leads back from a kind to its byte. A byte means
 * something only within one set, since both use letters such as 'C' and 'D'. Loader errors are
 * made by calling their factory functions directly, so no stream is needed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/async_load.hpp"
#include "protocol/packet_kind.hpp"

namespace {
using protocol::packet_kind::UnknownKind;
using protocol::packet_kind::backend::BackendPacket;
using protocol::packet_kind::frontend::FrontendPacket;

TEST(PacketKind, EveryKindRoundTripsThroughItsId) {
  // A letter's position must equal the enum value of its kind, so a kind added or moved in the
  // enum needs the same change here.
  const std::string backend_ids = "RK23CdcGHWDIEVvnNAtS1sZT";
  for (std::size_t i = 0; i < BackendPacket::kCount; ++i) {
    auto k = BackendPacket::try_from(static_cast<std::uint8_t>(backend_ids[i]));
    ASSERT_TRUE(k) << backend_ids[i];
    EXPECT_EQ(static_cast<std::size_t>(static_cast<BackendPacket::Value>(*k)), i);
    EXPECT_EQ(k->id(), static_cast<std::uint8_t>(backend_ids[i]));
    // Descriptions begin with a space, which is why the "unexpected kind" text further down has
    // two spaces in a row.
    EXPECT_EQ(k->description().front(), ' ');
  }
  const std::string frontend_ids = "BCdcfDEHFpPQSX";
  for (std::size_t i = 0; i < FrontendPacket::kCount; ++i) {
    auto k = FrontendPacket::try_from(static_cast<std::uint8_t>(frontend_ids[i]));
    ASSERT_TRUE(k) << frontend_ids[i];
    EXPECT_EQ(static_cast<std::size_t>(static_cast<FrontendPacket::Value>(*k)), i);
    EXPECT_EQ(k->id(), static_cast<std::uint8_t>(frontend_ids[i]));
  }
  // Every other byte is unknown to its set.
  int known_backend = 0, known_frontend = 0;
  // The counter is an `int` because a `uint8_t` would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    known_backend += BackendPacket::try_from(static_cast<std::uint8_t>(b)).has_value();
    known_frontend += FrontendPacket::try_from(static_cast<std::uint8_t>(b)).has_value();
  }
  // 24 and 14 are the lengths of the id strings above. As each of those letters was accepted,
  // equal totals mean that no other byte is.
  EXPECT_EQ(known_backend, 24);
  EXPECT_EQ(known_frontend, 14);
}

TEST(PacketKind, SameIdDiffersBySet) {
  EXPECT_EQ(*BackendPacket::try_from('C'), BackendPacket::CommandComplete);
  EXPECT_EQ(*FrontendPacket::try_from('C'), FrontendPacket::Close);
  EXPECT_EQ(*BackendPacket::try_from('D'), BackendPacket::DataRow);
  EXPECT_EQ(*FrontendPacket::try_from('D'), FrontendPacket::Describe);
  EXPECT_EQ(*BackendPacket::try_from('S'), BackendPacket::ParameterStatus);
  EXPECT_EQ(*FrontendPacket::try_from('S'), FrontendPacket::Sync);
  EXPECT_EQ(*BackendPacket::try_from('E'), BackendPacket::ErrorResponse);
  EXPECT_EQ(*FrontendPacket::try_from('E'), FrontendPacket::Execute);
}

TEST(PacketKind, DisplayTexts) {
  EXPECT_EQ(fmt::format("{}", BackendPacket(BackendPacket::CloseComplete)), " Close-complete indicator");
  EXPECT_EQ(fmt::format("{}", BackendPacket(BackendPacket::ReadyForQuery)),
            " ReadyForQuery is sent whenever the backend is ready for a new query cycle.");
  EXPECT_EQ(fmt::format("Received a packet of an unexpected kind {}", FrontendPacket(FrontendPacket::Query)),
            "Received a packet of an unexpected kind  Simple query.");
  EXPECT_EQ(fmt::format("{}", FrontendPacket(FrontendPacket::AuthenticationResponse)),
            " GSSAPI or SSPI response, password response, initial SASL response, SASL response. The exact message "
            "type can be deduced from the context.");

  struct Case {
    std::uint8_t byte;
    const char* text;
  };
  // Bytes outside ASCII are shown as the character with that code point, so 0xff prints as the two
  // UTF-8 bytes c3 bf, while the hex form keeps the original byte.
  const Case cases[] = {
      {'x', "Unknown packet kind 'x' (#0x78)"},
      {0, "Unknown packet kind '\\0' (#0x00)"},
      {0xff, "Unknown packet kind '\xc3\xbf' (#0xff)"},
      {'\'', "Unknown packet kind '\\'' (#0x27)"},
      {'\n', "Unknown packet kind '\\n' (#0x0a)"},
  };
  for (const auto& c : cases) {
    auto k = BackendPacket::try_from(c.byte);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", UnknownKind{c.byte}), c.text);
  }
}

TEST(LoadError, Texts) {
  using namespace protocol::async_load;
  EXPECT_EQ(invalid_length(-1).message, "Invalid length received: -1");
  // The arguments are the id, raw length, buffer size and body length: 1029 - 4 = 1025, one byte
  // more than the buffer holds.
  EXPECT_EQ(buffer_too_short('D', 1029, 1024, 1025).message,
            "Provided buffer (1024) is shorter than a packet length (body_length = 1025, packet_id = 68 (D), "
            "raw_length = 1029).");
  EXPECT_EQ(base::chain_form(unknown_packet_kind(UnknownKind{'x'})),
            "Unknown packet kind received\nCaused by:\n  -> Unknown packet kind 'x' (#0x78)");
  EXPECT_EQ(base::chain_form(message_id_error(base::early_eof())),
            "Reading message id error\nCaused by:\n  -> early eof");
  // `message` holds only the outermost text; the cause appears only through `chain_form`.
  EXPECT_EQ(length_error(base::early_eof()).message, "Reading packet length error");
  EXPECT_EQ(body_error(base::early_eof()).message, "Reading packet body error");
}

}  // namespace
