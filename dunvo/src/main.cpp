#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "dunvo/build_info.hpp"
#include "dunvo/reload.hpp"
#include "dunvo/run.hpp"
#include "dunvo/signals.hpp"
#include "rt/runtime.hpp"
#include "yaml_strict/document.hpp"

namespace dunvo {

namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<config::Config, AppError> load(const std::filesystem::path& path) {
  auto text = yaml_strict::read_file(path);
  auto loaded = text ? config::Config::load_from_str(*text)
                     : std::expected<config::Config, config::Error>(std::unexpected(config::read_config_error(text.error())));
  if (!loaded) {
    return std::unexpected(app_error(AppErrorKind::LoadConfig,
                                     fmt::format("Can't load configuration file {}", path_text(path)), loaded.error()));
  }
  if (auto verified = loaded->verify(); !verified) {
    return std::unexpected(app_error(AppErrorKind::ConfigInconsistent,
                                     fmt::format("Configuration file {} is inconsistent", path_text(path)),
                                     verified.error()));
  }
  return std::move(*loaded);
}

// Builds the runtime, runs the program on it and shuts it down.
std::expected<void, AppError> serve(config::Config config, std::filesystem::path path) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(static_cast<std::size_t>(config.worker_threads));
  } catch (const std::system_error& e) {
    return std::unexpected(
        app_error(AppErrorKind::BuildingRuntime, "Building runtime", base::io_error_from_errno(e.code().value())));
  }
  std::expected<void, AppError> outcome;
  try {
    outcome = runtime->block_on(run(std::move(config), std::move(path)));
  } catch (const std::exception& e) {
    outcome = std::unexpected(AppError(AppErrorKind::TaskPanicked, fmt::format("Task panicked: {}", e.what())));
  } catch (...) {
    outcome = std::unexpected(AppError(AppErrorKind::TaskPanicked, "Task panicked with a message unknown"));
  }
  runtime->shutdown_timeout(std::chrono::seconds(15));
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader on standard output that went away must not end the process:
  // the write fails with EPIPE instead and is reported.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 is caught from the start and reloads once the reload task runs,
  // so that an early signal neither kills the process nor is lost.
  (void)signals::Caught::install(SIGUSR1);

  CLI::App app{"Vestrin Connection Pool", "dunvo"};
  std::string config_path = "config.yaml";
  bool print_commit_id = false;
  app.add_option("-c,--config", config_path, "Path to configuration file")->capture_default_str();
  app.add_flag("--commit-id", print_commit_id, "Print commit id and exit");
  app.set_version_flag("-V,--version", fmt::format("1.5.3, commit {}", build_info::kCommitId));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are successes; every usage error exits with 1.
    return app.exit(e) == 0 ? 0 : 1;
  }

  if (print_commit_id) {
    write_fd(STDOUT_FILENO, fmt::format("Commit ID: {}\n", build_info::kCommitId));
    return 0;
  }

  const std::filesystem::path path(config_path);
  auto loaded = load(path);
  auto outcome = loaded ? serve(std::move(*loaded), path) : std::unexpected(std::move(loaded.error()));
  if (!outcome) {
    write_fd(STDERR_FILENO, base::report_form(outcome.error()));
    return 1;
  }
  return 0;
}

}  // namespace dunvo
