// A client's start-up parameters read as PostgreSQL reads them at login, and
// the batch that applies them with every name and value as a bound parameter.
#include "relay/startup_parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "c_strings/as_c_string.hpp"

namespace relay::startup_parameters {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Feeds start-up parameters through settings_of, as_bound and apply_batch, the steps from what a
// client sent to the bytes a server reads. sent and settings convert between plain string pairs
// and the types of those functions, so each case can be written as literals. Batches are checked
// by decoding them again: read_batch walks the messages, verifies their fixed parts and hands back
// the message kinds and bound pairs for the tests to compare.
std::vector<Sent> sent(const Pairs& pairs) {
  std::vector<Sent> out;
  for (const auto& [n, v] : pairs) out.push_back(Sent{c_strings::into_c_string(n), c_strings::into_c_string(v)});
  return out;
}

// Keeps order and duplicates, so comparing the pairs also checks the sequence in which settings
// would be applied.
Pairs settings(const std::vector<Setting>& s) {
  Pairs out;
  for (const auto& x : s) out.emplace_back(x.name, x.value);
  return out;
}

// The order of the results matters as well as their content. In the first case application_name is
// sent before options, yet the settings from options come first. Its text also splits at a tab as
// well as at spaces, and the blanks at either end yield no empty argument.
TEST(StartupParameters, OptionsAreSplitAndReadAsPostgresReadsThem) {
  struct Case {
    std::string name;
    Pairs sent;
    Pairs expected;
  };
  const std::vector<Case> cases{
      {"both switch forms, options first",
       {{"application_name", "app"}, {"options", " -c statement_timeout=3s\t--search_path=foo  "}},
       {{"statement_timeout", "3s"}, {"search_path", "foo"}, {"application_name", "app"}}},
      {"-c joined to its argument", {{"options", "-cwork_mem=64kB"}}, {{"work_mem", "64kB"}}},
      {"dashes in a name read as underscores, not in the value",
       {{"options", "--statement-timeout=1-2 -c lock-timeout=a-b"}},
       {{"statement_timeout", "1-2"}, {"lock_timeout", "a-b"}}},
      {"backslash keeps a blank and itself",
       {{"options", R"(-c search_path=a\ b,\\c -c x.y=1\)"}},
       {{"search_path", R"(a b,\c)"}, {"x.y", "1"}}},
      {"the value may hold '=', quotes and semicolons",
       {{"options", R"(-c application_name=a=b';drop\ table\ t;--)"}},
       {{"application_name", "a=b';drop table t;--"}}},
      {"the last options wins", {{"options", "-c a.b=1"}, {"options", "-c a.c=2"}}, {{"a.c", "2"}}},
      {"nothing but blanks", {{"options", "   "}, {"TimeZone", "UTC"}}, {{"TimeZone", "UTC"}}},
      {"a lone -- ends the switches", {{"options", "-c a.b=1 --"}}, {{"a.b", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = sent(c.sent);
    auto got = settings_of(s);
    // Stops this test before got is dereferenced below, and prints the refusal's message.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(settings(*got), c.expected);
  }
}

TEST(StartupParameters, MalformedOptionsAreRefusedWithPostgresWords) {
  // A switch without '=' is quoted back with its name, whereas an argument that can't be read as a
  // switch is quoted alone. In the last case `--` has ended the switches, so the second -c is a
  // stray argument, and the valid a.b=1 before it does not save the string.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"-c statement_timeout", "-c statement_timeout requires a value"},
      {"--search_path", "--search_path requires a value"},
      {"-c", "invalid command-line argument for server process: -c"},
      {"-e", "invalid command-line argument for server process: -e"},
      {"statement_timeout=1", "invalid command-line argument for server process: statement_timeout=1"},
      {"-c a.b=1 -- -c x=y", "invalid command-line argument for server process: -c"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    const auto s = sent({{"options", options}});
    auto got = settings_of(s);
    ASSERT_FALSE(got.has_value());
    // 42601 is PostgreSQL's syntax_error.
    EXPECT_EQ(got.error().sqlstate, "42601");
    EXPECT_EQ(got.error().message, message);
  }
}

// What the server is given, for each kind of database encoding: PostgreSQL
// stores the start-up bytes as they are (application_name cleaned), which a
// UTF8 database can be given only where they are UTF-8.
TEST(StartupParameters, TheServerIsGivenWhatPostgresStoresAtLogin) {
  // encoding is the database's encoding as the server reports it; it decides whether ill-formed
  // bytes in sent are replaced in bound.
  struct Case {
    std::string name;
    std::string encoding;
    Setting sent;
    Setting bound;
  };
  // In UTF-8, 0xe9 opens a three-byte sequence, so at the end of a string it is ill-formed; in
  // LATIN1 it is a complete letter.
  const std::string latin1_e = "caf\xe9";
  const std::string utf8_e = "caf\xc3\xa9";
  const std::string fffd = "\xef\xbf\xbd";
  // In the ill-formed case, e2 82 and f0 9f 98 are cut-off beginnings of valid sequences and give
  // one U+FFFD each. ed a0 80 (a surrogate), c0 af (overlong) and f4 90 80 80 (above U+10FFFF) go
  // wrong by their second byte, so each byte is replaced: three, two and four. The literal is
  // split before b, c, d and e because a hex escape would otherwise swallow those letters as
  // digits.
  const std::vector<Case> cases{
      {"application_name: every byte outside printable ASCII is '?'", "UTF8",
       {"application_name", std::string("\x01 ~\x7f\x80\xff") + utf8_e}, {"application_name", "? ~???caf??"}},
      {"application_name in any case, in every encoding", "SQL_ASCII",
       {"Application_NAME", latin1_e}, {"Application_NAME", "caf?"}},
      {"application_name of printable ASCII as it is", "LATIN1",
       {"application_name", "a'; select 1; --"}, {"application_name", "a'; select 1; --"}},
      {"a name like application_name is not it", "UTF8", {"x.application_name", latin1_e},
       {"x.application_name", "caf" + fffd}},
      {"UTF-8 in a UTF8 database as it is", "UTF8", {"x.y", utf8_e + "\xd0\x96\xf0\x9f\x98\x80"},
       {"x.y", utf8_e + "\xd0\x96\xf0\x9f\x98\x80"}},
      {"no encoding reported counts as UTF8", "", {"search_path", latin1_e}, {"search_path", "caf" + fffd}},
      {"ill-formed UTF-8: one U+FFFD per maximal subpart, in names too", "UTF8",
       {"x.caf\xe9", "a\xe2\x82" "b\xed\xa0\x80" "c\xc0\xaf" "d\xf4\x90\x80\x80" "e\xf0\x9f\x98"},
       {"x.caf" + fffd, "a" + fffd + "b" + fffd + fffd + fffd + "c" + fffd + fffd + "d" + fffd + fffd + fffd + fffd +
                            "e" + fffd}},
      {"a single-byte database takes every byte", "LATIN1", {"search_path", latin1_e + "\x80\xff"},
       {"search_path", latin1_e + "\x80\xff"}},
      {"SQL_ASCII takes every byte", "SQL_ASCII", {"x.y", latin1_e}, {"x.y", latin1_e}},
      {"another multi-byte encoding checks its bytes itself", "EUC_JP", {"x.y", latin1_e}, {"x.y", latin1_e}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Setting got = as_bound(c.sent, c.encoding);
    EXPECT_EQ(got.name, c.bound.name);
    EXPECT_EQ(got.value, c.bound.value);
  }
}

// A batch as the server reads it: every message whole, the statement text
// fixed, and each name and value only ever inside a Bind's parameters, as
// bytea in binary form. The kinds of its messages and the pairs bound.
struct ReadBatch {
  // One letter per message in order: P Parse, B Bind, E Execute, C Close, S Sync.
  std::string kinds;
  std::vector<std::pair<std::string, std::string>> bound;
};

// Uses EXPECT followed by break where a message is cut short, since gtest's ASSERT macros need a
// function returning void. The caller then gets what was read so far.
ReadBatch read_batch(const std::vector<std::uint8_t>& out) {
  ReadBatch read;
  // Big-endian, as on the wire. The inner cast to uint8_t matters where char is signed: 0xe9 would
  // otherwise widen to 0xffffffe9 and spoil the higher bytes.
  const auto u32_at = [](const std::string& b, std::size_t p) {
    return std::uint32_t(std::uint8_t(b[p])) << 24 | std::uint32_t(std::uint8_t(b[p + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[p + 2])) << 8 | std::uint8_t(b[p + 3]);
  };
  const std::string all(out.begin(), out.end());
  std::size_t at = 0;
  while (at < all.size()) {
    EXPECT_GE(all.size() - at, 5u);
    if (all.size() - at < 5) break;
    const char kind = all[at];
    // The length counts its own four bytes but not the kind byte. A Sync has length 4: its body is
    // empty and the next message would start 5 bytes on.
    const std::uint32_t len = u32_at(all, at + 1);
    EXPECT_LE(at + 1 + len, all.size());
    if (at + 1 + len > all.size()) break;
    const std::string body = all.substr(at + 5, len - 4);
    read.kinds.push_back(kind);
    if (kind == 'P') {
      // The unnamed statement, its text, two parameters of type bytea (17).
      const std::string text =
          "SELECT FROM pg_catalog.set_config(pg_catalog.convert_from($1, pg_catalog.getdatabaseencoding()), "
          "pg_catalog.convert_from($2, pg_catalog.getdatabaseencoding()), false)";
      // The 11 trailing bytes are the text's terminator, a two-byte count of 2 and two four-byte
      // type ids of 17. Their length is given explicitly because the literal holds NULs, at which
      // it would otherwise end.
      EXPECT_EQ(body, std::string(1, '\0') + text + std::string("\0\0\2\0\0\0\x11\0\0\0\x11", 11));
    }
    if (kind == 'B') {
      // Portal, statement, one format code (binary), two parameters.
      EXPECT_EQ(body.substr(0, 8), std::string("\0\0\0\1\0\1\0\2", 8));
      std::size_t p = 8;
      std::string pair[2];
      // Each parameter is a four-byte length and that many raw bytes, without a terminator:
      // search_path takes 4 + 11 = 15 bytes.
      for (auto& v : pair) {
        const std::uint32_t n = u32_at(body, p);
        v = body.substr(p + 4, n);
        p += 4 + n;
      }
      read.bound.emplace_back(pair[0], pair[1]);
      // No result format codes.
      EXPECT_EQ(body.substr(p), std::string("\0\0", 2));
    }
    at += 1 + len;
  }
  return read;
}

TEST(StartupParameters, TheBatchBindsNamesAndValues) {
  // The same stray byte 0xe9 is in both values, to show the two rules side by side: U+FFFD in
  // search_path, '?' in application_name. The quote and semicolons must arrive unescaped, since
  // they are data here.
  const std::vector<Setting> s{{"search_path", "x'; select 1; --\xe9"}, {"application_name", "caf\xe9"}};
  std::vector<std::uint8_t> out;
  apply_batch(s, BackendEncodings{.server_encoding = "UTF8", .client_encoding = "UTF8"}, out);
  const ReadBatch read = read_batch(out);
  // One Parse serves both settings; each adds only a Bind and an Execute, and a single Close and
  // Sync end the batch.
  EXPECT_EQ(read.kinds, "PBEBECS");
  EXPECT_EQ(read.bound, (Pairs{{"search_path", "x'; select 1; --\xef\xbf\xbd"}, {"application_name", "caf?"}}));
}

// A client_encoding is checked at its place and in force only at the end,
// as at a PostgreSQL login: the backend's own comes back at once after each.
TEST(StartupParameters, ClientEncodingIsInForceOnlyAfterTheOtherSettings) {
  const std::vector<Setting> s{
      {"client_encoding", "LATIN1"}, {"TimeZone", "x"}, {"Client_Encoding", "WIN1252"}, {"x.y", "1"}};
  std::vector<std::uint8_t> out;
  apply_batch(s, BackendEncodings{.server_encoding = "UTF8", .client_encoding = "SQL_ASCII"}, out);
  const ReadBatch read = read_batch(out);
  // Seven Bind and Execute pairs: four settings, a return to SQL_ASCII after each of the two
  // client encodings, and one final setting. That last one takes the later request, WIN1252, and
  // its spelling of the name.
  EXPECT_EQ(read.kinds, "PBEBEBEBEBEBEBECS");
  EXPECT_EQ(read.bound, (Pairs{{"client_encoding", "LATIN1"},
                               {"client_encoding", "SQL_ASCII"},
                               {"TimeZone", "x"},
                               {"Client_Encoding", "WIN1252"},
                               {"Client_Encoding", "SQL_ASCII"},
                               {"x.y", "1"},
                               {"Client_Encoding", "WIN1252"}}));

  // The backend's own not known: in the order asked, nothing added.
  out.clear();
  apply_batch(s, BackendEncodings{.server_encoding = "UTF8", .client_encoding = ""}, out);
  // Four settings give exactly four Binds, so WIN1252 is already in force when x.y is set.
  EXPECT_EQ(read_batch(out).bound, (Pairs{{"client_encoding", "LATIN1"},
                                          {"TimeZone", "x"},
                                          {"Client_Encoding", "WIN1252"},
                                          {"x.y", "1"}}));
}

}  // namespace
}  // namespace relay::startup_parameters
