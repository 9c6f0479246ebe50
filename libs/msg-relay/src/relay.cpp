/*
 * Carries messages through one window of bytes. A header is made readable, then a Message over it
 * is passed on, loaded, discarded or looked into, and bytes counted as processed stay in the
 * window until a flush writes them out. The forms that do not wait answer nullopt, or false, when
 * they cannot finish, and the caller then turns to the awaited form. While header_len_ is set the
 * header still lies unprocessed in front of the body, so lengths and offsets must include it. A
 * read error met by header_now is kept in read_failure_ and handed out by the next awaited header
 * fetch.
 */
#include "msg_relay/relay.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "connection/asio.hpp"
#include "connection/connection.hpp"
#include "io.hpp"
#include "msg_relay/query_hash/prefix.hpp"
#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/sql.hpp"
#include "rt/task.hpp"

namespace msg_relay {

namespace {
constexpr std::string_view kTarget = "msg_relay";
using FrontendPacket = protocol::packet_kind::frontend::FrontendPacket;
}  // namespace

// Reads until `len` bytes are readable, counting them in `have`. With 2 of 5 bytes present it asks
// for 3 more; if 1 arrives, the next round asks for 2. The header is not consumed here: the
// Message built over it counts it later.
connection::Task<std::expected<Header, Error>> Relay::header(connection::Connection& stream, std::size_t len) {
  LOG_DEBUG(kTarget, "Fetching header (len = {})", len);
  // The window's pull, written here so that a header fetch is one coroutine.
  std::size_t have = inner_.readable_len();
  // Checked before any new read, because the stream has already given its error to header_now. The
  // exchange clears the stored error, so it is reported once and a later fetch reads again.
  if (read_failure_) [[unlikely]] {
    // What `header_now` met is this fetch's read.
    const boost::system::error_code ec = std::exchange(read_failure_, {});
    auto failed = inner_.end_read(ec, 0, len, len - have);
    co_return std::unexpected(header_error(std::move(*failed)));
  }
  while (have < len) {
    const std::size_t remaining = len - have;
    auto buffer = inner_.begin_read(remaining, std::nullopt);
    if (!buffer) co_return std::unexpected(header_error(std::move(buffer.error())));
    // Waiting for a header's first byte is waiting for the peer's next
    // message, however long it takes; the rest of a header is inside one.
    boost::system::error_code ec;
    std::size_t n = 0;
    // A limit of zero means no deadline. With nothing readable yet the wait is unbounded as well,
    // so an idle peer does not time out.
    if (have > 0 && inner_.read_limit().count() > 0) {
      n = co_await detail::read_within(stream, *buffer, inner_.read_limit(), ec);
    } else {
      std::tie(ec, n) =
          co_await stream.async_read_some(boost::asio::buffer(buffer->data(), buffer->size()), detail::kToken);
    }
    // The window is told of every read, failed ones too, and it decides whether the outcome is an
    // error.
    if (auto failed = inner_.end_read(ec, n, len, remaining)) {
      // An error other than end of stream may come from this coroutine being cancelled, so that is
      // checked before the error is returned as an ordinary header failure.
      if (ec && ec != boost::asio::error::eof) co_await rt::unwind_if_cancelled();
      co_return std::unexpected(header_error(std::move(*failed)));
    }
    have += n;
  }
  co_return Header(*this, len);
}

// Looks only at what is already readable and never touches the stream; nullopt leaves the window
// as it was.
std::optional<Header> Relay::header_ready(std::size_t len) noexcept {
  if (inner_.readable_len() < len) return std::nullopt;
  return Header(*this, len);
}

connection::Task<std::expected<void, Error>> Relay::flush_with_copy(connection::Connection& destination,
                                                                    bool drop_unprocessed, CopyBuffer* copy) {
  // Must come before begin_flush, which settles the bytes this flush will write.
  if (drop_unprocessed) inner_.drop_unprocessed();
  // The window's flush, written here so that a flush is one coroutine.
  const auto bytes = inner_.begin_flush(copy);
  if (bytes.empty()) co_return std::expected<void, Error>{};
  // Filled in by write_all even when the write fails part way, so that end_flush learns how much
  // was taken as well as whether all of it was.
  std::size_t accepted = 0;
  auto written = co_await destination.write_all(bytes, &accepted);
  // The window's account is settled before the cancellation check below, which may leave the
  // coroutine without returning here.
  inner_.end_flush(bytes.size(), accepted, written.has_value());
  if (!written) {
    co_await rt::unwind_if_cancelled();
    co_return std::unexpected(flushing_error(inner::writing(bytes.size(), written.error())));
  }
  co_return std::expected<void, Error>{};
}

// Makes at most one attempt to read. If 2 of 5 bytes are readable and 1 more arrives, the window
// keeps all 3 and the answer is nullopt; the awaited fetch then goes on from 3 and asks for 2.
std::optional<Header> Relay::header_now(connection::Connection& stream, std::size_t len) {
  const std::size_t have = inner_.readable_len();
  if (have >= len) return Header(*this, len);
  // An error still waiting to be reported blocks further reads, which would overwrite it.
  if (read_failure_) return std::nullopt;
  auto buffer = inner_.begin_read(len - have, std::nullopt);
  // No room: the awaited fetch meets and reports the same.
  if (!buffer) return std::nullopt;
  // The error goes straight into the member. Zero bytes without an error means only that nothing
  // has arrived yet, and the awaited fetch will wait for it.
  const std::size_t n = stream.read_now(*buffer, read_failure_);
  if (n == 0) return std::nullopt;
  (void)inner_.end_read({}, n, len, len - have);
  if (have + n < len) return std::nullopt;
  return Header(*this, len);
}

// Returns true when nothing is left to write, including when nothing was pending. On false the
// pending bytes have not been marked as flushed, so the caller must follow with the awaited flush.
bool Relay::flush_now(connection::Connection& destination, bool drop_unprocessed, CopyBuffer* copy) {
  if (drop_unprocessed) inner_.drop_unprocessed();
  const auto pending = inner_.to_flush();
  if (pending.empty()) return true;
  if (!destination.write_now(pending)) return false;
  // Counted and copied only now that it went whole: a flush that follows a
  // partial write copies the batch once.
  const auto bytes = inner_.begin_flush(copy);
  inner_.end_flush(bytes.size(), bytes.size(), true);
  return true;
}

// Counts the header as processed exactly once. Clearing the length makes later calls do nothing,
// so a message can be loaded first and relayed afterwards without its header being counted twice.
void Message::take_header() noexcept {
  if (!header_len_) return;
  window_->inner().advance_processed(*header_len_);
  header_len_.reset();
}

// The body stays readable and unprocessed, so it still has to be relayed or discarded. The span
// refers to the window's own bytes, and the whole body must fit there. The header is counted even
// if the pull then fails.
connection::Task<std::expected<std::span<const std::uint8_t>, Error>> Message::load(connection::Connection& stream) {
  take_header();
  auto& in = window_->inner();
  if (in.readable_len() < body_len_) {
    auto pulled = co_await in.pull(stream, body_len_, std::nullopt);
    if (!pulled) co_return std::unexpected(body_error(std::move(pulled.error())));
  }
  co_return std::span<const std::uint8_t>(in.readable().first(body_len_));
}

std::optional<std::span<const std::uint8_t>> Message::load_now() noexcept {
  auto& in = window_->inner();
  // Tested with the header included and before take_header, so a refusal changes nothing: a
  // 10-byte body with a 5-byte header needs 15 readable bytes, and 12 give nullopt.
  if (in.readable_len() < header_len_.value_or(0) + body_len_) return std::nullopt;
  take_header();
  return std::span<const std::uint8_t>(in.readable().first(body_len_));
}

bool Message::relay_now() noexcept {
  auto& in = window_->inner();
  const std::size_t total = header_len_.value_or(0) + body_len_;
  // A message without a body needs no more bytes than its header, so neither check applies.
  if (body_len_ > 0) {
    if (in.readable_len() < total) return false;
    // `relay_with_copy` would write out here: leave it to it.
    if (in.short_of_room_after(total)) return false;
  }
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "Relaying message (body len = {})", body_len_);
  }
  take_header();
  in.advance_processed(body_len_);
  return true;
}

// Passes the body on piece by piece, so it may be longer than the window. Returning success does
// not mean the bytes were written: the last pieces wait for a later flush.
connection::Task<std::expected<void, Error>> Message::relay_with_copy(connection::Connection& source,
                                                                      connection::Connection& destination,
                                                                      CopyBuffer* copy) {
  LOG_DEBUG(kTarget, "Relaying message (body len = {})", body_len_);
  take_header();
  auto& in = window_->inner();
  std::size_t remaining = body_len_;
  while (remaining > 0) {
    if (in.readable_len() == 0) {
      // One byte is enough to go on, as the loop takes whatever has arrived.
      auto pulled = co_await in.pull(source, 1, std::nullopt);
      if (!pulled) co_return std::unexpected(body_error(std::move(pulled.error())));
    }
    const std::size_t n = std::min(remaining, in.readable_len());
    in.advance_processed(n);
    remaining -= n;
    // Write out only once the window is nearly used up, so that a window
    // full of small messages costs one write, not one per message.
    if (in.short_of_room()) {
      // The flush comes before readjust, so the processed bytes are written out before the window
      // is rearranged.
      auto flushed = co_await in.flush(destination, copy);
      if (!flushed) co_return std::unexpected(body_error(std::move(flushed.error())));
      in.readjust();
    }
  }
  co_return std::expected<void, Error>{};
}

connection::Task<std::expected<void, Error>> Message::discard(connection::Connection& stream) {
  LOG_DEBUG(kTarget, "Discarding message (body len = {})", body_len_);
  auto& in = window_->inner();
  std::size_t remaining = body_len_ + header_len_.value_or(0);
  // The header is removed together with the body instead of going through take_header, which would
  // leave it to be flushed. If it was already taken, only the body is removed.
  header_len_.reset();
  while (remaining > 0) {
    if (in.readable_len() == 0) {
      auto pulled = co_await in.pull(stream, 1, std::nullopt);
      if (!pulled) co_return std::unexpected(body_error(std::move(pulled.error())));
    }
    // Capped at what is left of this message, so bytes of the next one stay readable.
    const std::size_t n = std::min(remaining, in.readable_len());
    in.remove_readable_front(n);
    remaining -= n;
  }
  co_return std::expected<void, Error>{};
}

// Returns a view into the window and consumes nothing, header included, so the message can still
// be relayed. Kinds other than Query and Parse give an empty text without reading.
connection::Task<std::expected<std::string_view, Error>> Message::query(connection::Connection& stream,
                                                                        FrontendPacket kind) {
  if (kind != FrontendPacket::Query && kind != FrontendPacket::Parse) co_return std::string_view();
  auto& in = window_->inner();
  const std::size_t header = header_len_.value_or(0);
  const std::size_t total = body_len_ + header;
  if (in.readable_len() < total) {
    auto pulled = co_await in.pull(stream, total, total);
    if (!pulled) co_return std::unexpected(body_error(std::move(pulled.error())));
  }
  // Taken only after the pull, which changes what is readable.
  auto body = in.readable().subspan(header, body_len_);
  const auto text_of = [](std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  std::string_view rest = text_of(body);
  auto nul = rest.find('\0');
  // A Parse body starts with the statement's name. For "s1\0select $1\0" the first nul is at 2, 3
  // bytes are dropped, and the next nul at 9 ends the statement. If the second string has no nul,
  // the check below reports it.
  if (kind == FrontendPacket::Parse && nul != std::string_view::npos) {
    rest.remove_prefix(nul + 1);
    nul = rest.find('\0');
  }
  if (nul == std::string_view::npos) co_return std::unexpected(view_query_message("data provided is not nul terminated"));
  const std::string_view text = rest.substr(0, nul);
  for (std::size_t i = 0; i < text.size();) {
    const auto step = base::utf8::decode(text.substr(i));
    if (!step.valid) {
      co_return std::unexpected(
          stringize_query_message(fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i)));
    }
    i += step.len;
  }
  co_return text;
}

connection::Task<std::expected<bool, Error>> Message::query_starts_with(connection::Connection& stream,
                                                                        FrontendPacket kind, std::string_view prefix) {
  if (kind != FrontendPacket::Query && kind != FrontendPacket::Parse) co_return false;
  // Answers early and also keeps the pull below from waiting for bytes past the end of this
  // message.
  if (body_len_ < prefix.size()) co_return false;
  if (kind == FrontendPacket::Parse) {
    auto text = co_await query(stream, kind);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // For Parse the whole statement must equal the prefix, while a Query is compared only on its
    // first bytes, without looking for a terminator or checking its encoding.
    co_return *text == prefix;
  }
  auto& in = window_->inner();
  const std::size_t header = header_len_.value_or(0);
  const std::size_t needed = header + prefix.size();
  if (in.readable_len() < needed) {
    auto pulled = co_await in.pull(stream, needed, std::nullopt);
    if (!pulled) co_return std::unexpected(body_error(std::move(pulled.error())));
  }
  const auto bytes = in.readable().subspan(header, prefix.size());
  co_return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == prefix;
}

connection::Task<std::expected<bool, Error>> Message::query_starts_with_any(
    connection::Connection& stream, FrontendPacket kind, std::span<const std::string_view> upper_prefixes) {
  auto text = co_await query(stream, kind);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return query_hash::text_starts_with_any(*text, upper_prefixes);
}

connection::Task<std::expected<std::int64_t, Error>> Message::query_id(connection::Connection& stream,
                                                                       FrontendPacket kind) {
  // Kinds without a statement text go on with an empty one, so they all share the identifier of
  // the empty text.
  auto text = co_await query(stream, kind);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto normalized = normalize_query(*text);
  // Qualified because the member of the same name would otherwise hide the function that makes the
  // error.
  if (!normalized) co_return std::unexpected(msg_relay::normalize_query());
  co_return query_hash::QueryId::from_query_text(*normalized).value();
}

std::optional<std::string> Message::normalize_query(std::string_view text) noexcept {
  return query_hash::sql::normalize_query(text);
}

}  // namespace msg_relay
