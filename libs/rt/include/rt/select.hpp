#pragma once
// Waiting on the first ready of several sources.
//
//   auto ev = co_await rt::select(rt::changed(shutdown), rt::when(open, rt::recv(updates)),
//                                 rt::tick(interval), rt::recv(puts), rt::recv(takes));
//   switch (ev.index()) { case 0: ...; case 3: { auto& put = std::get<3>(ev); ... } }
//
// The result is a std::variant with one alternative per source, in argument
// order (alternatives may repeat a type; use index()). On every wake-up a
// starting source is drawn uniformly at random and the sources are polled
// from it in argument order, wrapping around; the first ready one is taken
// and the others are left untouched: a source that loses takes nothing, so no
// item is ever dropped. A disabled source (`rt::when(false, ...)`) is never
// ready. Cancellation (abort, timeout) throws operation_aborted and takes
// nothing.
//
// Sources:
//   rt::recv(mpsc or oneshot receiver)  -> std::expected<T, RecvError>
//   bounded_sender.send_source(value)   -> std::expected<void, SendError<T>>
//                                          (queues the value when it wins)
//   rt::changed(watch receiver)         -> std::expected<void, RecvError> (marks seen)
//   rt::notified(Notify&)               -> std::monostate (consumes the permit)
//   rt::tick(Interval&)                 -> Clock::time_point
//   rt::until(Clock::time_point)        -> std::monostate
//   rt::joined(JoinHandle<T>&)          -> std::expected<T, JoinError>
//   rt::join_next(JoinSet<T>&)          -> see join_set.hpp
//
// A source is any type with `result_type`, `std::optional<result_type>
// poll(WaitNode&)` (take if ready), `bool arm(WaitNode&)` (link for a wake, or
// true when ready now), `void disarm(WaitNode&)` and optionally
// `std::optional<Clock::time_point> deadline()`.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "rt/detail/wait.hpp"
#include "rt/time.hpp"

namespace rt {

template <typename Source>
struct When {
  using result_type = typename Source::result_type;
  bool enabled;
  Source source;

  std::optional<result_type> poll(detail::WaitNode& n) {
    if (!enabled) return std::nullopt;
    return source.poll(n);
  }
  bool arm(detail::WaitNode& n) { return enabled && source.arm(n); }
  void disarm(detail::WaitNode& n) noexcept { source.disarm(n); }
  std::optional<Clock::time_point> deadline() const {
    if (!enabled) return std::nullopt;
    return detail::deadline_of(source);
  }
  result_type cancelled_result() { return detail::cancelled_result_of(source); }
};

// `source` takes part only when `enabled`.
template <typename Source>
When<Source> when(bool enabled, Source source) {
  return {enabled, std::move(source)};
}

template <typename R>
auto recv(R& receiver) {
  return receiver.recv_source();
}
template <typename W>
auto changed(W& watch_receiver) {
  return watch_receiver.changed_source();
}
template <typename N>
auto notified(N& notify) {
  return notify.notified_source();
}
inline Interval::TickSource tick(Interval& interval) { return interval.tick_source(); }
inline DeadlineSource until(Clock::time_point at) { return {at}; }
template <typename H>
auto joined(H& join_handle) {
  return join_handle.join_source();
}

namespace detail {

// The poller of rt::select: every source with a node of its own.
template <typename Seq, typename... Sources>
struct SelectPoller;

template <std::size_t... I, typename... Sources>
struct SelectPoller<std::index_sequence<I...>, Sources...> {
  using result_type = std::variant<typename Sources::result_type...>;
  static constexpr std::size_t N = sizeof...(Sources);
  std::tuple<Sources...> src;
  std::array<WaitNode, N> nodes{};

  void bind(Waiter& w) noexcept {
    for (auto& n : nodes) n.waiter = &w;
  }

  // From a random start, in argument order, wrapping around.
  std::optional<result_type> poll() {
    const std::size_t start = random_below(N);
    std::optional<result_type> out;
    for (std::size_t k = 0; k < N && !out; ++k) {
      const std::size_t i = (start + k) % N;
      (void)((i == I && [&] {
        if (auto r = std::get<I>(src).poll(std::get<I>(nodes))) {
          out.emplace(std::in_place_index<I>, std::move(*r));
          return true;
        }
        return false;
      }()) || ...);
    }
    return out;
  }
  bool arm() {
    bool ready = false;
    ((ready = std::get<I>(src).arm(std::get<I>(nodes)) || ready), ...);
    return ready;
  }
  void disarm() noexcept {
    ((std::get<I>(nodes).armed ? std::get<I>(src).disarm(std::get<I>(nodes)) : void()), ...);
  }
  std::optional<Clock::time_point> deadline() const {
    std::optional<Clock::time_point> d;
    auto earliest = [&](const auto& s) {
      if (auto t = deadline_of(s); t && (!d || *t < *d)) d = t;
    };
    (earliest(std::get<I>(src)), ...);
    return d;
  }
  result_type cancelled_result() { return result_type(std::in_place_index<0>, cancelled_result_of(std::get<0>(src))); }
};

template <typename... Sources>
using SelectWait = WaitOp<SelectPoller<std::index_sequence_for<Sources...>, Sources...>>;

}  // namespace detail

template <detail::WaitSource... Sources>
detail::SelectWait<Sources...> select(Sources... sources) {
  static_assert(sizeof...(Sources) > 0);
  using Poller = detail::SelectPoller<std::index_sequence_for<Sources...>, Sources...>;
  return detail::SelectWait<Sources...>(Poller{std::tuple<Sources...>(std::move(sources)...)});
}

// A time limit on one source, without the child task rt::timeout needs for
// an arbitrary operation (much cheaper; same cancel-safety):
//   auto r = co_await rt::timeout(5s, rt::recv(rx));   // expected<expected<T, RecvError>, Elapsed>
template <detail::WaitSource Source>
detail::TimeoutWait<detail::SourcePoller<Source>> timeout_at(Clock::time_point deadline, Source source) {
  using Poller = detail::TimeoutPoller<detail::SourcePoller<Source>>;
  return detail::TimeoutWait<detail::SourcePoller<Source>>(Poller{{std::move(source)}, deadline});
}

template <detail::WaitSource Source>
detail::TimeoutWait<detail::SourcePoller<Source>> timeout(Clock::duration limit, Source source) {
  return timeout_at(Clock::now() + limit, std::move(source));
}

}  // namespace rt
