#pragma once
// The error model shared by every module.
//
// Each module declares an enumeration of its error variants and uses
// `base::Error<Kind>`: the variant, its display text (fixed per variant, with
// the variant's data filled in when the error is made) and, for a variant that
// wraps a lower error, that error as its source. Sources are type-erased
// (`base::Source`) so that any module's error can be the cause of any other's;
// whoever needs to act on a lower error's variant keeps it in its own fields.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

enum class IoKind : int;  // base/io_error.hpp

// One link of a cause chain: a display text and the link below it. A link
// made from an I/O error keeps its kind and OS error number, so that code far
// above it (retry decisions) can judge the failure without reading texts.
struct ErrorNode {
  std::string message;
  std::shared_ptr<const ErrorNode> source;
  int io_kind = -1;  // an IoKind, or -1 when this link is no I/O error
  int os_code = 0;   // errno of an OS error, else 0
};
using Source = std::shared_ptr<const ErrorNode>;

inline Source make_source(std::string message, Source below = nullptr) {
  return std::make_shared<const ErrorNode>(ErrorNode{std::move(message), std::move(below)});
}

template <typename KindT>
struct Error {
  using Kind = KindT;
  Kind kind{};
  std::string message;
  Source source;
  int os_code = 0;  // errno, for an I/O error that came from the OS

  Error() = default;
  Error(Kind k, std::string text, Source src = nullptr)
      : kind(k), message(std::move(text)), source(std::move(src)) {}

  const std::string& what() const noexcept { return message; }
  bool is(Kind k) const noexcept { return kind == k; }
  // This error as the cause of a higher one.
  Source as_source() const {
    if constexpr (std::is_same_v<Kind, IoKind>) {
      return std::make_shared<const ErrorNode>(ErrorNode{message, source, static_cast<int>(kind), os_code});
    } else {
      return make_source(message, source);
    }
  }
};

// Anything with `as_source()` (module errors, IoError) or a Source itself.
template <typename E>
Source source_of(const E& e) {
  if constexpr (std::is_same_v<std::decay_t<E>, Source>) {
    return e;
  } else {
    return e.as_source();
  }
}

// The cause texts below `top`, direct cause first.
std::vector<std::string> cause_texts(const Source& top_source);

// Log form: "text\nCaused by:\n  -> cause\n  -> cause" (no trailing newline).
std::string chain_form(std::string_view text, const Source& source);
template <typename E>
std::string chain_form(const E& e) {
  return chain_form(e.message, e.source);
}

// The program's final report: "Error: text" and, with causes, an empty line,
// "Caused by:" and one line per cause (four blanks with one cause; numbered
// from 0 in a field of five with several; continuation lines indented four or
// seven blanks). Ends with a newline.
std::string report_form(std::string_view text, const Source& source);
template <typename E>
std::string report_form(const E& e) {
  return report_form(e.message, e.source);
}

}  // namespace base
