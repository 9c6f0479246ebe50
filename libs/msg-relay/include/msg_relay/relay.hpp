#pragma once
// Protocol messages over a window (msg_relay/inner.hpp).
//
//   msg_relay::Relay window(chunk.bytes());
//   auto header = co_await window.header(client, 5);       // pulls 5 bytes
//   ... decode header->view() ...
//   msg_relay::Message message(window, body_len, 5);
//   co_await message.relay(client, backend);                // or load / discard
//   co_await window.flush(backend, false);                  // one write per batch
//
// A message longer than the window streams through it in pieces; only a
// message whose body must be looked at as a whole (`load`, `query`) has to
// fit. Nothing here interprets message ids or lengths: the caller decodes
// the header and says how long the body is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "connection/connection.hpp"
#include "msg_relay/error.hpp"
#include "msg_relay/inner.hpp"
#include "protocol/packet_kind.hpp"

namespace msg_relay {

class Header;

class Relay {
 public:
  // A fresh window on `chunk`, which the caller holds for the window's life.
  explicit Relay(std::span<std::uint8_t> chunk) noexcept : inner_(chunk) {}
  // The same on a chunk whose first `received` bytes a read before the
  // window put there; they are the window's first readable bytes.
  Relay(std::span<std::uint8_t> chunk, std::size_t received) noexcept : inner_(chunk) {
    inner_.take_received(std::min(received, chunk.size()));
  }

  inner::Inner& inner() noexcept { return inner_; }
  const inner::Inner& inner() const noexcept { return inner_; }

  // Seeds the window with bytes to be read again as if just received (a
  // batch sent again to another backend). They must fit in the window.
  std::expected<void, inner::Error> init(std::span<const std::uint8_t> bytes) { return inner_.init(bytes); }

  // Pulls until `len` header bytes are readable. Under the window's read
  // limit, only the reads after some of the header has come are bounded: the
  // wait for a header's first byte is the wait for the peer's next message.
  connection::Task<std::expected<Header, Error>> header(connection::Connection& stream, std::size_t len);
  // The header when `len` bytes are already readable, without a wait.
  std::optional<Header> header_ready(std::size_t len) noexcept;
  // The same after one read of what the stream holds now
  // (`Connection::read_now`), with no wait and no coroutine. None when the
  // header is not whole yet: then `header` must follow, which reports a
  // failure this read met (the end of the stream, a socket error) as its own.
  std::optional<Header> header_now(connection::Connection& stream, std::size_t len);
  // Whether `header_now` met a failure that the awaited `header` must report.
  bool read_failed() const noexcept { return static_cast<bool>(read_failure_); }

  // Writes the processed bytes to `destination`; `drop_unprocessed` throws
  // the readable bytes away first.
  connection::Task<std::expected<void, Error>> flush(connection::Connection& destination, bool drop_unprocessed) {
    return flush_with_copy(destination, drop_unprocessed, nullptr);
  }
  connection::Task<std::expected<void, Error>> flush_with_copy(connection::Connection& destination,
                                                               bool drop_unprocessed, CopyBuffer* copy);

  // The same flush when the destination takes every byte at once
  // (`Connection::write_now`), with no coroutine and no wait: true when it
  // is done, counted and copied as a flush is. False when a wait is needed:
  // the window and the copy are as they were (the unprocessed bytes dropped
  // if asked), and `flush_with_copy` with the same copy must follow, which
  // sends what the stream has not taken yet. Most flushes fit.
  bool flush_now(connection::Connection& destination, bool drop_unprocessed, CopyBuffer* copy);

 private:
  inner::Inner inner_;
  // A failure `header_now` read and left for the awaited fetch to report.
  boost::system::error_code read_failure_;
};

// The first `len` readable bytes of a window; valid while they are readable.
class Header {
 public:
  Header(Relay& window, std::size_t len) noexcept : window_(&window), len_(len) {}
  std::span<const std::uint8_t> view() const noexcept { return window_->inner().readable().first(len_); }
  std::size_t len() const noexcept { return len_; }

 private:
  Relay* window_;
  std::size_t len_;
};

class Message {
 public:
  // `header_len`: the header bytes still waiting at the read position (they
  // go out with the body), or none when the caller has taken them already.
  Message(Relay& window, std::size_t body_len, std::optional<std::size_t> header_len) noexcept
      : window_(&window), header_len_(header_len), body_len_(body_len) {}

  std::size_t body_len() const noexcept { return body_len_; }

  // Marks the header processed and pulls the whole body, which stays
  // readable: the caller passes the message on afterwards.
  connection::Task<std::expected<std::span<const std::uint8_t>, Error>> load(connection::Connection& stream);

  // The whole body when it is readable already, without a wait: the header
  // is then marked processed as by `load`. None, with nothing done, when the
  // body must still be pulled.
  std::optional<std::span<const std::uint8_t>> load_now() noexcept;

  // Passes the message on: every body byte ends up processed, flushing to
  // `destination` whenever the tail runs short. What remains processed is
  // written by the caller's next flush.
  connection::Task<std::expected<void, Error>> relay(connection::Connection& source,
                                                     connection::Connection& destination) {
    return relay_with_copy(source, destination, nullptr);
  }
  connection::Task<std::expected<void, Error>> relay_with_copy(connection::Connection& source,
                                                               connection::Connection& destination,
                                                               CopyBuffer* copy);

  // Passes the message on as `relay` does when that needs no wait: the whole
  // message is readable and the window needs no write-out for it. False,
  // with nothing done, otherwise (then `relay` or `relay_with_copy`). Most
  // messages take this way, at no coroutine's cost.
  bool relay_now() noexcept;

  // Takes the message out of the window without passing it on.
  connection::Task<std::expected<void, Error>> discard(connection::Connection& stream);

  // The statement text of a Query (its string) or Parse (its second string),
  // empty for other kinds. The whole message must fit in the window. Does
  // not consume the message; the text borrows from the window.
  connection::Task<std::expected<std::string_view, Error>> query(connection::Connection& stream,
                                                                 protocol::packet_kind::frontend::FrontendPacket kind);

  // Whether the statement carries `prefix`: a Query's text begins with it
  // (only the header and that many body bytes need to be in the window), a
  // Parse's text is exactly it. False for other kinds and for bodies shorter
  // than the prefix. Does not consume the message.
  connection::Task<std::expected<bool, Error>> query_starts_with(connection::Connection& stream,
                                                                 protocol::packet_kind::frontend::FrontendPacket kind,
                                                                 std::string_view prefix);

  // Whether the statement text, after leading white space, begins with one
  // of `upper_prefixes` in ASCII upper case (no word boundary, no comment
  // skipping). The whole message must fit in the window.
  connection::Task<std::expected<bool, Error>> query_starts_with_any(
      connection::Connection& stream, protocol::packet_kind::frontend::FrontendPacket kind,
      std::span<const std::string_view> upper_prefixes);

  // The identifier of the statement's normalised text (of the empty text for
  // kinds without one); NormalizeQuery when the text cannot be normalised.
  connection::Task<std::expected<std::int64_t, Error>> query_id(connection::Connection& stream,
                                                                protocol::packet_kind::frontend::FrontendPacket kind);

  // The normalised text, or none when the text cannot be normalised.
  static std::optional<std::string> normalize_query(std::string_view text) noexcept;

 private:
  // Marks the pending header processed.
  void take_header() noexcept;

  Relay* window_;
  std::optional<std::size_t> header_len_;
  std::size_t body_len_;
};

}  // namespace msg_relay
