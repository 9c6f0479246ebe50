/*
 * Checks how error chains are printed, how an I/O error is found again below several wrappers, and
 * how Cursor reports a full buffer. Chains are built from the root cause outwards, each new source
 * taking the earlier one as its cause, while the printed forms run from the outermost message
 * inwards.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/cursor.hpp"
#include "base/io_error.hpp"

namespace {

enum class TopKind { Load };

TEST(ErrorChain, LogFormListsCausesDirectFirst) {
  auto root = base::make_source("No such file or directory (os error 2)");
  auto mid = base::make_source("Can't read config file", root);
  base::Error<TopKind> e(TopKind::Load, "Can't load configuration file config.yaml", mid);
  // The error's own message comes first, then one arrow line for each cause, ending with the root.
  // Without a cause the heading is left out too.
  EXPECT_EQ(base::chain_form(e),
            "Can't load configuration file config.yaml\nCaused by:\n"
            "  -> Can't read config file\n"
            "  -> No such file or directory (os error 2)");
  EXPECT_EQ(base::chain_form("alone", nullptr), "alone");
}

TEST(ErrorChain, ReportFormOneCauseAndSeveral) {
  EXPECT_EQ(base::report_form("top", nullptr), "Error: top\n");
  // A single cause is not numbered, and its further lines get the same four-space indent.
  EXPECT_EQ(base::report_form("top", base::make_source("one\nsecond line")),
            "Error: top\n\nCaused by:\n    one\n    second line\n");
  auto chain = base::make_source("Can't read config file", base::make_source("No such file"));
  EXPECT_EQ(base::report_form("Can't load configuration file config.yaml", chain),
            "Error: Can't load configuration file config.yaml\n\nCaused by:\n"
            "    0: Can't read config file\n"
            "    1: No such file\n");
  auto multi = base::make_source("a\nb", base::make_source("c"));
  // With several causes each is numbered from 0. A continuation line is indented by seven spaces,
  // the width of the indent plus "0: ", so that b lines up under a.
  EXPECT_EQ(base::report_form("t", multi), "Error: t\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(IoErrors, OsTextsAndKinds) {
  auto e = base::io_error_from_errno(ECONNREFUSED);
  EXPECT_EQ(e.kind, base::IoKind::ConnectionRefused);
  // The number 111 is ECONNREFUSED on Linux, so this text is tied to that platform.
  EXPECT_EQ(e.message, "Connection refused (os error 111)");
  EXPECT_EQ(base::early_eof().message, "early eof");
}

TEST(IoErrors, KindAndOsCodeSurviveWrapping) {
  auto refused = base::io_error_from_errno(ECONNREFUSED);
  base::Error<TopKind> mid(TopKind::Load, "Connection establish error", refused.as_source());
  base::Error<TopKind> top(TopKind::Load, "Login error", mid.as_source());
  // The I/O error lies two levels down, below two errors of an unrelated kind, and must come back
  // with its kind, code and text.
  auto found = base::io_error_in(top.source);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, base::IoKind::ConnectionRefused);
  EXPECT_EQ(found->os_code, ECONNREFUSED);
  EXPECT_EQ(found->message, "Connection refused (os error 111)");
  // A chain of plain texts holds no I/O error, whatever its texts say.
  EXPECT_FALSE(base::io_error_in(base::make_source("Connection refused (os error 111)")));
}

TEST(Cursor, PartialWriteFailsAndKeepsWhatFit) {
  std::uint8_t area[5] = {};
  base::Cursor c(area);
  ASSERT_TRUE(c.put_u32_be(0x01020304));
  // Four of the five bytes are used, so only the high byte 0xAA fits; it stays in the area
  // although the call fails.
  auto r = c.put_u16_be(0xAABB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::IoKind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write whole buffer");
  EXPECT_EQ(area[4], 0xAA);
  EXPECT_EQ(c.remaining(), 0u);
  // Patching four bytes at offset 2 would need bytes 2 to 5, but the last index is 4. Offset 0
  // works although no room remains, since patching rewrites bytes already there.
  EXPECT_FALSE(c.patch_u32_be(2, 7));
  EXPECT_TRUE(c.patch_u32_be(0, 0x0A0B0C0D));
  EXPECT_EQ(area[0], 0x0A);
}

}  // namespace
