/*
 * Pins down how the SQL lexer splits text into tokens, which kinds it assigns and how it fails.
 * The lex helper drains a lexer into readable strings, so a case compares a whole token sequence
 * at once, with a failure as its last entry. The cases lean towards places where two readings
 * compete, such as an operator against a comment.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql_lexer/lexer.hpp"

namespace {

using sql_lexer::ErrorKind;
using sql_lexer::Lexer;

// "kind text" for every token, or "error <kind> <offset>" last.
std::vector<std::string> lex(std::string_view text) {
  std::vector<std::string> out;
  Lexer lexer(text);
  for (;;) {
    const auto next = lexer.next();
    if (!next) {
      // No token means either the end of the text or a failure, and only failure() tells them
      // apart.
      if (!lexer.failure()) return out;
      out.push_back("error " + lexer.failure()->error().message);
      // A failed lexer stays failed.
      EXPECT_FALSE(lexer.next().has_value());
      return out;
    }
    out.push_back(std::string(sql_lexer::kind_name(next->kind)) + " " + std::string(next->text));
  }
}

using V = std::vector<std::string>;

TEST(Lexer, TokenClasses) {
  EXPECT_EQ(lex("Select _a1$ AS tRuE false"),
            (V{"identifier Select", "identifier _a1$", "keyword AS", "keyword tRuE", "keyword false"}));
  EXPECT_EQ(lex("\"a\"\"b\" U&\"x\\\"y\" u&'z' 'q''r'"),
            (V{"quoted identifier \"a\"\"b\"", "quoted identifier U&\"x\\\"y\"", "unicode string u&'z'",
               "string 'q''r'"}));
  EXPECT_EQ(lex("12 1.5 .5 3. 1e5 1.5E-3 .5e+2"),
            (V{"integer 12", "decimal 1.5", "decimal .5", "decimal 3.", "real 1e5", "real 1.5E-3", "real .5e+2"}));
  // Four dollar signs are a complete literal with an empty tag and an empty body.
  EXPECT_EQ(lex("b'01' X'aF' n'x' E'\\'' $1 $t$a$t$ $$$$"),
            (V{"bit string b'01'", "hex string X'aF'", "national string n'x'", "escape string E'\\''",
               "parameter $1", "dollar-quoted string $t$a$t$", "dollar-quoted string $$$$"}));
  EXPECT_EQ(lex(",;:.()[]+ - * / % ^ < > = :: .. := => <= >= <> !="),
            (V{"punctuation ,", "punctuation ;", "punctuation :", "punctuation .", "punctuation (",
               "punctuation )", "punctuation [", "punctuation ]", "punctuation +", "punctuation -",
               "punctuation *", "punctuation /", "punctuation %", "punctuation ^", "punctuation <",
               "punctuation >", "punctuation =", "punctuation ::", "punctuation ..", "punctuation :=",
               "punctuation =>", "punctuation <=", "punctuation >=", "punctuation <>", "punctuation !="}));
  EXPECT_EQ(lex("~ ! # & | ` ? @ ->> !~~*"),
            (V{"operator ~", "operator !", "operator #", "operator &", "operator |", "operator `", "operator ?",
               "operator @", "operator ->>", "operator !~~*"}));
}

TEST(Lexer, LongestMatchCorners) {
  // The first number takes the dot after it, so the two dots never meet as a `..` token.
  EXPECT_EQ(lex("1..2"), (V{"decimal 1.", "decimal .2"}));
  // An exponent without digits is given back: the number ends before the e, which starts an
  // identifier. The same holds when a sign follows, as in the next case.
  EXPECT_EQ(lex("1e"), (V{"integer 1", "identifier e"}));
  EXPECT_EQ(lex("1e-x"), (V{"integer 1", "identifier e", "punctuation -", "identifier x"}));
  EXPECT_EQ(lex("0x1F"), (V{"integer 0", "identifier x1F"}));
  EXPECT_EQ(lex("$1a"), (V{"parameter $1", "identifier a"}));
  // A dollar sign that begins neither a parameter nor a complete opening tag stands alone, and the
  // text after it is lexed afresh.
  EXPECT_EQ(lex("$ $a $1$"),
            (V{"unrecognised $", "unrecognised $", "identifier a", "parameter $1", "unrecognised $"}));
  EXPECT_EQ(lex("++"), (V{"punctuation +", "punctuation +"}));
  // The operator takes the first dash, which leaves a single one, so no comment starts. In the
  // next case `*` ends before the dashes and the comment swallows x.
  EXPECT_EQ(lex("@--x"), (V{"operator @-", "punctuation -", "identifier x"}));
  EXPECT_EQ(lex("*--x"), (V{"punctuation *"}));
  // The slash belongs to the operator, so no block comment opens here and none is reported as
  // unterminated.
  EXPECT_EQ(lex("+/*x"), (V{"operator +/", "punctuation *", "identifier x"}));
  // The final @ holds the run together as one operator; without it the same characters fall apart
  // into three tokens.
  EXPECT_EQ(lex("=-+@"), (V{"operator =-+@"}));
  EXPECT_EQ(lex("=-+"), (V{"punctuation =", "punctuation -", "punctuation +"}));
  // An empty hex string is valid. The failure offset is that of the prefix e at byte 6, not of the
  // quote after it.
  EXPECT_EQ(lex("x'' b e'"), (V{"hex string x''", "identifier b", "error unterminated string at byte 6"}));
}

TEST(Lexer, SkipsWhiteSpaceAndComments) {
  // A carriage return ends a line comment just as a newline does, so x survives. Dashes inside a
  // block comment mean nothing.
  EXPECT_EQ(lex(" \t\r\n\f-- a\rx--\ny/* -- */z/**/"), (V{"identifier x", "identifier y", "identifier z"}));
  EXPECT_EQ(lex("--"), V{});
  // A vertical tab is not white space to the lexer, although C's isspace accepts it.
  EXPECT_EQ(lex("a\vb"), (V{"identifier a", "unrecognised \v", "identifier b"}));
}

TEST(Lexer, UnrecognisedBytesTakeTheTrailingOnes) {
  // A multibyte character and a DEL after it are one token; a DEL after an
  // ASCII token is a token of its own.
  EXPECT_EQ(lex("\xC3\xA9\x7F\xE3\x80\x80x\x7F\x80"),
            (V{"unrecognised \xC3\xA9\x7F", "unrecognised \xE3\x80\x80", "identifier x", "unrecognised \x7F\x80"}));
  EXPECT_EQ(lex("{\\}"), (V{"unrecognised {", "unrecognised \\", "unrecognised }"}));
  // The explicit lengths keep the NUL: 14 is the 13 characters of "unrecognised " plus the NUL
  // itself.
  EXPECT_EQ(lex(std::string_view("a\0b", 3)), (V{"identifier a", std::string("unrecognised \0", 14), "identifier b"}));
}

TEST(Lexer, Failures) {
  EXPECT_EQ(lex("a /* b").back(), "error unterminated block comment at byte 2");
  EXPECT_EQ(lex("a /* /* */ */").back(), "operator */");
  EXPECT_EQ(lex("'abc").back(), "error unterminated string at byte 0");
  // The backslash takes the quote with it, so nothing closes the string.
  EXPECT_EQ(lex("E'abc\\'").back(), "error unterminated string at byte 0");
  EXPECT_EQ(lex("\"abc").back(), "error unterminated quoted identifier at byte 0");
  EXPECT_EQ(lex("U&\"a\\\"").back(), "error unterminated quoted identifier at byte 0");
  // Tags are compared case-sensitively, so $A$ does not close $a$.
  EXPECT_EQ(lex("$a$ x $A$").back(), "error unterminated dollar-quoted string at byte 0");
  EXPECT_EQ(lex("b'102'").back(), "error invalid bit string at byte 0");
  EXPECT_EQ(lex("x'0g'").back(), "error invalid hexadecimal string at byte 0");
  // The keyword matches in any letter case, and the offset points at it rather than at the string
  // before it.
  EXPECT_EQ(lex("U&'x' UEscape").back(), "error UESCAPE is not supported at byte 6");
  EXPECT_EQ(lex("E'\\").back(), "error unterminated string at byte 0");
}

TEST(Lexer, ConstantsAreTheLiteralsParametersAndBooleans) {
  // Looks at the first token only; a text that yields none counts as not constant.
  const auto constant = [](std::string_view text) {
    Lexer lexer(text);
    const auto token = lexer.next();
    return token && token->is_constant();
  };
  for (std::string_view c : {"1", "1.", "1e1", "'x'", "b'1'", "x'f'", "n'x'", "e'x'", "u&'x'", "$$x$$", "$1", "TRUE",
                             "false"}) {
    EXPECT_TRUE(constant(c)) << c;
  }
  // null is no constant here, unlike true and false, so normalisation keeps it in the text instead
  // of replacing it with `$`.
  for (std::string_view c : {"null", "as", "x", "\"x\"", "+", "->", "\xC3\xA9"}) EXPECT_FALSE(constant(c)) << c;
}

}  // namespace
