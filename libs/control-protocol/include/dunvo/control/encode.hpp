#pragma once
// The frame writer: a u32 little-endian payload length, then the payload.
//
//   std::vector<std::uint8_t> out;
//   encode::DataEncoder<Command>().encode(Command::Servers, out);  // 04 00 00 00 01 00 00 00
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io_error.hpp"

namespace dunvo::control::encode {

enum class ErrorKind {
  Io,        // "I/O error while encoding command"
  Encoding,  // "Encoding error on data {debug form}"
  TooBig,    // "Object {debug form} is too big"
};

// Carries the message back for Encoding and TooBig. The texts say "command"
// whichever message it is.
template <typename M>
struct Error : base::Error<ErrorKind> {
  std::optional<M> data;
};

template <typename M>
Error<M> io_error(const base::IoError& cause);
template <typename M>
Error<M> encoding_error(M data, base::Source cause);
template <typename M>
Error<M> too_big(M data);

// Instantiated for Command and reply::Reply.
template <typename M>
class DataEncoder {
 public:
  // Appends one frame to `out`. On an error `out` is as it was.
  std::expected<void, Error<M>> encode(const M& message, std::vector<std::uint8_t>& out) const;
};

}  // namespace dunvo::control::encode
