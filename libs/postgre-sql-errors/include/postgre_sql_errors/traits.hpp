#pragma once
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

namespace postgre_sql_errors::traits {

// A field that can be written: its type byte and value with the zero.
template <typename F>
concept GenericField = requires(const F& f) {
  { f.view() } -> std::same_as<std::pair<std::uint8_t, std::span<const std::uint8_t>>>;
};

}  // namespace postgre_sql_errors::traits
