/*
 * Builds one frame at the end of the caller's byte vector: four reserved bytes, the payload
 * straight after them, then the length filled in. One overload set covers commands, whose payload
 * step reports no failure, and replies, which can fail on an item. When a step fails, the vector
 * is cut back to its former length and the error takes a copy of the message.
 */
#include "dunvo/control/encode.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/bincode.hpp"
#include "dunvo/control/command.hpp"
#include "dunvo/control/reply.hpp"

namespace dunvo::control::encode {

namespace {

std::string debug_of(Command c) { return std::string(control::debug(c)); }
std::string debug_of(const reply::Reply& r) { return r.debug(); }

std::expected<void, base::Source> put_payload(Command c, base::bincode::Encoder& out) {
  encode_command(c, out);
  return {};
}

std::expected<void, base::Source> put_payload(const reply::Reply& r, base::bincode::Encoder& out) {
  if (auto e = r.encode(out); !e) return std::unexpected(e.error().as_source());
  return {};
}

// Low byte first, so 26 is stored as 1a 00 00 00. The four bytes from `at` on must already exist.
void put_u32_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

template <typename M>
Error<M> io_error(const base::IoError& cause) {
  Error<M> e;
  e.kind = ErrorKind::Io;
  e.message = "I/O error while encoding command";
  e.source = cause.as_source();
  return e;
}

template <typename M>
Error<M> encoding_error(M data, base::Source cause) {
  Error<M> e;
  e.kind = ErrorKind::Encoding;
  // The text has to be made before `data` is moved into the error, or it would describe a
  // moved-from message.
  e.message = fmt::format("Encoding error on data {}", debug_of(data));
  e.source = std::move(cause);
  e.data.emplace(std::move(data));
  return e;
}

template <typename M>
Error<M> too_big(M data) {
  Error<M> e;
  e.kind = ErrorKind::TooBig;
  e.message = fmt::format("Object {} is too big", debug_of(data));
  e.data.emplace(std::move(data));
  return e;
}

template <typename M>
std::expected<void, Error<M>> DataEncoder<M>::encode(const M& message, std::vector<std::uint8_t>& out) const {
  // The payload is written once, after a length placeholder that is filled
  // in when its size is known.
  const std::size_t start = out.size();
  out.resize(start + 4);
  base::bincode::Encoder enc(out);
  if (auto r = put_payload(message, enc); !r) {
    out.resize(start);
    return std::unexpected(encoding_error<M>(message, std::move(r.error())));
  }
  // Bytes from before the call and the placeholder do not count: with 2 old bytes and a command,
  // 10 - 2 - 4 gives 4.
  const std::size_t size = out.size() - start - 4;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(start);
    return std::unexpected(too_big<M>(message));
  }
  put_u32_at(out, start, static_cast<std::uint32_t>(size));
  return {};
}

// The template bodies are visible only in this file, so a new message type needs its own lines
// here, or its users will not link.
template Error<Command> io_error<Command>(const base::IoError&);
template Error<reply::Reply> io_error<reply::Reply>(const base::IoError&);
template Error<Command> encoding_error<Command>(Command, base::Source);
template Error<reply::Reply> encoding_error<reply::Reply>(reply::Reply, base::Source);
template Error<Command> too_big<Command>(Command);
template Error<reply::Reply> too_big<reply::Reply>(reply::Reply);
template class DataEncoder<Command>;
template class DataEncoder<reply::Reply>;

}  // namespace dunvo::control::encode
