#pragma once
// The logging keys of the configuration: `log_level` and `log_output`
// (`log_colouring` is dunvo::log_fmt::LogColouring, `log_timestamps` a
// boolean). Read once at start; a reload never changes them.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dunvo/log_fmt.hpp"
#include "yaml_strict/node.hpp"

namespace dunvo::config {

// A threshold: OFF lets nothing pass, TRACE everything.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };
std::string_view level_filter_name(LevelFilter level) noexcept;
// The more permissive of the two.
LevelFilter most_permissive(LevelFilter a, LevelFilter b) noexcept;

struct SimpleLevel {
  LevelFilter level = LevelFilter::Info;
  friend bool operator==(const SimpleLevel&, const SimpleLevel&) = default;
};

struct ComplexLevel {
  LevelFilter default_level = LevelFilter::Info;
  // The level of the program's own targets (dunvo, stats, servers_pool, relay).
  std::optional<LevelFilter> dunvo;
  // Any other target (a module path) with its level.
  std::map<std::string, LevelFilter> modules;
  friend bool operator==(const ComplexLevel&, const ComplexLevel&) = default;
};

struct LogLevel {
  std::variant<SimpleLevel, ComplexLevel> value = SimpleLevel{};

  // A level name (any letter case) or a map with `default`, optional
  // `dunvo` and further targets; anything else is "data did not match any
  // variant of untagged enum LogLevel".
  static std::expected<LogLevel, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

struct LogOutput {
  struct Stdout {
    friend bool operator==(const Stdout&, const Stdout&) = default;
  };
  struct Stderr {
    friend bool operator==(const Stderr&, const Stderr&) = default;
  };
  struct File {
    std::filesystem::path path;
    friend bool operator==(const File&, const File&) = default;
  };
  std::variant<Stdout, Stderr, File> value = Stderr{};

  bool is_file() const noexcept { return std::holds_alternative<File>(value); }
  // `stdout`, `stderr` or the tag !file over a path.
  static std::expected<LogOutput, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);
  friend bool operator==(const LogOutput&, const LogOutput&) = default;
};

// `off`, `on` or `auto`, letter case as written.
std::expected<log_fmt::LogColouring, yaml_strict::Error> read_log_colouring(const yaml_strict::Node& node);

}  // namespace dunvo::config
