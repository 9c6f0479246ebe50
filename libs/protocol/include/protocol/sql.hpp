#pragma once
// The simple Query message ('Q').
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/io_error.hpp"
#include "c_strings/as_c_string.hpp"

namespace protocol::sql {

// Writes 'Q', the length and the query as a C string from the start of
// `area`; returns the bytes written (the C string's length + 5). A text too
// long for the length field is refused before anything is written.
std::expected<std::size_t, base::IoError> simple_query(std::span<std::uint8_t> area, c_strings::AsCString query);

}  // namespace protocol::sql
