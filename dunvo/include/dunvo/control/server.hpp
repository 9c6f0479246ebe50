#pragma once
// The control server: a TCP listener on the control address that answers
// the commands Clients, Servers and Quit, one task per connection.
//
//   auto [tx, rx] = control::terminate::channel();
//   control::Service service(statistics.snapshots(), std::move(tx));
//   auto task = rt::spawn(control::run(config.control_address, std::move(service)));
//   // ends only with an error (Binding, Incoming)
#include <chrono>
#include <expected>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/addr/socket_addr.hpp"
#include "dunvo/control/decode.hpp"
#include "dunvo/control/encode.hpp"
#include "dunvo/control/framed.hpp"
#include "dunvo/control/reply.hpp"
#include "dunvo/control/terminate.hpp"
#include "rt/task.hpp"
#include "stats/statistics.hpp"

namespace dunvo::control {

enum class ErrorKind {
  Parsing,   // "Data parsing error": a command could not be read
  Sending,   // "Data sending error": a reply could not be written
  Closing,   // "Channel closing error": the end of a session failed
  Binding,   // "Socket binding to {address} error"
  Incoming,  // "Accept error"
};
using Error = base::Error<ErrorKind>;

Error parsing_error(const decode::Error& cause);
Error sending_error(const encode::Error<reply::Reply>& cause);
Error closing_error(const encode::Error<reply::Reply>& cause);
Error binding_error(const connection::addr::IpSocketAddr& address, const base::IoError& cause);
Error incoming_error(const base::IoError& cause);

// The success type of the server task, which has no value: the task can
// only end with an error.
struct Never {
  Never() = delete;
};

// What serves control connections. The server holds one; every connection
// gets its own copy, whose statistics snapshot it refreshes on its own.
class Service {
 public:
  Service(stats::Snapshot snapshot, terminate::Sender terminate) noexcept
      : snapshot_(std::move(snapshot)), terminate_(std::move(terminate)) {}

  // Serves one connection to its end: reads a command, answers it, and
  // again, until the peer ends the stream (the sending side is then shut
  // down) or something fails (logged, the connection dropped).
  rt::Task<void> session(framed::TcpSocket socket);

 private:
  rt::Task<reply::Reply> answer(Command command);

  stats::Snapshot snapshot_;
  terminate::Sender terminate_;
};

// What to do after a failed accept: accept again after the returned wait
// (zero: at once), or end the server with the returned Incoming error.
// Logs a warning for an error that carries no OS error number.
std::expected<std::chrono::milliseconds, Error> handle_accept(const base::IoError& error);

// The server task: binds `address` (Binding error when it cannot), then
// accepts until a fatal accept error (Incoming).
rt::Task<std::expected<Never, Error>> run(connection::addr::IpSocketAddr address, Service service);

}  // namespace dunvo::control
