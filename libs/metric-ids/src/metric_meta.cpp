/*
 * Renders a registration record as wire bytes or debug text, leaving the length prefix and the
 * escaping to the base helpers.
 */
#include "metric_types/metric_meta.hpp"

#include "base/bincode.hpp"
#include "base/escape.hpp"

namespace metric_types::metric_meta {

void Meta::serialize(std::vector<std::uint8_t>& out) const {
  base::bincode::Encoder enc(out);
  enc.put_str(name);
  enc.put<std::uint64_t>(id.value());
}

std::string Meta::debug() const { return fmt::format("Meta {{ name: {}, id: {} }}", base::escape::str_debug(name), id); }

}  // namespace metric_types::metric_meta
