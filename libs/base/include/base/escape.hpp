#pragma once
// Texts that show outside data (user and database names, parameter values,
// bytes a peer sent) in log lines and error texts. Every form here is
// unambiguous and keeps control bytes out of the log.
//
// Two families:
//  - the C-string form, for names held as raw bytes: "\"alice\"", each byte
//    outside printable ASCII as \xNN;
//  - the text debug forms, for UTF-8 texts: invalid sequences become U+FFFD,
//    quotes, backslashes and control characters get a backslash escape, and
//    everything else printable stays as it is.
#include <optional>
#include <string>
#include <string_view>

namespace base::escape {

// The quoted form of a C string: the bytes between double quotes; tab, line
// feed, carriage return, backslash, single and double quote as backslash
// escapes (\t \n \r \\ \' \"); printable ASCII as itself; every other byte as
// \x and two lower-case hexadecimal digits. `"al\x00ice"` for "al", NUL, "ice".
std::string c_quoted(std::string_view bytes);
void append_c_quoted(std::string& out, std::string_view bytes);
// An optional name: Some("...") in the quoted form above, or None.
std::string c_quoted_option(std::optional<std::string_view> bytes);

// The debug form of a text: between double quotes, after lossy UTF-8 decoding;
// \" \\ \n \r \t \0 for those characters, \u{hex} (lower case, no leading
// zeros) for every other control character (U+0000..U+001F, U+007F..U+009F).
// A single quote stays as it is.
std::string str_debug(std::string_view text);
void append_str_debug(std::string& out, std::string_view text);

// The debug form of one character: between single quotes, escaped like
// str_debug except that the single quote is escaped and the double quote is
// not. A code point that is not a Unicode scalar value (a surrogate, or past
// U+10FFFF) is shown as U+FFFD.
std::string char_debug(char32_t c);

// The byte-string literal form of raw bytes: b"...", with printable ASCII as
// itself except backslash and double quote (escaped with a backslash); \n,
// \r, \t and \0 for those bytes; every other byte as \x and two lower-case
// hexadecimal digits. `b"\x04\0\0\0ok"`.
std::string bytes_debug(std::string_view bytes);
void append_bytes_debug(std::string& out, std::string_view bytes);

// Appends the UTF-8 encoding of `c`; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal subpart of an ill-formed sequence (the rule Unicode
// recommends: a lead byte and the continuation bytes that could still have
// completed it count as one; any other stray byte counts alone).
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);

}  // namespace base::escape
