#include "dunvo/relay_helper/engine_relay.hpp"

#include <memory>
#include <variant>

#include "relay/relay.hpp"
#include "rt/mpsc.hpp"

namespace dunvo::relay_helper {

namespace {

// The session's cancellation token speaks CancelSignal, the engine a unit
// value: one pending signal is enough for either, so a full slot drops the
// newcomer.
rt::Task<void> forward_cancel(CancelReceiver from, rt::mpsc::Sender<std::monostate> to) {
  for (;;) {
    auto got = co_await from.recv();
    if (!got) co_return;
    (void)to.try_send(std::monostate{});
  }
}

rt::Task<std::expected<void, RelayError>> run_engine(RelayStart start) {
  auto [cancel_tx, cancel_rx] = rt::mpsc::channel<std::monostate>(1);
  auto forward = rt::spawn(forward_cancel(std::move(start.cancel), std::move(cancel_tx)));
  relay::ClientConnection client{std::move(start.application_name), &start.client,
                                 std::make_shared<const c_strings::CString>(std::move(start.user)),
                                 std::make_shared<const c_strings::CString>(std::move(start.database))};
  std::expected<void, relay::error::Error> done;
  {
    relay::Relay engine(std::move(client), std::move(start.pool), start.arena, start.mode, start.client_wait_limit,
                        std::move(cancel_rx), start.task);
    done = co_await engine.run();
  }
  forward.abort();
  if (!done) co_return std::unexpected(RelayError{done.error().message, done.error().source});
  co_return std::expected<void, RelayError>{};
}

}  // namespace

RunRelay engine_relay() { return RunRelay(&run_engine); }

}  // namespace dunvo::relay_helper
