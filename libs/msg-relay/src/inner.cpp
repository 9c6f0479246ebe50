/*
 * Moves bytes through one fixed chunk by means of three positions that keep the order flushed,
 * read, write. `pull` repeats `begin_read`, a stream read and `end_read` until enough is readable;
 * `flush` puts `begin_flush` and `end_flush` around one write. A caller doing its own I/O must
 * pair the halves in the same way, since the positions move only in the second half, apart from
 * compaction. Compaction happens while room is made for a read, so spans taken from the window
 * earlier may then show other bytes.
 */
#include "msg_relay/inner.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "base/log.hpp"
#include "connection/asio.hpp"
#include "io.hpp"
#include "rt/task.hpp"

namespace msg_relay::inner {

namespace {
constexpr std::string_view kTarget = "msg_relay::inner";
}

std::string_view Error::description() const noexcept {
  switch (kind) {
    case ErrorKind::Reading:
      return "Error :: Reading";
    case ErrorKind::BufferTooSmall:
      return "Error :: BufferTooSmall";
    case ErrorKind::NotEnoughSpace:
      return "Error :: NotEnoughSpace";
    case ErrorKind::Writing:
      return "Error :: Writing";
    case ErrorKind::UnexpectedIO:
      return "Error :: UnexpectedIO";
    case ErrorKind::Uninitialized:
      return "Error :: Uninitialized";
  }
  return "Error";
}

std::string Error::debug() const {
  // Falls back to an empty text when `io` is not set, so the optional is never dereferenced while
  // empty.
  const auto io_text = [this] { return base::escape::str_debug(io ? io->message : std::string()); };
  switch (kind) {
    case ErrorKind::Reading:
      return fmt::format("Reading {{ length: {}, source: {} }}", length, io_text());
    case ErrorKind::BufferTooSmall:
      return fmt::format("BufferTooSmall {{ buffer_len: {}, requested: {} }}", buffer_len, requested);
    case ErrorKind::NotEnoughSpace:
      return fmt::format("NotEnoughSpace {{ buffer_len: {}, available: {}, requested: {} }}", buffer_len, available,
                         requested);
    case ErrorKind::Writing:
      return fmt::format("Writing {{ length: {}, source: {} }}", length, io_text());
    case ErrorKind::UnexpectedIO:
      return fmt::format("UnexpectedIO {{ source: {} }}", io_text());
    case ErrorKind::Uninitialized:
      return "Uninitialized";
  }
  return "Error";
}

Error reading(std::size_t length, const base::IoError& source) {
  Error e(ErrorKind::Reading, fmt::format("Reading error (length = {})", length), source.as_source());
  e.length = length;
  e.io = source;
  return e;
}

Error buffer_too_small(std::size_t buffer_len, std::size_t requested) {
  Error e(ErrorKind::BufferTooSmall,
          fmt::format("Buffer is too small: its size is {}, but {} bytes have been requested)", buffer_len, requested));
  e.buffer_len = buffer_len;
  e.requested = requested;
  return e;
}

Error not_enough_space(std::size_t buffer_len, std::size_t available, std::size_t requested) {
  Error e(ErrorKind::NotEnoughSpace,
          fmt::format("Buffer is big enough ({}), but only {} bytes available, while requested {}", buffer_len,
                      available, requested));
  e.buffer_len = buffer_len;
  e.available = available;
  e.requested = requested;
  return e;
}

Error writing(std::size_t length, const base::IoError& source) {
  Error e(ErrorKind::Writing, fmt::format("Writing error (length = {})", length), source.as_source());
  e.length = length;
  e.io = source;
  return e;
}

Error unexpected_io(const base::IoError& source) {
  Error e(ErrorKind::UnexpectedIO, "Message copy error", source.as_source());
  e.io = source;
  return e;
}

Error uninitialized() { return Error(ErrorKind::Uninitialized, "Relay isn't initialized"); }

// Shifts the three positions by the same amount, so the unflushed and readable regions keep their
// lengths. With flushed 100, read 150 and write 400, 300 bytes move to the front and the positions
// become 0, 50 and 300. The regions may overlap, hence memmove.
void Inner::readjust() noexcept {
  if (flushed_ == 0) return;
  std::memmove(chunk_.data(), chunk_.data() + flushed_, write_ - flushed_);
  read_ -= flushed_;
  write_ -= flushed_;
  flushed_ = 0;
}

// Closes the gap from the right and leaves `read_` alone, so the removed bytes never join the
// region to flush. With read 10, write 30 and n 5, 15 bytes move from 15 to 10 and write becomes
// 25. A larger n than the readable count would wrap the unsigned length.
void Inner::remove_readable_front(std::size_t n) noexcept {
  std::memmove(chunk_.data() + read_, chunk_.data() + read_ + n, write_ - read_ - n);
  write_ -= n;
}

std::expected<void, Error> Inner::prepare_writable(std::size_t requested, std::optional<std::size_t> limit) {
  const std::size_t cap = capacity();
  std::size_t target = requested;
  // The minimum read is capped at the chunk: a window smaller than it can
  // still carry messages that fit.
  const std::size_t min_read = std::min(MIN_READ_SIZE, cap);
  // Small requests are rounded up to read ahead: in an 8192-byte chunk a request for 5 bytes aims
  // at 1024, unless `limit` lowers it again.
  if (use_min_read_size_ && requested <= MIN_READ_SIZE) target = std::max(requested, min_read);
  if (limit) target = std::min(*limit, target);
  LOG_DEBUG(kTarget, "Preparing space for {} bytes", target);
  if (cap - write_ >= target) return {};
  if (target > cap) return std::unexpected(buffer_too_small(cap, target));
  // Only flushed bytes can be reclaimed; processed bytes still waiting for a flush count as
  // occupied. The test uses the request and not the rounded target: with capacity 4096, flushed
  // 500 and write 4000, 596 bytes are available, so a request for 5 succeeds with a warning
  // although the target was 1024.
  const std::size_t available = cap - (write_ - flushed_);
  if (available < requested) return std::unexpected(not_enough_space(cap, available, requested));
  if (available < min_read && use_min_read_size_) {
    LOG_WARN(kTarget,
             "Only {} are available, which is enough for the request ({}), but less then MIN_READ_SIZE ({})",
             available, requested, MIN_READ_SIZE);
  }
  readjust();
  return {};
}

std::expected<void, Error> Inner::init(std::span<const std::uint8_t> bytes) {
  // Checked before anything is changed, so a refused batch leaves the window as it was.
  if (bytes.size() > capacity()) return std::unexpected(buffer_too_small(capacity(), bytes.size()));
  std::memcpy(chunk_.data(), bytes.data(), bytes.size());
  read_ = 0;
  flushed_ = 0;
  write_ = bytes.size();
  return {};
}

std::expected<std::span<std::uint8_t>, Error> Inner::begin_read(std::size_t remaining,
                                                                 std::optional<std::size_t> limit) {
  if (auto prepared = prepare_writable(remaining, limit); !prepared) return std::unexpected(prepared.error());
  LOG_DEBUG(kTarget, "Going to pull at least {} bytes", remaining);
  // Measured after the preparation, because compaction may have lowered `write_`. The whole tail
  // is offered, not just `remaining`, so one read can bring in following messages too.
  std::size_t slice = capacity() - write_;
  if (limit) slice = std::min(slice, *limit);
  ++reads_;
  return chunk_.subspan(write_, slice);
}

std::optional<Error> Inner::end_read(const boost::system::error_code& ec, std::size_t n, std::size_t at_least,
                                     std::size_t remaining) {
  LOG_DEBUG(kTarget, "Pulled {} bytes", n);
  // An end of stream reports the whole request, other failures only the part still outstanding:
  // with 2 of 5 bytes there, the lengths are 5 and 3. In each failure case `write_` stays put.
  if (ec == boost::asio::error::eof || (!ec && n == 0)) return reading(at_least, base::early_eof());
  if (ec == boost::asio::error::timed_out && read_limit_.count() > 0) {
    return reading(remaining, base::io_error(base::IoKind::TimedOut,
                                             fmt::format("no bytes came within {}", base::duration::debug_form(read_limit_))));
  }
  if (ec) return reading(remaining, base::io_error_from(ec));
  write_ += n;
  return std::nullopt;
}

// The result may exceed `at_least`: with 2 bytes readable and 5 wanted, a read of 40 returns 42.
// The window must not be changed while a read is suspended, because `end_read` assumes the new
// bytes begin at `write_`.
connection::Task<std::expected<std::size_t, Error>> Inner::pull(connection::Connection& stream,
                                                                std::size_t at_least,
                                                                std::optional<std::size_t> limit) {
  std::size_t have = write_ - read_;
  while (have < at_least) {
    const std::size_t remaining = at_least - have;
    auto buffer = begin_read(remaining, limit);
    if (!buffer) co_return std::unexpected(std::move(buffer.error()));
    boost::system::error_code ec;
    std::size_t n = 0;
    if (read_limit_.count() > 0) {
      n = co_await detail::read_within(stream, *buffer, read_limit_, ec);
    } else {
      std::tie(ec, n) =
          co_await stream.async_read_some(boost::asio::buffer(buffer->data(), buffer->size()), detail::kToken);
    }
    if (auto failed = end_read(ec, n, at_least, remaining)) {
      // The cancellation check comes before the error is handed back; an end of stream goes
      // straight to the caller.
      if (ec && ec != boost::asio::error::eof) co_await rt::unwind_if_cancelled();
      co_return std::unexpected(std::move(*failed));
    }
    have += n;
  }
  co_return have;
}

std::span<const std::uint8_t> Inner::begin_flush(CopyBuffer* copy) {
  const std::size_t count = read_ - flushed_;
  LOG_DEBUG(kTarget, "Flushing {} bytes", count);
  if (count == 0) return {};
  const auto bytes = chunk_.subspan(flushed_, count);
  if (copy != nullptr && copy->has_value()) {
    // A copy of 8000 bytes plus 300 more exceeds an 8192-byte window and is dropped. Later flushes
    // then find no value and append nothing, so a batch with a hole is never kept.
    if ((*copy)->size() + count > capacity()) {
      copy->reset();
    } else {
      (*copy)->insert((*copy)->end(), bytes.begin(), bytes.end());
    }
  }
  // Counted only past the empty check, so a flush with nothing to write leaves the counter alone.
  ++writes_;
  return bytes;
}

// `accepted` counts even when the write failed, while `flushed_` moves only for a finished one. If
// 300 of 500 bytes went out, `sent_` grows by 300 and all 500 still count as unflushed.
void Inner::end_flush(std::size_t count, std::size_t accepted, bool finished) noexcept {
  sent_ += accepted;
  if (finished) flushed_ += count;
}

connection::Task<std::expected<void, Error>> Inner::flush(connection::Connection& stream, CopyBuffer* copy) {
  const auto bytes = begin_flush(copy);
  if (bytes.empty()) co_return std::expected<void, Error>{};
  std::size_t accepted = 0;
  auto written = co_await stream.write_all(bytes, &accepted);
  // Runs before the failure branch, so `sent_` already includes a partial write if the coroutine
  // ends at the cancellation check.
  end_flush(bytes.size(), accepted, written.has_value());
  if (!written) {
    co_await rt::unwind_if_cancelled();
    co_return std::unexpected(writing(bytes.size(), written.error()));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace msg_relay::inner
