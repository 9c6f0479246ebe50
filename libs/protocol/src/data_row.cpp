/*
 * Decodes the body of a data row: a big-endian 16-bit column count, then for each column a 32-bit
 * length and that many bytes. parse looks only at the count and gives the remaining bytes to an
 * iterator, which decodes one column per call. A bad length is therefore reported only when its
 * column is reached, after earlier columns were handed out.
 */
#include "protocol/data_row.hpp"

#include <fmt/format.h>

#include "base/io_error.hpp"

namespace protocol::data_row {

namespace {
base::Source fill_error() {
  return base::io_error(base::IoKind::UnexpectedEof, "failed to fill whole buffer").as_source();
}
}  // namespace

std::expected<DataRowIterator, Error> DataRow::parse(std::span<const std::uint8_t> body) {
  if (body.size() < 2) {
    return std::unexpected(Error(ErrorKind::ReadingColumnsCount, "Unable to read the amount of columns", fill_error()));
  }
  // The signed cast turns counts with the top bit set negative: FF FF becomes -1 and is rejected.
  const auto count = static_cast<std::int16_t>((body[0] << 8) | body[1]);
  if (count < 0) {
    Error e(ErrorKind::InvalidColumnsCount, fmt::format("Invalid columns count {}", count));
    e.count = count;
    return std::unexpected(std::move(e));
  }
  return DataRowIterator(static_cast<std::size_t>(count), body.subspan(2));
}

std::optional<std::expected<Value, Error>> DataRowIterator::next() {
  if (index_ >= count_) return std::nullopt;
  const std::size_t column = index_;
  if (rest_.size() < 4) {
    rest_ = {};
    // Moving index_ to the end makes the error final: the next call returns nullopt.
    index_ = count_;
    Error e(ErrorKind::ReadingValueLength, fmt::format("Unable to read the length of a column #{}", column),
            fill_error());
    e.column = column;
    return std::unexpected(std::move(e));
  }
  const auto length = static_cast<std::int32_t>((std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) |
                                                 (std::uint32_t{rest_[2]} << 8) | std::uint32_t{rest_[3]});
  rest_ = rest_.subspan(4);
  // Length -1 is NULL and takes no bytes; length 0 gives a value that is present but empty.
  if (length == -1) {
    ++index_;
    return Value{};
  }
  // A negative length other than -1, or one running past the body, is a
  // lying peer: nothing of it is read.
  if (length < 0 || static_cast<std::size_t>(length) > rest_.size()) {
    index_ = count_;
    Error e(ErrorKind::InvalidColumnValueLength,
            fmt::format("Invalid column value length {} of a column #{}", length, column));
    e.column = column;
    e.length = length;
    return std::unexpected(std::move(e));
  }
  auto value = rest_.first(static_cast<std::size_t>(length));
  rest_ = rest_.subspan(static_cast<std::size_t>(length));
  ++index_;
  return Value{value};
}

}  // namespace protocol::data_row
