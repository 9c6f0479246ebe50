/*
 * Turns process signals into awaitable values: construction registers the signal numbers with an
 * asio signal set, and each recv awaits one delivery.
 */
#include "rt/signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace asio = boost::asio;

namespace rt {

struct SignalStream::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
};

// Throws std::logic_error when the calling thread has no current runtime.
SignalStream::SignalStream(std::initializer_list<int> signals)
    : SignalStream(detail::current_context().get_executor(), signals) {}

SignalStream::SignalStream(const asio::any_io_executor& ex, std::initializer_list<int> signals)
    : impl_(std::make_unique<Impl>(ex)) {
  for (int s : signals) impl_->set.add(s);
}

SignalStream::~SignalStream() = default;
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;

Task<int> SignalStream::recv() {
  // Signals arriving between calls stay queued in the set for the next wait; a cancelled wait
  // throws operation_aborted.
  int sig = co_await impl_->set.async_wait(asio::use_awaitable);
  co_return sig;
}

}  // namespace rt
