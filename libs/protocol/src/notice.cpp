/*
 * Renders a notice body as text, one line per field: it reads a type byte, then lets the field
 * parser take the value, until a zero type byte ends the list.
 */
#include "protocol/notice.hpp"

#include "base/log.hpp"
#include "postgre_sql_errors/field.hpp"

namespace protocol::notice {

std::string NoticeResponseFormatter::to_string() const {
  using Field = postgre_sql_errors::field::FieldBorrowed<postgre_sql_errors::field::severity::NoticeSeverity>;
  std::string out;
  bool first = true;
  std::span<const std::uint8_t> rest = body_;
  while (true) {
    // An exhausted body counts as a terminator, so a missing final zero byte still yields the
    // fields read.
    const std::uint8_t type = rest.empty() ? 0 : rest.front();
    if (!rest.empty()) rest = rest.subspan(1);
    if (type == 0) {
      if (!rest.empty()) {
        LOG_WARN("protocol::notice", "Terminator message detected, but notice response contains additional {} byte(s)",
                 rest.size());
      }
      return out;
    }
    auto f = Field::parse(type, rest);
    if (!first) out += '\n';
    if (!f) {
      out += fmt::format("[Invalid error field: {}]", f.error().message);
      return out;
    }
    out += postgre_sql_errors::field::to_string(*f);
    first = false;
  }
}

}  // namespace protocol::notice
