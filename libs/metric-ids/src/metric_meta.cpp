#include "metric_types/metric_meta.hpp"

#include "base/bincode.hpp"

namespace metric_types::metric_meta {

void Meta::serialize(std::vector<std::uint8_t>& out) const {
  base::bincode::Encoder enc(out);
  enc.put_str(name);
  enc.put<std::uint64_t>(id.value());
}

std::string Meta::debug() const { return fmt::format("Meta {{ name: {}, id: {} }}", quoted(name), id); }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace metric_types::metric_meta
