// A call filtered out by level, and an INFO line formatted and written to a
// file, through the installed log set-up.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/log.hpp"
#include "dunvo/logging.hpp"

namespace {

void install_once() {
  static const bool done = [] {
    const auto path = std::filesystem::temp_directory_path() / "dunvo-log-bench.log";
    dunvo::config::LogLevel level{dunvo::config::SimpleLevel{dunvo::config::LevelFilter::Info}};
    auto ok = dunvo::logging::setup(level, dunvo::config::LogOutput{dunvo::config::LogOutput::File{path}},
                                    dunvo::log_fmt::LogColouring::Auto, true);
    return ok.has_value();
  }();
  if (!done) std::abort();
}

void BM_FilteredOut(benchmark::State& state) {
  install_once();
  int n = 0;
  for (auto _ : state) {
    LOG_DEBUG("dunvo::bench", "dropped {} {}", n, "text");
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredOut);

void BM_InfoLineToFile(benchmark::State& state) {
  install_once();
  int n = 0;
  for (auto _ : state) {
    LOG_INFO("dunvo::bench", "client {} connected from {}", ++n, "127.0.0.1:5555");
  }
}
BENCHMARK(BM_InfoLineToFile);

}  // namespace
