#pragma once
// Text written into protocol messages. Every character (Unicode scalar value)
// becomes one byte: ASCII as itself, anything at or above U+0080 as '.', a NUL
// as '.' unless it is the last character; exactly one zero byte ends the
// result. The peer therefore always sees a well-formed C string, whatever the
// text held. Bytes that are not UTF-8 count as one character per maximal
// ill-formed subsequence, as a lossy decoder would see them.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/cursor.hpp"
#include "c_strings/c_str.hpp"

namespace c_strings {

// Bytes the C-string form of `text` occupies, terminator included.
std::size_t cstr_len(std::string_view text) noexcept;
// Appends the C-string form of `text`; "failed to write whole buffer" when
// the cursor's area fills up (what fitted stays written).
std::expected<void, base::IoError> write_as_c_string(std::string_view text, base::Cursor& out);
CString into_c_string(std::string_view text);

// What writers accept for a name or value: a text, converted by the rule
// above, or an existing C string, written as it is.
class AsCString {
 public:
  AsCString(std::string_view text) noexcept : bytes_(text), is_c_str_(false) {}
  AsCString(const char* text) noexcept : bytes_(text), is_c_str_(false) {}
  AsCString(const std::string& text) noexcept : bytes_(text), is_c_str_(false) {}
  AsCString(CStr s) noexcept : bytes_(s.c_str(), s.size_with_nul()), is_c_str_(true) {}
  AsCString(const CString& s) noexcept : AsCString(s.as_c_str()) {}
  AsCString(const MaybeOwnedCStr& s) noexcept : AsCString(s.get()) {}

  std::size_t cstr_len() const noexcept { return is_c_str_ ? bytes_.size() : c_strings::cstr_len(bytes_); }
  std::expected<void, base::IoError> write_as_c_string(base::Cursor& out) const {
    return is_c_str_ ? out.write(bytes_) : c_strings::write_as_c_string(bytes_, out);
  }
  CString into_c_string() const {
    return is_c_str_ ? CString(*CStr::from_bytes_with_nul(bytes_)) : c_strings::into_c_string(bytes_);
  }

 private:
  std::string_view bytes_;  // a C string includes its terminator here
  bool is_c_str_;
};

}  // namespace c_strings
