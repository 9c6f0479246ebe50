// What one SCRAM login costs each side: the server derives two HMACs and a
// SHA-256 per login; the client runs PBKDF2 with the server's count.
#include <benchmark/benchmark.h>

#include "scram_sha_256/client.hpp"
#include "scram_sha_256/common.hpp"
#include "scram_sha_256/server.hpp"

namespace {

using namespace scram_sha_256;

const common::AugmentedSaltedPassword& stored() {
  static const auto user = common::AugmentedSaltedPassword::create("pencil", std::vector<std::uint8_t>(48, 7), 4096);
  return user;
}

void ServerLogin(benchmark::State& state) {
  // One real client exchange, replayed against a fresh server each time.
  std::string client_first, server_first, client_final;
  auto c1 = client::ClientPhase1::init("user", "pencil", "rOprNGfwEbeRWgbNEkqO", common::GS2BindingFlag::no_binding(),
                                       {}, client_first);
  const server::ScramServer first(stored(), nullptr);
  auto s2 = first.process_client_first(client_first, server_first, "ABCDEFGHIJ0123456789");
  (void)std::move(c1).process_server_first_message(server_first, client_final);
  std::string out;
  for (auto _ : state) {
    out.clear();
    const server::ScramServer srv(stored(), nullptr);
    auto p2 = srv.process_client_first(client_first, out, "ABCDEFGHIJ0123456789");
    auto ok = std::move(*p2).process_client_final_message(client_final, out);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(ServerLogin);

void ClientLogin4096(benchmark::State& state) {
  const std::string server_first = "r=rOprNGfwEbeRWgbNEkqOABCDEFGHIJ0123456789,s=" +
                                   std::string(stored().salt().text()) + ",i=4096";
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto c1 = client::ClientPhase1::init("user", "pencil", "rOprNGfwEbeRWgbNEkqO", common::GS2BindingFlag::no_binding(),
                                         {}, out);
    auto c2 = std::move(c1).process_server_first_message(server_first, out);
    benchmark::DoNotOptimize(c2);
  }
}
BENCHMARK(ClientLogin4096)->Unit(benchmark::kMillisecond);

}  // namespace
