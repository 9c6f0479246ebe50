#pragma once
// An Asio async read stream over bytes in memory, for driving the frame
// loader without sockets: each read returns at most `max_chunk` bytes, so
// frames arrive split at arbitrary points; the end of the bytes is EOF, or
// with `repeat` the bytes start over.
#include <cstdint>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace protocol_test {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type ex, std::span<const std::uint8_t> data, std::size_t max_chunk, bool repeat = false)
      : ex_(std::move(ex)), data_(data), max_chunk_(max_chunk == 0 ? 1 : max_chunk), repeat_(repeat) {}

  executor_type get_executor() const { return ex_; }
  std::size_t position() const { return pos_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (repeat_ && pos_ == data_.size()) pos_ = 0;
          if (boost::asio::buffer_size(bufs) == 0) {
            // A zero-length read completes at once, as on a socket.
          } else if (pos_ == data_.size()) {
            ec = boost::asio::error::eof;
          } else {
            n = boost::asio::buffer_copy(bufs, boost::asio::buffer(data_.data() + pos_, data_.size() - pos_),
                                         max_chunk_);
            pos_ += n;
          }
          auto ex = boost::asio::get_associated_executor(handler, ex_);
          boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> data_;
  std::size_t max_chunk_;
  bool repeat_;
  std::size_t pos_ = 0;
};

}  // namespace protocol_test
