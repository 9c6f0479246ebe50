/*
 * Builds the log text of an error and its causes. Each text but the last loses the tail that
 * repeats the one after it, and a text left empty disappears. The survivors are printed as a
 * headline and a numbered list, with a closing note if trimming changed anything. Whether to trim
 * comes from the caller or from an environment variable read once per process.
 */
#include "metrics_collector/helper/report.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace metrics_collector::helper {

namespace {

// Drops the repeated cause text from the end, then blanks, then colons.
std::string trimmed(std::string text, std::string_view cause) {
  // An empty cause matches at the end of every text without shortening it, so the loop below would
  // never finish.
  if (!cause.empty()) {
    while (text.size() >= cause.size() && std::string_view(text).substr(text.size() - cause.size()) == cause) {
      text.resize(text.size() - cause.size());
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  while (!text.empty() && text.back() == ':') text.pop_back();
  return text;
}

}  // namespace

std::string trimmed_report_form(std::string_view text, const base::Source& source, bool trim) {
  std::vector<std::string> texts{std::string(text)};
  for (auto& cause : base::cause_texts(source)) texts.push_back(std::move(cause));

  std::vector<std::string> kept;
  bool shortened = false;
  bool dropped = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!trim || i + 1 == texts.size()) {
      kept.push_back(texts[i]);
      continue;
    }
    std::string t = trimmed(texts[i], texts[i + 1]);
    if (t.empty()) {
      dropped = true;
      continue;
    }
    if (t.size() < texts[i].size()) {
      shortened = true;
      t += " *";
    }
    kept.push_back(std::move(t));
  }

  // The last text is kept as it is, so `kept` has at least one entry. The headline is a cause's
  // text when the error's own text was dropped as a repeat.
  std::string out = kept.front() + "\n";
  if (kept.size() > 1) {
    out += "\n";
    out += kept.size() == 2 ? "Caused by this error:\n" : "Caused by these errors (recent errors listed first):\n";
    for (std::size_t i = 1; i < kept.size(); ++i) out += fmt::format("{:>3}: {}\n", i, kept[i]);
  }
  if (shortened || dropped) {
    out += "\nNOTE: ";
    out += shortened ? "Some redundant information has been removed from the lines marked with *. "
                     : "Some redundant information has been removed. ";
    out += fmt::format("Set {}=1 to disable this behavior.\n", kFullErrorsVariable);
  }
  return out;
}

std::string trimmed_report_form(std::string_view text, const base::Source& source) {
  static const bool trim = [] {
    const char* value = std::getenv(std::string(kFullErrorsVariable).c_str());
    return value == nullptr || std::string_view(value) != "1";
  }();
  return trimmed_report_form(text, source, trim);
}

}  // namespace metrics_collector::helper
