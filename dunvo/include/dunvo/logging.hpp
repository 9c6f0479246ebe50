#pragma once
// The process-wide log set-up: which messages pass (a default level and
// per-target levels, matched along the "::" hierarchy), how a line looks
// (dunvo/log_fmt.hpp) and where it goes (standard output, standard error or
// a file). Installed once, at the start of the run, behind base/log.hpp.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "dunvo/config/log_settings.hpp"
#include "dunvo/log_fmt.hpp"

namespace dunvo::logging {

// The targets that count as the program's own, set by `log_level.dunvo`.
inline constexpr std::string_view kOwnTargets[] = {"dunvo", "stats", "servers_pool", "relay"};

class TargetLevels {
 public:
  explicit TargetLevels(config::LevelFilter default_level) : default_(default_level) {}
  static TargetLevels from(const config::LogLevel& level);

  // A later setting for the same name replaces the earlier one.
  void set(std::string_view target, config::LevelFilter level);

  // The threshold of `target`: the level set for the target itself, else
  // for the nearest enclosing module ("a::b" for "a::b::c"), else the default.
  config::LevelFilter threshold(std::string_view target) const noexcept;
  bool passes(base::log::Level level, std::string_view target) const noexcept {
    return static_cast<int>(level) <= static_cast<int>(threshold(target));
  }
  // The most permissive of the default and every per-target level.
  config::LevelFilter most_permissive() const noexcept;

 private:
  config::LevelFilter default_;
  std::vector<std::pair<std::string, config::LevelFilter>> targets_;
};

enum class SetupErrorKind {
  OpenLogFile,  // "Can't open log file `{}` for writing: {}"
};
using SetupError = base::Error<SetupErrorKind>;

// One output: an open file descriptor written a whole line at a time under
// a lock, so that lines of concurrent tasks never interleave.
class LineOutput {
 public:
  // Standard output, standard error or the file, opened now.
  static std::expected<std::shared_ptr<LineOutput>, SetupError> open(const config::LogOutput& output);
  LineOutput(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes `line`, which ends with its separator, in one write call (so
  // that it stays whole for readers of the same file outside this process
  // too). A failed write is reported on standard
  // error and the line dropped; logging never fails its caller.
  void write_line(std::string_view line);

 private:
  int fd_;
  bool owned_;
  std::mutex mu_;
};

// Colours for `colouring` towards `output`: `auto` colours the standard
// streams and never a file.
std::optional<log_fmt::LevelColours> colours_for(log_fmt::LogColouring colouring, const config::LogOutput& output);

// Builds the filter, formatter and output and installs them as the
// process-wide logger. A second call in one process ends it ("Logger
// already set!").
std::expected<void, SetupError> setup(const config::LogLevel& level, const config::LogOutput& output,
                                      log_fmt::LogColouring colouring, bool timestamps);

}  // namespace dunvo::logging
