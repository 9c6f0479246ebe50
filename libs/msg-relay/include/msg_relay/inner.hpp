#pragma once
// The window: a view over one borrowed arena chunk through which protocol
// messages pass from one stream to the other without being copied.
//
//   0            flushed          read             write          capacity
//   |  written out  |  to flush     |   readable     |   free tail    |
//
// Bytes are read into the free tail; the caller marks what it has looked at
// as processed (`advance_processed`), and a flush writes the processed region
// out. Written-out bytes are reclaimed only by compaction, which moves the
// retained bytes to the front when the tail is too short for the next read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "connection/connection.hpp"

namespace msg_relay {

// Reads are offered at least this much of the tail, so that a 5-byte header
// request reads ahead whatever the stream already holds.
inline constexpr std::size_t MIN_READ_SIZE = 1024;

// What the caller keeps of every byte a flush writes out, to send the same
// batch again elsewhere. Empty: no copy is kept (or it has been dropped).
using CopyBuffer = std::optional<std::vector<std::uint8_t>>;

namespace inner {

enum class ErrorKind : std::uint8_t {
  Reading,         // "Reading error (length = {})"
  BufferTooSmall,  // "Buffer is too small: its size is {}, but {} bytes have been requested)"
  NotEnoughSpace,  // "Buffer is big enough ({}), but only {} bytes available, while requested {}"
  Writing,         // "Writing error (length = {})"
  UnexpectedIO,    // "Message copy error"
  Uninitialized,   // "Relay isn't initialized"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::size_t length = 0;      // Reading, Writing
  std::size_t buffer_len = 0;  // BufferTooSmall, NotEnoughSpace
  std::size_t available = 0;   // NotEnoughSpace
  std::size_t requested = 0;   // BufferTooSmall, NotEnoughSpace
  // The I/O error below Reading, Writing and UnexpectedIO, with its kind.
  std::optional<base::IoError> io;

  // "Error :: Reading" and so on.
  std::string_view description() const noexcept;
  // The variant with its fields: Reading { length: 5, source: "early eof" }.
  std::string debug() const;
};

Error reading(std::size_t length, const base::IoError& source);
Error buffer_too_small(std::size_t buffer_len, std::size_t requested);
Error not_enough_space(std::size_t buffer_len, std::size_t available, std::size_t requested);
Error writing(std::size_t length, const base::IoError& source);
Error unexpected_io(const base::IoError& source);
Error uninitialized();

class Inner {
 public:
  explicit Inner(std::span<std::uint8_t> chunk) noexcept : chunk_(chunk) {}

  std::size_t capacity() const noexcept { return chunk_.size(); }
  std::size_t read_position() const noexcept { return read_; }
  std::size_t write_position() const noexcept { return write_; }
  std::size_t flushed_position() const noexcept { return flushed_; }
  bool use_min_read_size() const noexcept { return use_min_read_size_; }
  void set_use_min_read_size(bool on) noexcept { use_min_read_size_ = on; }
  // The longest a read inside a message may wait for the stream's next
  // bytes (zero: no limit, the default). A read that waits longer fails with
  // a TimedOut `Reading` error. Every pull is inside a message; a header
  // fetch is only once it has some of the header (see `Relay::header`).
  std::chrono::nanoseconds read_limit() const noexcept { return read_limit_; }
  void set_read_limit(std::chrono::nanoseconds limit) noexcept { read_limit_ = limit; }

  // Received and not yet processed: [read, write).
  std::span<std::uint8_t> readable() const noexcept { return chunk_.subspan(read_, write_ - read_); }
  std::size_t readable_len() const noexcept { return write_ - read_; }
  // Processed and not yet written out: [flushed, read).
  std::size_t to_flush_len() const noexcept { return read_ - flushed_; }
  std::span<const std::uint8_t> to_flush() const noexcept { return chunk_.subspan(flushed_, read_ - flushed_); }
  // Bytes the destination streams have accepted over the window's life,
  // including the part of a write that failed half-way.
  std::size_t sent() const noexcept { return sent_; }
  // Reads and writes issued over the window's life.
  std::size_t reads() const noexcept { return reads_; }
  std::size_t writes() const noexcept { return writes_; }

  // Marks n readable bytes processed; n never exceeds the readable count.
  void advance_processed(std::size_t n) noexcept { read_ += n; }
  // Drops the readable bytes.
  void drop_unprocessed() noexcept { write_ = read_; }
  // Takes the first n readable bytes out of the window (n never exceeds the
  // readable count); what follows them stays readable.
  void remove_readable_front(std::size_t n) noexcept;
  // The free tail is too short for a worthwhile read and the readable bytes
  // are nearly used up: time to write out and compact before reading on.
  bool short_of_room() const noexcept {
    const std::size_t min_read = capacity() < MIN_READ_SIZE ? capacity() : MIN_READ_SIZE;
    return capacity() - write_ < min_read && write_ - read_ < min_read;
  }
  // Whether `short_of_room` would hold once n more readable bytes are
  // processed.
  bool short_of_room_after(std::size_t n) const noexcept {
    const std::size_t min_read = capacity() < MIN_READ_SIZE ? capacity() : MIN_READ_SIZE;
    return capacity() - write_ < min_read && write_ - read_ - n < min_read;
  }
  // Moves [flushed, write) to the front of the chunk.
  void readjust() noexcept;
  // Makes room for a read of `requested` bytes (capped at `limit`).
  std::expected<void, Error> prepare_writable(std::size_t requested, std::optional<std::size_t> limit);
  // Copies `bytes` to the front of an emptied window as if just received.
  std::expected<void, Error> init(std::span<const std::uint8_t> bytes);
  // Takes the first `n` bytes of the chunk (n never exceeds the capacity),
  // read into it before this window was made, as received and unprocessed.
  void take_received(std::size_t n) noexcept {
    read_ = 0;
    flushed_ = 0;
    write_ = n;
  }

  // Reads until at least `at_least` bytes are readable; returns the readable
  // count. Does not touch the stream when enough is there already.
  connection::Task<std::expected<std::size_t, Error>> pull(connection::Connection& stream, std::size_t at_least,
                                                           std::optional<std::size_t> limit);
  // The two halves of one read of `pull`, for a caller that reads itself
  // (one coroutine less): room for `remaining` more bytes (capped at
  // `limit`), and then what the read brought. `end_read` returns the error
  // that ends the pull, if any; `at_least` is the pull's whole request.
  std::expected<std::span<std::uint8_t>, Error> begin_read(std::size_t remaining, std::optional<std::size_t> limit);
  std::optional<Error> end_read(const boost::system::error_code& ec, std::size_t n, std::size_t at_least,
                                std::size_t remaining);
  // Writes [flushed, read) out, appending it to `copy` first when one is
  // kept. A copy that would grow beyond one window is dropped: it could
  // never be sent again through a window.
  connection::Task<std::expected<void, Error>> flush(connection::Connection& stream, CopyBuffer* copy);
  // The two halves of `flush` around its write, for a caller that writes
  // itself (one coroutine less per flush): the bytes to write out, appended
  // to `copy` first (empty: nothing to write); then what the stream took and
  // whether the write finished.
  std::span<const std::uint8_t> begin_flush(CopyBuffer* copy);
  void end_flush(std::size_t count, std::size_t accepted, bool finished) noexcept;

 private:
  std::span<std::uint8_t> chunk_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t flushed_ = 0;
  std::size_t sent_ = 0;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
  std::chrono::nanoseconds read_limit_{0};
  bool use_min_read_size_ = true;
};

}  // namespace inner
}  // namespace msg_relay
