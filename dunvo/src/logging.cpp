/*
 * Installs the process's logger: setup turns the configured levels into thresholds per target,
 * opens the output and registers a filter and a sink with base::log. The sink formats each record
 * into a buffer of its own, adds the newline and hands the whole line to the shared LineOutput,
 * whose mutex keeps lines of different threads apart. Once setup has succeeded, another call that
 * gets as far as opening its output aborts the process.
 */
#include "dunvo/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/escape.hpp"
#include "base/io_error.hpp"

namespace dunvo::logging {

namespace {

// A write may take only part of the bytes, so the loop goes on with the rest and retries after an
// interrupting signal. err is touched only on failure; the caller must start it at zero.
void write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

TargetLevels TargetLevels::from(const config::LogLevel& level) {
  if (const auto* simple = std::get_if<config::SimpleLevel>(&level.value)) return TargetLevels(simple->level);
  const auto& complex = std::get<config::ComplexLevel>(level.value);
  TargetLevels out(complex.default_level);
  if (complex.dunvo) {
    for (std::string_view own : kOwnTargets) out.set(own, *complex.dunvo);
  }
  // Applied last, because set replaces an earlier entry: a level given for a module wins over the
  // dunvo level, which wins over the default.
  for (const auto& [target, module_level] : complex.modules) out.set(target, module_level);
  return out;
}

void TargetLevels::set(std::string_view target, config::LevelFilter level) {
  // Dropping the old entry keeps each target in the list at most once, so threshold can return at
  // its first match.
  std::erase_if(targets_, [&](const auto& entry) { return entry.first == target; });
  targets_.emplace_back(std::string(target), level);
}

config::LevelFilter TargetLevels::threshold(std::string_view target) const noexcept {
  // Looks for the full name, then for each parent by cutting at the last "::". With only "a::b"
  // configured, "a::b::c" is cut once and takes that level, while "a::bc" is cut to "a", finds
  // nothing and gets the default.
  std::string_view name = target;
  for (;;) {
    for (const auto& [configured, level] : targets_) {
      if (configured == name) return level;
    }
    const auto cut = name.rfind("::");
    if (cut == std::string_view::npos) return default_;
    name = name.substr(0, cut);
  }
}

config::LevelFilter TargetLevels::most_permissive() const noexcept {
  // The default takes part too, since targets without an entry of their own or of a parent fall
  // back to it.
  config::LevelFilter out = default_;
  for (const auto& entry : targets_) out = config::most_permissive(out, entry.second);
  return out;
}

std::expected<std::shared_ptr<LineOutput>, SetupError> LineOutput::open(const config::LogOutput& output) {
  if (std::holds_alternative<config::LogOutput::Stdout>(output.value)) return std::make_shared<LineOutput>(STDOUT_FILENO, false);
  if (std::holds_alternative<config::LogOutput::Stderr>(output.value)) return std::make_shared<LineOutput>(STDERR_FILENO, false);
  const auto& path = std::get<config::LogOutput::File>(output.value).path;
  // Emptied at start; every write goes to the current end, so that a file
  // truncated from outside (rotation by copy and truncate) gets no hole.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    const auto os = base::io_error_from_errno(errno);
    return std::unexpected(SetupError(SetupErrorKind::OpenLogFile,
                                      fmt::format("Can't open log file `{}` for writing: {}",
                                                  base::escape::lossy_utf8(path.native()), os.message)));
  }
  return std::make_shared<LineOutput>(fd, true);
}

LineOutput::~LineOutput() {
  // The standard streams are opened as not owned and must stay open for the rest of the process.
  if (owned_) ::close(fd_);
}

void LineOutput::write_line(std::string_view line) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    write_all(fd_, line, err);
  }
  // Reported after the lock is released, and not when standard error itself failed, as the report
  // would go to the same descriptor. An error while reporting is dropped.
  if (err != 0 && fd_ != STDERR_FILENO) {
    const auto os = base::io_error_from_errno(err);
    if (line.ends_with('\n')) line.remove_suffix(1);
    const std::string report =
        fmt::format("Error performing logging.\n  line: {}\n  error: {}\n", base::escape::str_debug(line), os.message);
    int ignored = 0;
    write_all(STDERR_FILENO, report, ignored);
  }
}

std::optional<log_fmt::LevelColours> colours_for(log_fmt::LogColouring colouring, const config::LogOutput& output) {
  switch (colouring) {
    case log_fmt::LogColouring::Off:
      return std::nullopt;
    case log_fmt::LogColouring::On:
      return log_fmt::default_colours();
    case log_fmt::LogColouring::Auto:
      // Auto goes by the configured kind of output and does not ask whether the descriptor is a
      // terminal.
      if (output.is_file()) return std::nullopt;
      return log_fmt::default_colours();
  }
  return std::nullopt;
}

std::expected<void, SetupError> setup(const config::LogLevel& level, const config::LogOutput& output,
                                      log_fmt::LogColouring colouring, bool timestamps) {
  static std::atomic<bool> installed{false};
  auto levels = std::make_shared<const TargetLevels>(TargetLevels::from(level));
  const log_fmt::LogsFormatter formatter(timestamps, colours_for(colouring, output));
  auto out = LineOutput::open(output);
  if (!out) return std::unexpected(std::move(out.error()));

  // Raised only after the output has opened, so a setup that failed there can be tried again. The
  // exchange lets just one of several concurrent callers go on.
  if (installed.exchange(true)) {
    std::fputs("Logger already set!\n", stderr);
    std::abort();
  }
  // The lambda holds its own reference to the levels, which keeps them alive after setup returns.
  base::log::set_filter([levels](base::log::Level l, std::string_view target) { return levels->passes(l, target); });
  base::log::set_sink([formatter, line_output = std::move(*out)](base::log::Level l, std::string_view target,
                                                                 std::string_view message) {
    fmt::memory_buffer line;
    formatter.format(line, l, target, message, std::chrono::system_clock::now());
    line.push_back('\n');
    line_output->write_line(std::string_view(line.data(), line.size()));
  });
  // The global limit is the loosest of the thresholds, so it does not hold back records that the
  // filter would pass. Off has no Level to cast to and needs its own call; for the rest the cast
  // relies on both enums using the same numbers.
  const config::LevelFilter max = levels->most_permissive();
  if (max == config::LevelFilter::Off) {
    base::log::set_max_level_off();
  } else {
    base::log::set_max_level(static_cast<base::log::Level>(static_cast<int>(max)));
  }
  return {};
}

}  // namespace dunvo::logging
