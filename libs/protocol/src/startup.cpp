/*
 * Builds and reads the startup message, which has no type byte: a length, the protocol version,
 * then name and value strings closed by an empty name. Call create, then add_parameter for each
 * pair, then build, which writes the closing byte and fills in the length. Parameters walks the
 * pairs that follow the version.
 */
#include "protocol/startup.hpp"

#include <limits>

#include <fmt/format.h>

namespace protocol::startup {

std::expected<StartupMessageBuilder, base::IoError> StartupMessageBuilder::create(std::span<std::uint8_t> buffer) {
  if (buffer.size() < 8) {
    return std::unexpected(
        base::io_error(base::IoKind::InvalidInput, fmt::format("Buffer is too short: {} < 8", buffer.size())));
  }
  StartupMessageBuilder b(buffer);
  // The size check above guarantees room at offset 4. The first 4 bytes wait for build, since the
  // total is not known yet.
  base::Cursor version(buffer, 4);
  (void)version.put_i32_be(kProtocolVersion);
  return b;
}

std::expected<void, base::IoError> StartupMessageBuilder::add_parameter(c_strings::AsCString name,
                                                                        c_strings::AsCString value) {
  if (auto r = name.write_as_c_string(cursor_); !r) return r;
  return value.write_as_c_string(cursor_);
}

std::expected<std::size_t, base::IoError> StartupMessageBuilder::build() {
  if (auto r = cursor_.put_u8(0); !r) return std::unexpected(std::move(r.error()));
  const std::size_t total = cursor_.position();
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(base::io_error(base::IoKind::InvalidInput, "Too many parameters"));
  }
  if (auto r = cursor_.patch_u32_be(0, static_cast<std::uint32_t>(total)); !r) return std::unexpected(r.error());
  return total;
}

std::optional<std::expected<Parameters::Pair, UnexpectedEnd>> Parameters::next() {
  if (done_) return std::nullopt;
  auto name = c_strings::split_first(rest_);
  // Neither rest_ nor done_ changes on an error, so callers should stop at the first one.
  if (!name) return std::unexpected(UnexpectedEnd());
  if (name->first.empty()) {
    done_ = true;
    return std::nullopt;
  }
  auto value = c_strings::split_first(name->second);
  if (!value) return std::unexpected(UnexpectedEnd());
  rest_ = value->second;
  return Pair{name->first, value->first};
}

}  // namespace protocol::startup
