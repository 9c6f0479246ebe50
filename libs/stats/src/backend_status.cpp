/*
 * Turns a backend status into readable text and into its binary form and back. encode and decode
 * must agree on the field order: variant index, address, then a text for Error alone. Both return
 * the first failure they meet.
 */
#include "stats/backend_status.hpp"

#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace stats {

const char* BackendStatus::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Establishing:
      return "Establishing";
    case Kind::Error:
      return "Error";
    case Kind::Waiting:
      return "Waiting";
    case Kind::Active:
      return "Active";
  }
  // Reached just for a value outside the four enumerators, which a cast to Kind can produce.
  return "Unknown";
}

std::string BackendStatus::debug() const {
  std::string out = kind_name(kind_);
  out += '(';
  out += address_.debug();
  if (kind_ == Kind::Error) {
    out += ", ";
    base::escape::append_str_debug(out, text_);
  }
  out += ')';
  return out;
}

std::expected<void, connection::addr::EncodeError> BackendStatus::encode(base::bincode::Encoder& out) const {
  // A failure leaves nothing behind in the output.
  const std::size_t start = out.buffer().size();
  // The index goes out before the address can fail, so the error path has to cut it off again
  // while keeping what the buffer held earlier.
  out.put_variant(static_cast<std::uint32_t>(kind_));
  if (auto r = connection::addr::encode(address_, out); !r) {
    out.buffer().resize(start);
    return r;
  }
  if (kind_ == Kind::Error) {
    if (base::utf8::is_utf8(text_)) {
      out.put_str(text_);
    } else {
      out.put_str(base::escape::lossy_utf8(text_));
    }
  }
  return {};
}

std::expected<BackendStatus, base::bincode::DecodeError> BackendStatus::decode(base::bincode::Decoder& in) {
  auto index = in.get_variant(kVariants);
  if (!index) return std::unexpected(index.error());
  auto address = connection::addr::decode(in);
  if (!address) return std::unexpected(address.error());
  // get_variant has already limited the index to 0 to 3, so the cast yields a named kind.
  const auto kind = static_cast<Kind>(*index);
  // Reading a text for another kind would consume bytes belonging to whatever follows the status.
  if (kind == Kind::Error) {
    auto text = in.get_string();
    if (!text) return std::unexpected(text.error());
    return BackendStatus(kind, std::move(*address), std::move(*text));
  }
  return BackendStatus(kind, std::move(*address), {});
}

}  // namespace stats
