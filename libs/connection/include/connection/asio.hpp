#pragma once
// A `Connection` as an Asio AsyncReadStream, whatever its kind, so that
// `asio::async_read` and `protocol::async_load::load_packet` read it like a
// socket. Each read goes straight to the underlying socket or TLS stream with
// the caller's own handler: no allocation and no copy of ours.
#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "connection/connection.hpp"
#include "connection/detail/stream.hpp"

namespace connection {
namespace detail {

struct InitiateReadSome {
  Stream* stream;

  template <typename Handler, typename MutableBufferSequence>
  void operator()(Handler&& handler, const MutableBufferSequence& buffers) const {
    namespace asio = boost::asio;
    if (stream == nullptr) {
      asio::post(asio::append(std::forward<Handler>(handler),
                              boost::system::error_code(asio::error::not_connected), std::size_t{0}));
      return;
    }
    switch (stream->io.index()) {
      case 0:
        ++stream->reads;
        std::get<0>(stream->io).async_read_some(buffers, std::forward<Handler>(handler));
        return;
      case 1:
        ++stream->reads;
        std::get<1>(stream->io).async_read_some(buffers, std::forward<Handler>(handler));
        return;
      case 2:
      case 3:
        if (stream->has_lookahead && asio::buffer_size(buffers) != 0) {
          // The byte a readiness wait decrypted comes first; the next read
          // continues with what OpenSSL holds after it.
          asio::buffer_copy(buffers, asio::const_buffer(&stream->lookahead, 1));
          stream->has_lookahead = false;
          asio::post(stream->executor,
                     asio::append(std::forward<Handler>(handler), boost::system::error_code(), std::size_t{1}));
          return;
        }
        if (stream->read_failure && asio::buffer_size(buffers) != 0) {
          // Met by a readiness wait that decrypted ahead: this read's.
          asio::post(stream->executor, asio::append(std::forward<Handler>(handler),
                                                    std::exchange(stream->read_failure, {}), std::size_t{0}));
          return;
        }
        if (stream->io.index() == 2) {
          std::get<2>(stream->io).async_read_some(buffers, std::forward<Handler>(handler));
        } else {
          std::get<3>(stream->io).async_read_some(buffers, std::forward<Handler>(handler));
        }
        return;
      default:
        asio::post(stream->executor, asio::append(std::forward<Handler>(handler),
                                                  boost::system::error_code(asio::error::not_connected),
                                                  std::size_t{0}));
        return;
    }
  }
};

}  // namespace detail

template <typename MutableBufferSequence, typename ReadToken>
auto Connection::async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
  return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
      detail::InitiateReadSome{stream_.get()}, token, buffers);
}

}  // namespace connection
