/*
 * Turns YAML nodes into logging settings: the level, the output and the colouring. LogLevel tries
 * a single level name first and then a map of levels per module; the helpers behind it answer none
 * on a mismatch, and only from_yaml turns that into an error. Levels and colouring are cast
 * straight from an index in a list of names, so the order of those lists has to stay in step with
 * their enumerators.
 */
#include "dunvo/config/log_settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "yaml_strict/struct_reader.hpp"

namespace dunvo::config {

namespace {

using yaml_strict::Node;

// Indexed by the value of LevelFilter, in both directions, from the quietest to the most
// talkative: WARN is 2 and names the third entry.
constexpr std::array<std::string_view, 6> kLevelNames = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::toupper is undefined for negative values other than EOF, and a plain char may be
           // negative, hence the casts.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A level name in any letter case; none for anything else.
std::optional<LevelFilter> level_of(const Node& node) {
  auto text = node.text();
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equal_ignoring_ascii_case(*text, kLevelNames[i])) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

// The map must hold "default", and one entry without a valid level rejects it whole. For {default:
// info, dunvo: null, db: warn} the null is skipped, default_level becomes INFO and modules maps db
// to WARN.
std::optional<ComplexLevel> complex_level(const Node& node) {
  if (node.kind() != Node::Kind::Map) return std::nullopt;
  auto entries = node.map_entries();
  if (!entries) return std::nullopt;
  ComplexLevel out;
  bool has_default = false;
  for (const auto& entry : *entries) {
    auto key = entry.key_text();
    if (!key) return std::nullopt;
    if (*key == "dunvo" && entry.value.is_null()) continue;
    auto level = level_of(entry.value);
    if (!level) return std::nullopt;
    if (*key == "default") {
      out.default_level = *level;
      has_default = true;
    } else if (*key == "dunvo") {
      out.dunvo = *level;
    } else {
      out.modules.insert_or_assign(std::string(*key), *level);
    }
  }
  if (!has_default) return std::nullopt;
  return out;
}

}  // namespace

std::string_view level_filter_name(LevelFilter level) noexcept { return kLevelNames[static_cast<std::size_t>(level)]; }

// The larger value lets more through: of WARN (2) and DEBUG (4), DEBUG wins.
LevelFilter most_permissive(LevelFilter a, LevelFilter b) noexcept { return a > b ? a : b; }

std::expected<LogLevel, yaml_strict::Error> LogLevel::from_yaml(const Node& node) {
  if (auto level = level_of(node)) return LogLevel{SimpleLevel{*level}};
  if (auto complex = complex_level(node)) return LogLevel{std::move(*complex)};
  return std::unexpected(node.no_untagged_variant("LogLevel"));
}

std::expected<LogOutput, yaml_strict::Error> LogOutput::from_yaml(const Node& node) {
  if (node.kind() != Node::Kind::String && node.kind() != Node::Kind::Tagged) {
    return std::unexpected(node.invalid_type("a string or a tagged value"));
  }
  auto v = node.enum_variant("enum LogOutput", {"stdout", "stderr", "file"},
                             yaml_strict::EnumForm::Name | yaml_strict::EnumForm::Tag);
  if (!v) return std::unexpected(std::move(v.error()));
  // The index follows the order of the names above. The two standard streams must come without a
  // value, while "file" needs a string, its path.
  switch (v->index) {
    case 0:
      if (auto unit = v->unit(); !unit) return std::unexpected(std::move(unit.error()));
      return LogOutput{Stdout{}};
    case 1:
      if (auto unit = v->unit(); !unit) return std::unexpected(std::move(unit.error()));
      return LogOutput{Stderr{}};
    default: {
      auto data = v->newtype();
      if (!data) return std::unexpected(std::move(data.error()));
      auto path = data->str();
      if (!path) return std::unexpected(std::move(path.error()));
      return LogOutput{File{std::filesystem::path(std::move(*path))}};
    }
  }
}

std::expected<log_fmt::LogColouring, yaml_strict::Error> read_log_colouring(const Node& node) {
  auto v = node.enum_variant("enum LogColouring", {"off", "on", "auto"});
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto unit = v->unit(); !unit) return std::unexpected(std::move(unit.error()));
  return static_cast<log_fmt::LogColouring>(v->index);
}

}  // namespace dunvo::config
