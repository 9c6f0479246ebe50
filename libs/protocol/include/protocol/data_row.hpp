#pragma once
// DataRow ('D') bodies, read column by column without copying.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace protocol::data_row {

enum class ErrorKind : std::uint8_t {
  ReadingColumnsCount,
  InvalidColumnsCount,
  ReadingValueLength,
  InvalidColumnValueLength,
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  std::int16_t count = 0;   // InvalidColumnsCount
  std::size_t column = 0;   // ReadingValueLength, InvalidColumnValueLength (from 0)
  std::int32_t length = 0;  // InvalidColumnValueLength
};

// One column: its bytes, or nothing for SQL NULL.
using Value = std::optional<std::span<const std::uint8_t>>;

class DataRowIterator {
 public:
  // The next column, nothing after the last one, or an error. After an error
  // the row is finished: later columns cannot be located.
  std::optional<std::expected<Value, Error>> next();
  std::size_t columns() const noexcept { return count_; }

 private:
  friend struct DataRow;
  DataRowIterator(std::size_t count, std::span<const std::uint8_t> rest) noexcept : count_(count), rest_(rest) {}
  std::size_t count_;
  std::size_t index_ = 0;
  std::span<const std::uint8_t> rest_;
};

struct DataRow {
  static std::expected<DataRowIterator, Error> parse(std::span<const std::uint8_t> body);
};

}  // namespace protocol::data_row
