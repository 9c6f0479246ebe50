// Normalisation plus identifier of one statement, the work done for every
// Query or Parse that starts a batch in load-balancer mode. The sizes: a
// pgbench -S statement, a 2 KiB statement with a 200-constant IN list and a
// 60 KiB multi-row INSERT. Bytes per second should stay flat across sizes
// (linear work) and allocations per statement at one (the output text);
// BM_InListBySize grows one statement shape from 256 B to 64 KiB and fits the
// time to the size.
//
// Only non-ASCII tokens may reach ICU. Its calls are counted by running one
// benchmark under gdb with a breakpoint that does not stop:
//   gdb -batch -ex 'dprintf icu_72::CaseMap::utf8ToLower,""' -ex run
//       -ex 'info breakpoints' --args sql_lexer_bench --benchmark_filter=...
// ("breakpoint already hit N times" is missing when there was no call).
#include <benchmark/benchmark.h>

#include <string>

#include "base/bench/process_allocations.hpp"
#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/sql.hpp"

namespace {

std::string pgbench_select() { return "SELECT abalance FROM pgbench_accounts WHERE aid = 48213;"; }

std::string in_list_2k() {
  std::string s = "SELECT o.id, o.customer_id, o.total FROM orders o WHERE o.status = 'open' AND o.id IN (";
  for (int i = 0; i < 200; ++i) s += (i ? ", " : "") + std::to_string(1000000 + i * 37);
  s += ") ORDER BY o.id";
  while (s.size() < 2048) s += ' ';
  return s;
}

// `WHERE id IN (…)` with as many constants as make `bytes`.
std::string in_list(std::size_t bytes) {
  std::string s = "SELECT o.id, o.total FROM orders o WHERE o.id IN (";
  for (int i = 0; s.size() + 12 < bytes; ++i) s += (i ? ", " : "") + std::to_string(1000000 + i * 37);
  s += ")";
  while (s.size() < bytes) s += ' ';
  return s;
}

std::string insert_60k() {
  std::string s = "INSERT INTO measurements (sensor_id, taken_at, value, note) VALUES ";
  for (int i = 0; s.size() < 60 * 1024 - 80; ++i) {
    s += (i ? ", (" : "(") + std::to_string(i % 977) + ", '2026-12-16 09:" + std::to_string(10 + i % 50) +
         ":00', " + std::to_string(i) + ".25, E'row \\'" + std::to_string(i) + "\\'')";
  }
  return s + " ON CONFLICT DO NOTHING";
}

std::string non_ascii() { return "SELECT \"Größe\", \"ΟΔΟΣ\" FROM \"Straße\" WHERE \"İd\" = 42"; }

void run(benchmark::State& state, const std::string& text) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = base::bench::process_allocations();
    auto normalized = msg_relay::query_hash::sql::normalize_query(text);
    if (!normalized) {
      state.SkipWithError("cannot be normalised");
      return;
    }
    auto id = msg_relay::query_hash::QueryId::from_query_text(*normalized);
    benchmark::DoNotOptimize(id);
    allocations += base::bench::process_allocations() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<benchmark::IterationCount>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_PgbenchSelect(benchmark::State& state) { run(state, pgbench_select()); }
void BM_InList2KiB(benchmark::State& state) { run(state, in_list_2k()); }
void BM_Insert60KiB(benchmark::State& state) { run(state, insert_60k()); }
void BM_NonAsciiNames(benchmark::State& state) { run(state, non_ascii()); }
void BM_InListBySize(benchmark::State& state) { run(state, in_list(static_cast<std::size_t>(state.range(0)))); }

BENCHMARK(BM_PgbenchSelect);
BENCHMARK(BM_InList2KiB);
BENCHMARK(BM_Insert60KiB);
BENCHMARK(BM_NonAsciiNames);
BENCHMARK(BM_InListBySize)->RangeMultiplier(4)->Range(256, 64 << 10)->Complexity(benchmark::oN);

}  // namespace
