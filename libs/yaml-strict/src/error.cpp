#include "yaml_strict/error.hpp"

#include <fmt/format.h>

namespace yaml_strict {

std::string located_text(std::string_view path, std::string_view message, const std::optional<Mark>& mark) {
  std::string out;
  if (!path.empty() && path != ".") {
    out.append(path);
    out += ": ";
  }
  out.append(message);
  // The very start of the text is left out, as the format's original reader
  // does: an error about the top-level map of an ordinary file reads
  // "missing field `server`" without a position.
  if (mark && (mark->line != 1 || mark->column != 1)) {
    out += fmt::format(" at line {} column {}", mark->line, mark->column);
  }
  return out;
}

Error make_error(ErrorKind kind, std::string_view path, std::string_view message, const std::optional<Mark>& mark) {
  return Error(kind, located_text(path, message, mark));
}

std::string one_of(std::string_view const* names, std::size_t count) {
  std::string out;
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace yaml_strict
