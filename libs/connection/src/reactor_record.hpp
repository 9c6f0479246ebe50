#pragma once
// Asio's per-descriptor record of whether a read may find bytes, kept true
// where this library knows the socket is drained.
//
// Asio's epoll reactor registers every socket edge-triggered and keeps, per
// descriptor and kind of operation, a flag that says whether an operation
// should try the socket before it queues: set by every readiness event,
// cleared only when one of Asio's reads came back with nothing (never after
// a short read: the end of the stream may wait behind its bytes, in the same
// report, and no report follows it). A readiness wait (`async_wait`) never
// consults it: with nothing queued it re-arms the descriptor
// (EPOLL_CTL_MOD), one system call per wait, so that readiness that came
// before the wait is reported again. Reads here go round Asio
// (`Connection::read_now`), so the flag never learns that the socket was
// drained, and every wait for the next message paid that call.
//
// The rule that makes a wait without a re-arm safe is Asio's own: the flag
// may be cleared only by the thread that runs the descriptor's reactor,
// after a read found nothing (would have blocked) and before that thread
// next asks epoll for events. Bytes that arrive after such a read raise a new edge,
// which that thread handles after the wait was queued, so it wakes the
// wait; an edge it handled before sets the flag again, and the next wait
// re-arms as before. Every function here checks that the caller runs the
// reactor and does nothing otherwise.
//
// A listening socket follows the same rule: an accept that would have
// blocked found it drained, and a client that comes later raises a new edge.
//
// The flag is a private member of Asio's descriptor record (asio_private.hpp).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <utility>

#include "asio_private.hpp"

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_DEFAULT) || !defined(BOOST_ASIO_HAS_EPOLL)
#error "reactor_record.hpp knows the records of Asio's epoll reactor only"
#endif

namespace connection::detail {

namespace reactor_access {

using Reactor = boost::asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using Mutex = boost::asio::detail::conditionally_enabled_mutex;
using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>;

}  // namespace reactor_access

// The tags live beside `Expose`: the friend it defines must be the one they
// declare.
namespace asio_private {

struct TrySpeculative {
  using type = bool (reactor_access::Record::*)[reactor_access::Reactor::max_ops];
  friend type member_of(TrySpeculative);
};
struct RecordMutex {
  using type = reactor_access::Mutex reactor_access::Record::*;
  friend type member_of(RecordMutex);
};
struct OpQueues {
  using type = boost::asio::detail::op_queue<boost::asio::detail::reactor_op> (
      reactor_access::Record::*)[reactor_access::Reactor::max_ops];
  friend type member_of(OpQueues);
};

template struct Expose<TrySpeculative, &reactor_access::Record::try_speculative_>;
template struct Expose<RecordMutex, &reactor_access::Record::mutex_>;
struct OwningReactor {
  using type = reactor_access::Reactor* reactor_access::Record::*;
  friend type member_of(OwningReactor);
};

template struct Expose<OpQueues, &reactor_access::Record::op_queue_>;
template struct Expose<OwningReactor, &reactor_access::Record::reactor_>;

// An acceptor keeps its implementation private (a socket keeps it
// protected, which a derived type may name).
struct TcpAcceptorImpl {
  using type = boost::asio::detail::io_object_impl<boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>,
                                                   boost::asio::any_io_executor> reactor_access::TcpAcceptor::*;
  friend type member_of(TcpAcceptorImpl);
};
template struct Expose<TcpAcceptorImpl, &reactor_access::TcpAcceptor::impl_>;

}  // namespace asio_private

namespace reactor_access {
using asio_private::OpQueues;
using asio_private::OwningReactor;
using asio_private::RecordMutex;
using asio_private::TrySpeculative;

// The implementation of an I/O object: its descriptor, state flags and
// reactor record.
template <typename IoObject>
struct ImplOf : private IoObject {
  static auto& of(IoObject& object) noexcept { return (object.*(&ImplOf::impl_)).get_implementation(); }
};
template <>
struct ImplOf<TcpAcceptor> {
  static auto& of(TcpAcceptor& acceptor) noexcept {
    return (acceptor.*member_of(asio_private::TcpAcceptorImpl{})).get_implementation();
  }
};

// What Asio's own per-operation cancellation does (its class for it is
// protected): takes a queued read wait out of the reactor's queue, which
// completes it with operation_aborted.
class WaitCancellation {
 public:
  WaitCancellation(Reactor* reactor, Record** record, int descriptor) noexcept
      : reactor_(reactor), record_(record), descriptor_(descriptor) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *record_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Record** record_;  // the object's own, which closing it clears
  int descriptor_;
};

}  // namespace reactor_access

// `Socket` is a stream socket, or the TCP listener's acceptor.
template <typename Socket>
class ReactorRecord {
  using Reactor = reactor_access::Reactor;
  using Record = reactor_access::Record;
  static auto& impl_of(Socket& socket) noexcept { return reactor_access::ImplOf<Socket>::of(socket); }

  static bool on_reactor_thread(Socket& socket) noexcept {
    auto& context =
        static_cast<boost::asio::io_context&>(boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    return context.get_executor().running_in_this_thread();
  }

  // The record when the calling thread runs its reactor and Asio knows the
  // descriptor as non-blocking (an operation would otherwise switch it
  // first); null otherwise.
  static Record* usable_record(Socket& socket) noexcept {
    auto& impl = impl_of(socket);
    if (impl.reactor_data_ == nullptr) return nullptr;
    if ((impl.state_ & boost::asio::detail::socket_ops::non_blocking) == 0) return nullptr;
    if (!on_reactor_thread(socket)) return nullptr;
    return impl.reactor_data_;
  }

 public:
  // A read found nothing (it would have blocked). A short read is no proof:
  // the end of the stream or a failure may wait behind its bytes, reported
  // with them and never again.
  static void mark_drained(Socket& socket) noexcept {
    Record* record = usable_record(socket);
    if (record == nullptr) return;
    reactor_access::Mutex::scoped_lock lock(record->*member_of(reactor_access::RecordMutex{}));
    (record->*member_of(reactor_access::TrySpeculative{}))[Reactor::read_op] = false;
  }

  // A read met the end of the stream or a failure, which every later read
  // meets again: the next operation must try the socket before it queues.
  // No new readiness comes for an end the reactor has reported, and one of
  // Asio's reads that met it clears the flag: a wait queued on that would
  // last for good. Setting the flag costs only that one try, so any thread
  // may.
  static void mark_readable(Socket& socket) noexcept {
    Record* record = impl_of(socket).reactor_data_;
    if (record == nullptr) return;
    reactor_access::Mutex::scoped_lock lock(record->*member_of(reactor_access::RecordMutex{}));
    (record->*member_of(reactor_access::TrySpeculative{}))[Reactor::read_op] = true;
  }

  // Whether the reactor knows the socket drained: a read found it so and
  // the reactor has handled no readiness of it since. No system call. Only
  // read here, under the record's lock, so any thread may ask; what it
  // tells is as fresh as the last events the reactor's thread handled.
  static bool known_drained(Socket& socket) noexcept {
    auto& impl = impl_of(socket);
    Record* record = impl.reactor_data_;
    if (record == nullptr) return false;
    reactor_access::Mutex::scoped_lock lock(record->*member_of(reactor_access::RecordMutex{}));
    return !(record->*member_of(reactor_access::TrySpeculative{}))[Reactor::read_op];
  }

  // Queues a wait for readability. When the socket is known drained and
  // nothing else waits on it, the wait joins the reactor's queue without
  // re-arming the descriptor; otherwise it is Asio's `async_wait`.
  template <typename Handler>
  static void async_wait_read(Socket& socket, Handler&& handler) {
    Record* record = usable_record(socket);
    if (record != nullptr) {
      bool drained = false;
      {
        reactor_access::Mutex::scoped_lock lock(record->*member_of(reactor_access::RecordMutex{}));
        auto& queues = record->*member_of(reactor_access::OpQueues{});
        drained = !(record->*member_of(reactor_access::TrySpeculative{}))[Reactor::read_op] &&
                  queues[Reactor::read_op].empty() && queues[Reactor::except_op].empty();
      }
      // Nothing between the check and the queueing can set the flag again:
      // only this thread handles the descriptor's events.
      if (drained) {
        start_drained_wait(socket, std::forward<Handler>(handler));
        return;
      }
    }
    socket.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

 private:
  // What `async_wait` does, but queued as an operation that may skip the
  // re-arm: with the flag clear the reactor only queues it. A handler with a
  // cancellation slot can cancel it as it could Asio's.
  template <typename Handler>
  static void start_drained_wait(Socket& socket, Handler&& handler) {
    using Decayed = std::decay_t<Handler>;
    using IoExecutor = typename Socket::executor_type;
    using Op = boost::asio::detail::reactive_wait_op<Decayed, IoExecutor>;
    Decayed h(std::forward<Handler>(handler));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(h);
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    auto& impl = impl_of(socket);
    const IoExecutor io_ex = socket.get_executor();
    typename Op::ptr p = {std::addressof(h), Op::ptr::allocate(h), nullptr};
    p.p = new (p.v) Op(boost::system::error_code(), h, io_ex);
    // The record names its reactor: no lookup in the context's service
    // registry, which takes a lock.
    Reactor& reactor = *(impl.reactor_data_->*member_of(reactor_access::OwningReactor{}));
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<reactor_access::WaitCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace connection::detail
