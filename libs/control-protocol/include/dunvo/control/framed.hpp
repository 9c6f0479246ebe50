#pragma once
// Control frames over a TCP socket: the control server reads commands and
// writes replies, the control tool the opposite. This header needs no Asio;
// its users hold the socket themselves.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dunvo/control/decode.hpp"
#include "dunvo/control/encode.hpp"
#include "rt/task.hpp"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}
}  // namespace boost::asio

namespace dunvo::control::framed {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// Reads until `decoder` yields one message from `buffer` (which keeps the
// bytes received after it for the next call). Nothing when the peer ended
// the stream between frames. Reads grow `buffer` a chunk at a time, so a
// frame costs memory only as its bytes arrive. Cancellation propagates.
template <typename M>
rt::Task<std::expected<std::optional<M>, decode::Error>> read_frame(TcpSocket& socket, decode::DataDecoder<M>& decoder,
                                                                    std::vector<std::uint8_t>& buffer);

// Encodes `message` into `scratch` (cleared first) and writes the whole
// frame. Cancellation propagates.
template <typename M>
rt::Task<std::expected<void, encode::Error<M>>> write_frame(TcpSocket& socket, const M& message,
                                                            std::vector<std::uint8_t>& scratch);

}  // namespace dunvo::control::framed
