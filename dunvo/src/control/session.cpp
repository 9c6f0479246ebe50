#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "dunvo/control/command.hpp"
#include "dunvo/control/server.hpp"

namespace dunvo::control {

namespace {
constexpr const char* kSessionTarget = "dunvo::control";

void log_end(const Error& error) { LOG_ERROR(kSessionTarget, "Session ended with error {}", error.message); }
}  // namespace

rt::Task<reply::Reply> Service::answer(Command command) {
  switch (command) {
    case Command::Clients:
      // A refresh that fails logs its own error; the reply then carries the
      // lists as last cached.
      co_await snapshot_.update();
      co_return reply::Reply::clients(snapshot_.clients());
    case Command::Servers:
      co_await snapshot_.update();
      co_return reply::Reply::servers(snapshot_.backends());
    case Command::Quit:
      terminate_.terminate();
      co_return reply::Reply::quit();
  }
  co_return reply::Reply::quit();
}

rt::Task<void> Service::session(framed::TcpSocket socket) {
  decode::DataDecoder<Command> decoder;
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> frame;
  for (;;) {
    auto command = co_await framed::read_frame(socket, decoder, received);
    if (!command) {
      log_end(parsing_error(command.error()));
      co_return;
    }
    if (!*command) break;
    // Each reply is written out completely before the next command is read.
    const reply::Reply reply = co_await answer(**command);
    if (auto sent = co_await framed::write_frame(socket, reply, frame); !sent) {
      log_end(sending_error(sent.error()));
      co_return;
    }
  }
  // The peer has ended its stream at a frame boundary: every reply has gone
  // out already, so only our side of the stream remains to be closed.
  boost::system::error_code ec;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
  if (ec) log_end(closing_error(encode::io_error<reply::Reply>(base::io_error_from(ec))));
}

}  // namespace dunvo::control
