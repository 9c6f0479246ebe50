// Random and truncated input for every parser. Each input sits in a heap
// block of exactly its size, so under AddressSanitizer any read past a body
// fails the test; beyond not crashing, what parses must write back to bytes
// that parse the same way.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "c_strings/as_c_string.hpp"
#include "connection/addr/socket_addr.hpp"
#include "postgre_sql_errors/error.hpp"
#include "postgre_sql_errors_generated/error_code.hpp"
#include "protocol/auth.hpp"
#include "protocol/cancellation.hpp"
#include "protocol/common.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load_packet.hpp"
#include "protocol/notice.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/password.hpp"
#include "protocol/sasl.hpp"
#include "protocol/startup.hpp"
#include "memory_stream.hpp"
#include "test_support.hpp"

namespace {
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Inputs: random bytes drawn mostly from the bytes that mean something to
// these parsers, every prefix of each valid fixture, and fixtures with one
// byte changed.
class Inputs {
 public:
  explicit Inputs(std::vector<std::string> fixtures) : fixtures_(std::move(fixtures)) {}

  // Calls f first with the inputs derived from the fixtures, then with random_count random ones. A
  // fixture of 5 bytes gives 6 prefixes, from empty to complete, and 5 * 6 = 30 variants with one
  // byte replaced.
  template <typename F>
  void each(F&& f, int random_count = 20000) {
    for (const auto& fx : fixtures_) {
      for (std::size_t n = 0; n <= fx.size(); ++n) f(Bytes(fx.begin(), fx.begin() + n));
      for (std::size_t i = 0; i < fx.size(); ++i) {
        // These values lie at the edges of the signed and unsigned byte ranges. In the first byte
        // of a length, 0x80 and above make it negative; 0xfe in the last byte of a -1 makes it -2.
        for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
          Bytes m(fx.begin(), fx.end());
          m[i] = b;
          f(m);
        }
      }
    }
    std::uniform_int_distribution<int> len(0, 48);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> any(0, 255);
    static constexpr char kMeaningful[] = "SVCMDHPpqWstcdnFLRO\xff\x7f\x01\x02\x04\x05\x0a\x0b\x0c";
    for (int i = 0; i < random_count; ++i) {
      Bytes b(static_cast<std::size_t>(len(rng_)));
      for (auto& x : b) {
        const int p = pick(rng_);
        // About 30% zeros, 30% bytes from the list and 40% uniform. Zeros are frequent because
        // they end strings and fill the high bytes of small lengths.
        if (p < 30) {
          x = 0;
        } else if (p < 60) {
          // The - 1 leaves out the literal's own terminating zero.
          x = static_cast<std::uint8_t>(kMeaningful[static_cast<std::size_t>(any(rng_)) % (sizeof kMeaningful - 1)]);
        } else {
          x = static_cast<std::uint8_t>(any(rng_));
        }
      }
      // Often start from a fixture and splice random bytes in.
      if (!fixtures_.empty() && pick(rng_) < 40) {
        const auto& fx = fixtures_[static_cast<std::size_t>(any(rng_)) % fixtures_.size()];
        // The + 1 lets the cut fall after the last byte too, so random bytes may follow a complete
        // fixture. any yields at most 255, so a longer fixture would not be cut beyond that
        // position.
        Bytes spliced(fx.begin(), fx.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(any(rng_)) %
                                                                           (fx.size() + 1)));
        spliced.insert(spliced.end(), b.begin(), b.end());
        b = std::move(spliced);
      }
      f(b);
    }
  }

 private:
  std::vector<std::string> fixtures_;
  // The fixed seed makes a run repeatable: a failing input turns up again at the same place as
  // long as the sequence of draws stays the same.
  std::mt19937_64 rng_{0x5eed};
};

// Parsers log on some bad input; keep the test output quiet.
class Fuzz : public testing::Test {
 protected:
  // The sink is set outside the test object, so TearDown has to clear it, or the silent one would
  // stay in place for later tests.
  void SetUp() override {
    base::log::set_sink([](base::log::Level, std::string_view, std::string_view) {});
  }
  void TearDown() override { base::log::set_sink(nullptr); }
};

// The span refers to b's storage and is valid only while b lives unchanged.
std::span<const std::uint8_t> view(const Bytes& b) { return b; }

TEST_F(Fuzz, ErrorResponse) {
  Inputs in({"SFATAL\0C28P01\0MInvalid password\0Dd\0Xx\0\0"s, "SERROR\0C22012\0\0"s, "VPANIC\0CXX000\0Wctx\0\0"s});
  // Counting the accepted inputs keeps the test from passing when the parser rejects everything.
  int parsed = 0;
  in.each([&](const Bytes& b) {
    auto e = postgre_sql_errors::PostgreErrorBorrowed::parse(view(b));
    if (!e) return;
    ++parsed;
    const std::string shown = postgre_sql_errors::display::display(*e);
    // The buffer has exactly encoded_len bytes: too small an estimate fails the write, too large a
    // one fails the size check.
    Bytes out(*e->encoded_len());
    auto n = e->write_to(std::span<std::uint8_t>(out));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, out.size());
    // The parser wants the bare body, so the type byte and the 4 length bytes are skipped.
    const Bytes body(out.begin() + 5, out.end());
    auto again = postgre_sql_errors::PostgreErrorBorrowed::parse(view(body));
    ASSERT_TRUE(again);
    // Only a missing message renders differently once "No message" is written.
    if (e->message) {
      EXPECT_EQ(postgre_sql_errors::display::display(*again), shown);
    }
    EXPECT_EQ(postgre_sql_errors::display::display(e->into_owned()), shown);
  });
  EXPECT_GT(parsed, 0);
}

// Only checks that rendering ends without a bad read; the text itself is not compared.
TEST_F(Fuzz, NoticeFormatter) {
  Inputs in({"SWARNING\0C01000\0Mm\0\0"s, "VLOG\0Mx\0Hh\0\0"s});
  in.each([&](const Bytes& b) { (void)protocol::notice::NoticeResponseFormatter(view(b)).to_string(); });
}

TEST_F(Fuzz, StartupParameters) {
  Inputs in({"user\0u\0database\0d\0\0"s, "\0"s});
  in.each([&](const Bytes& b) {
    protocol::startup::Parameters it(view(b));
    std::size_t consumed = 0;
    // A pair takes at least 3 bytes: a one-character name, its terminator and the value's. The
    // longest input is the 19-byte fixture plus 48 random bytes, 67 in all, so a working iterator
    // stops after at most 22 pairs and never reaches the guard.
    for (int guard = 0; guard < 1000; ++guard) {
      auto p = it.next();
      if (!p || !*p) return;
      consumed += (*p)->first.size_with_nul() + (*p)->second.size_with_nul();
      ASSERT_LE(consumed, b.size());
    }
    FAIL() << "iterator did not end";
  });
}

TEST_F(Fuzz, SmallMessages) {
  Inputs in({"client_encoding\0UTF8\0"s, "\1\2\3\4\5\6\7\x08"s, "md5abc\0"s});
  in.each([&](const Bytes& b) {
    (void)protocol::parameter_status::ParameterStatus::parse(view(b));
    (void)protocol::cancellation::BackendKeyData::parse(view(b));
    // parse takes a single byte, which an empty input can't supply.
    if (!b.empty()) (void)protocol::common::ReadyForQuery::parse(b[0]);
    (void)protocol::password::PasswordMessage(protocol::MaybeOwnedBytes(view(b))).md5_password();
    (void)postgre_sql_errors_generated::ErrorCode::from_bytes(view(b));
  });
}

TEST_F(Fuzz, DataRow) {
  Inputs in({"\0\3\xff\xff\xff\xff\0\0\0\2ok\0\0\0\0"s, "\0\1\0\0\0\1x"s});
  in.each([&](const Bytes& b) {
    auto it = protocol::data_row::DataRow::parse(view(b));
    if (!it) return;
    // Starts at 2 for the column count. Each column adds 4 for its length plus its bytes, and a
    // NULL adds just the 4. The first fixture gives 2 + 4 + 6 + 4 = 16, its full size.
    std::size_t consumed = 2;
    while (auto col = it->next()) {
      if (!*col) break;
      consumed += 4 + (**col ? (**col)->size() : 0);
      ASSERT_LE(consumed, b.size());
    }
  });
}

TEST_F(Fuzz, Authentication) {
  Inputs in({"\0\0\0\x0aSCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s, "\0\0\0\x05\1\2\3\4"s, "\0\0\0\x0b" "data"s,
             "\0\0\0\0"s});
  in.each([&](const Bytes& b) {
    auto a = protocol::auth::Authentication::parse(view(b));
    if (!a) return;
    // Sized from payload_length, so a wrong result there shows up as a failed write or as a size
    // mismatch.
    Bytes out(a->payload_length() + 9);
    base::Cursor c(out);
    auto n = a->write_to(c);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, out.size());
    const Bytes body(out.begin() + 5, out.end());
    auto again = protocol::auth::Authentication::parse(view(body));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value.index(), a->value.index());
    EXPECT_EQ(again->payload_length(), a->payload_length());
  });
}

TEST_F(Fuzz, SaslInitialResponse) {
  Inputs in({"SCRAM-SHA-256\0\0\0\0\x0bn,,n=,r=abc"s, "SCRAM-SHA-256\0\xff\xff\xff\xff"s});
  in.each([&](const Bytes& b) {
    auto r = protocol::sasl::SASLInitialResponse::parse(view(b));
    if (!r) return;
    // The frame adds 5 bytes to what was parsed, so this is always enough. It can be too much,
    // since parse ignores trailing bytes, and so the body below is cut at *n rather than at the
    // end.
    Bytes out(b.size() + 5);
    base::Cursor c(out);
    auto n = r->write_to(c);
    ASSERT_TRUE(n);
    const Bytes body(out.begin() + 5, out.begin() + static_cast<std::ptrdiff_t>(*n));
    auto again = protocol::sasl::SASLInitialResponse::parse(view(body));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mechanism, r->mechanism);
    EXPECT_EQ(again->data, r->data);
  });
}

TEST_F(Fuzz, SocketAddrDecode) {
  Inputs in({"\0\0\0\0\0\0\0\0\x7f\0\0\x01\x38\x15"s, "\x01\0\0\0\0"s,
             "\x01\0\0\0\x01\x0b\0\0\0\0\0\0\0/tmp/s.sock"s, "\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x38\x15"s});
  in.each([&](const Bytes& b) {
    base::bincode::Decoder d(view(b));
    auto a = connection::addr::decode(d);
    if (!a) return;
    Bytes out;
    base::bincode::Encoder e(out);
    ASSERT_TRUE(connection::addr::encode(*a, e));
    base::bincode::Decoder again(view(out));
    EXPECT_EQ(connection::addr::decode(again), *a);
    // Bytes come back unchanged, except that a present but empty path is
    // written as the unnamed address it reads as.
    const Bytes consumed(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(d.position()));
    if (out != consumed) {
      // Read were a 4-byte variant, a tag of 1 and an 8-byte zero length, 13 bytes. Written are
      // the variant and a tag of 0, 5 bytes.
      EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0}));
      EXPECT_EQ(consumed, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
  });
}

TEST_F(Fuzz, CStringRule) {
  Inputs in({"plain"s, "caf\xc3\xa9\0x\0"s, "\xf0\x9f\x98\x80"s});
  in.each([&](const Bytes& b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    const std::size_t len = c_strings::cstr_len(text);
    // len includes the terminator, so it is at least 1 even for empty text and len - 1 doesn't
    // wrap. Exactly len bytes must be enough, and one byte fewer must fail.
    for (std::size_t room : {len, len - 1}) {
      Bytes area(room);
      base::Cursor c(area);
      const bool ok = c_strings::write_as_c_string(text, c).has_value();
      ASSERT_EQ(ok, room == len);
      if (ok) {
        ASSERT_TRUE(c_strings::CStr::from_bytes_with_nul(std::span<const std::uint8_t>(area)));
      }
    }
  });
}

// Random byte streams through the frame loader, read in small pieces; it
// must end each frame with a result and never touch more of the buffer than
// the frame's body.
TEST_F(Fuzz, FrameLoader) {
  using protocol::packet_kind::backend::BackendPacket;
  Inputs in({"Z\0\0\0\x05I"s, "D\0\0\0\x0a\0\1\0\0\0\0"s, "x\0\0\0\x04"s});
  boost::asio::io_context io;
  in.each(
      [&](const Bytes& b) {
        protocol_test::MemoryStream stream(io.get_executor(), view(b), 3);
        // The loader gets a span of this buffer and so can't enlarge it.
        Bytes buffer(16);
        bool done = false;
        // co_spawn is given the lambda itself, not the result of calling it, so the closure lives
        // as long as the coroutine. The captures are references to locals, so the coroutine has to
        // end before this call of the outer lambda returns.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              for (int frames = 0; frames < 64; ++frames) {
                auto r = co_await protocol::async_load::load_packet<BackendPacket>(stream, std::span(buffer));
                if (r) {
                  EXPECT_LE(r->body_length, buffer.size());
                  continue;
                }
                // An unknown packet kind does not end the run: the loop goes on to ask for the
                // next frame. Other errors stop it.
                if (r.error().kind != protocol::async_load::LoadErrorKind::UnknownPacketKind) break;
              }
              done = true;
            },
            boost::asio::detached);
        io.run();
        // run leaves the context stopped once it is out of work; without restart, the next input's
        // coroutine would not run.
        io.restart();
        // Still false if the coroutine was left suspended with nothing more to run, which is how a
        // hanging load would show.
        ASSERT_TRUE(done);
        EXPECT_LE(stream.position(), b.size());
      },
      5000);
}

}  // namespace
