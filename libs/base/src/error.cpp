/*
 * Turns an error and its chain of causes into text, for the log or for the final report. The
 * functions follow the source links from the direct cause downwards until a null link. report_form
 * collects the texts first, because its layout depends on how many there are.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace base {

std::vector<std::string> cause_texts(const Source& top_source) {
  std::vector<std::string> out;
  for (const ErrorNode* n = top_source.get(); n != nullptr; n = n->source.get()) out.push_back(n->message);
  return out;
}

std::string chain_form(std::string_view text, const Source& source) {
  std::string out(text);
  if (!source) return out;
  out += "\nCaused by:";
  for (const ErrorNode* n = source.get(); n != nullptr; n = n->source.get()) {
    out += "\n  -> ";
    out += n->message;
  }
  return out;
}

namespace {
// Appends `text`, continuing every further line of it after `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // A text that ends in a line feed yields one last empty line, written as the indent alone.
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string report_form(std::string_view text, const Source& source) {
  std::string out = "Error: ";
  out += text;
  out += '\n';
  const auto causes = cause_texts(source);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], "    ");
    out += '\n';
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The number field and ": " take seven characters for indexes up to 99999, which matches the
    // seven blanks given to continuation lines.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], "       ");
    out += '\n';
  }
  return out;
}

}  // namespace base
