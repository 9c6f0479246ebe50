#pragma once
// Statement texts and their normalised forms (nullopt: cannot be normalised),
// shared by the table test and the fuzz target's seeds.
#include <optional>
#include <span>
#include <string_view>

namespace normalize_cases {

struct Case {
  std::string_view input;
  std::optional<std::string_view> normalized;
};

inline constexpr std::nullopt_t kNone = std::nullopt;

// The reference examples, in order.
inline constexpr Case kExamples[] = {
    Case{"SELECT * FROM t WHERE id = 42;", "select * from t where id = $"},
    Case{"select a, b from t where x in (1, 2.5, 'abc') and y = $1",
         "select a, b from t where x in ($, $, $) and y = $"},
    Case{"select  a.b ,c from t  ;;", "select a.b, c from t"},
    Case{"select x::int, f(a)[1] from s.t", "select x::int, f (a) [$] from s.t"},
    Case{"select true, FALSE, null", "select $, $, null"},
    Case{"select 1 as x, 2 as y", "select 1 as 'x', 2 as 'y'"},
    Case{"select a->>'k'", "select a ->> $"},
    Case{"select a[1:2]", "select a [$ : $]"},
    Case{"select caf\xC3\xA9", "select caf \xC3\xA9"},
    Case{"select /* note */ 1 -- trailing", "select $"},
    Case{"select 1 as one", "select 1 as 'one'"},
    Case{"select f(1)", "select f ($)"},
    Case{"update t set a=-1", "update t set a = - $"},
    Case{"select x$ as y", "select x as 'y'"},
    Case{"select U&'a' uescape '!'", kNone}};

// Trims, white space and comments.
inline constexpr Case kSpacing[] = {
    Case{"select 1;;", "select $"},
    Case{"   \t\n select 1", "select $"},
    Case{";; ; select 1 ;\n;", "select $"},
    Case{"", ""},
    Case{" ;; \n", ""},
    Case{"select 1 --", "select $"},
    Case{"select 1 -- no line feed at the end", "select $"},
    Case{"select 1 --x\nfrom t", "select $ from t"},
    Case{"select 1 -- c\rfrom t", "select $ from t"},
    Case{"select\r\n1\r\nfrom\tt\f", "select $ from t"},
    Case{"select /* a */ /* b **/ x /*/ still comment */ y", "select x y"},
    Case{"select /* outer /* inner */ x */ 1", "select x */ $"},
    Case{"select 1 /* open", kNone},
    Case{"select 1 /* a */ /* b *", kNone},
    Case{"select 1 /*/", kNone},
    Case{"select a\v, b", "select a, b"},
    Case{"select a\vb", "select a \v b"},
    Case{"select (a\v)", "select (a)"},
    Case{"select a\v\v;", "select a"},
    Case{"select a; select b", "select a; select b"},
    Case{"select a ;; select b", "select a;; select b"}};

// Constants, parameters and the lexer's longest-match corners.
inline constexpr Case kConstants[] = {
    Case{"select 1..2", "select $ $"},
    Case{"select a..b", "select a .. b"},
    Case{"select 1.5e3, .5, 3., 1e-3, 2E+4", "select $, $, $, $, $"},
    Case{"select 1e", "select $ e"},
    Case{"select 1e+x", "select $ e + x"},
    Case{"select 0x1F", "select $ x1f"},
    Case{"select 1_000", "select $ _000"},
    Case{"select $1a", "select $ a"},
    Case{"select $12, $3", "select $, $"},
    Case{"select $ from t", "select $ from t"},
    Case{"select $abc from t", "select $ abc from t"},
    Case{"select $1$", "select $ $"},
    Case{"select $$a b$$, $tag$ x $tag$ y", "select $, $ y"},
    Case{"select $a$ $ $b$ $a$", "select $"},
    Case{"select $a$ text $A$", kNone},
    Case{"select $$ open", kNone},
    Case{"select 'it''s', ''", "select $, $"},
    Case{"select b'0101', B'', x'1fA0', X'', n'x', N'', e'x', E'', u&'x', U&''", "select $, $, $, $, $, $, $, $, $, $"},
    Case{"select E'a\\'b', e'\\\\'", "select $, $"},
    Case{"select E'a''b'", "select $"},
    Case{"select E'abc\\'", kNone},
    Case{"select 'abc", kNone},
    Case{"select b'012'", kNone},
    Case{"select b'0''1'", kNone},
    Case{"select x'1G'", kNone},
    Case{"select b'01", kNone},
    Case{"select ab'01'", "select ab $"},
    Case{"select b", "select b"},
    Case{"select true as t, False as f", "select true as 't', False as 'f'"},
    Case{"select TRUE", "select $"},
    Case{"select trueish, \"true\"", "select trueish, \"true\""}};

// Identifiers, quoted identifiers and UESCAPE.
inline constexpr Case kNames[] = {
    Case{"SELECT \"AbC\", \"a\"\"b\", \"\" FROM T", "select \"abc\", \"a\"\"b\", \"\" from t"},
    Case{"select U&\"a\\\"b\" from t", "select u&\"a\\\"b\" from t"},
    Case{"select U&\"a\\\"", kNone},
    Case{"select \"A\\\" from t", "select \"a\\\" from t"},
    Case{"select \"abc", kNone},
    Case{"select a$b$c, _x", "select a$b$c, _x"},
    Case{"select U&\"x\" UESCAPE '!'", kNone},
    Case{"select uEsCaPe", kNone},
    Case{"select xuescape, uescape_x, \"uescape\"", "select xuescape, uescape_x, \"uescape\""},
    Case{"select U&x", "select u & x"}};

// AS: the name after it keeps its case inside single quotes; a placeholder
// right before it becomes the last constant again.
inline constexpr Case kAs[] = {
    Case{"SELECT 1 AS X", "select 1 as 'X'"},
    Case{"select 1 as \"X\"", "select 1 as '\"X\"'"},
    Case{"select 1 as 2", "select 1 as '2'"},
    Case{"select a as as", "select a as 'as'"},
    Case{"select a as b as c", "select a as 'b' as 'c'"},
    Case{"select 'q' as b, x$ as c", "select 'q' as 'b', x'q' as 'c'"},
    Case{"select E'x' AS y", "select E'x' as 'y'"},
    Case{"select $ as x", "select  as 'x'"},
    Case{"select 1, (2) as z", "select $, ($) as 'z'"},
    Case{"select f(a) as x", "select f (a) as 'x'"},
    Case{"select a as ,", "select a as','"},
    Case{"select 5 as x.y", "select 5 as 'x'.y"}};

// Operators: the longest run without -- or /*, the trailing + and - rule,
// and the punctuation texts among them.
inline constexpr Case kOperators[] = {
    Case{"select a <> b, c != d", "select a <> b, c != d"},
    Case{"select a<=b, a>=b, a=>b, a:=b, a::b", "select a <= b, a >= b, a => b, a := b, a::b"},
    Case{"select a @--x", "select a @- - x"},
    Case{"select a*--x", "select a *"},
    Case{"select a=--x", "select a ="},
    Case{"select a+/*x*/b", "select a +/ * x */ b"},
    Case{"select a*/*x*/b", "select a */ * x */ b"},
    Case{"select a++b", "select a + + b"},
    Case{"select a=-+1", "select a = - + $"},
    Case{"select a@-1, a!+-1", "select a @- $, a !+- $"},
    Case{"select a || b ~* c !~~ d |/ e <-> f # g", "select a || b ~* c !~~ d |/ e <-> f # g"},
    Case{"select a<=>b, a==b, a<>=b", "select a <=> b, a == b, a <>= b"},
    Case{"select a % b ^ c & d ? e ` f", "select a % b ^ c & d ? e ` f"},
    Case{"select a:::b", "select a::: b"},
    Case{"select {x} \\", "select { x } \\"}};

// Unicode: full lower-casing per token (quoted identifiers and unrecognised
// characters), Unicode white space in the trims, a DEL after a multibyte
// character.
inline constexpr Case kUnicode[] = {
    // Final sigma: inside a quoted identifier the last Σ of the word is ς.
    Case{"select \"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\"", "select \"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\""},
    Case{"select \"\xCE\xA3\xCE\x9F\xCE\xA3 \xCE\xA3\"", "select \"\xCF\x83\xCE\xBF\xCF\x82 \xCF\x83\""},
    // Outside quotes every character is a token of its own, so no Σ ends a word.
    Case{"select \xCE\x9F\xCE\xA3", "select \xCE\xBF \xCF\x83"},
    // İ becomes i followed by a combining dot above (no language rules).
    Case{"select \"\xC4\xB0stanbul\"", "select \"i\xCC\x87stanbul\""},
    // ß stays, capital ẞ becomes ß.
    Case{"select \"Stra\xC3\x9F" "e\", \"\xE1\xBA\x9E\"", "select \"stra\xC3\x9F" "e\", \"\xC3\x9F\""},
    Case{"select \xC3\x89t\xC3\x89", "select \xC3\xA9 t \xC3\xA9"},
    // NBSP and the ideographic space are trimmed at both ends, but inside
    // they are characters of their own (removed again before punctuation).
    Case{"\xC2\xA0\xE3\x80\x80select 1\xE3\x80\x80;\xC2\xA0", "select $"},
    Case{"select a\xC2\xA0" "b", "select a \xC2\xA0 b"},
    Case{"select a\xE3\x80\x80, b\xE2\x80\xA8", "select a, b"},
    // DEL joins the multibyte character before it, not an ASCII one.
    Case{"select \xC3\xA9\x7F", "select \xC3\xA9\x7F"},
    Case{"select \xC3\x89\x7F" "x", "select \xC3\xA9\x7F x"},
    Case{"select x\x7F", "select x \x7F"},
    Case{"select '\xC3\x89' as \"\xC3\x89\"", "select '\xC3\x89' as '\"\xC3\x89\"'"},
    // Not UTF-8: refused rather than guessed at.
    Case{"select \xC3", kNone},
    Case{"select \"\xFF\"", kNone}};

inline constexpr std::span<const Case> kAll[] = {kExamples, kSpacing, kConstants, kNames, kAs, kOperators, kUnicode};

}  // namespace normalize_cases
