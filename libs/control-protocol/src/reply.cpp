/*
 * Converts a reply to and from its binary form and prints it on one line or indented over several.
 * The order of the variant's alternatives, the values of Kind and the index in the binary form
 * must agree, because kind() casts the alternative's position. Both list replies have the same
 * shape, an index, a count and the items, and leave each item to its own type's codec. The
 * printers share list helpers that are given a function for one item.
 */
#include "dunvo/control/reply.hpp"

#include <algorithm>

#include "base/escape.hpp"

namespace dunvo::control::reply {

namespace {

using connection::addr::SocketAddr;
using stats::BackendStatus;

// A count is checked against the bytes that remain, but one byte of input
// can still be a hundred bytes of decoded address: reserve no more than
// this up front and let the list grow with what really decodes.
constexpr std::size_t kMaxReserve = 1024;

const char* kind_name(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Clients:
      return "Clients";
    case Reply::Kind::Servers:
      return "Servers";
    case Reply::Kind::Quit:
      return "Quit";
  }
  return "Unknown";
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 4, ' '); }

// A backend state in the multi-line form, starting at the current column
// of a line indented `depth` levels.
void pretty_status(std::string& out, const BackendStatus& s, int depth) {
  out += BackendStatus::kind_name(s.kind());
  out += "(\n";
  indent(out, depth + 1);
  out += s.address().debug();
  out += ",\n";
  // The text is a second field that only the Error state has; it is escaped, so a line break
  // inside it cannot disturb the layout.
  if (s.kind() == BackendStatus::Kind::Error) {
    indent(out, depth + 1);
    base::escape::append_str_debug(out, s.error_text());
    out += ",\n";
  }
  indent(out, depth);
  out += ')';
}

// The caller has already indented the current line. Items get depth + 1 so that a nested block
// closes at its own column: at depth 1 they start at 8 blanks and the closing bracket at 4.
template <typename T, typename Item>
void pretty_list(std::string& out, const std::vector<T>& list, int depth, Item item) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (const auto& v : list) {
    indent(out, depth + 1);
    item(out, v, depth + 1);
    out += ",\n";
  }
  indent(out, depth);
  out += ']';
}

template <typename T, typename Item>
void compact_list(std::string& out, const std::vector<T>& list, Item item) {
  out += '[';
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ", ";
    first = false;
    out += item(v);
  }
  out += ']';
}

}  // namespace

// The pointer leads into this reply and ends with it. Null means another variant; an empty list
// still gives a pointer.
const std::vector<SocketAddr>* Reply::client_list() const noexcept {
  const auto* c = std::get_if<Clients>(&v_);
  return c ? &c->list : nullptr;
}

const std::vector<BackendStatus>* Reply::backend_list() const noexcept {
  const auto* s = std::get_if<Servers>(&v_);
  return s ? &s->list : nullptr;
}

std::string Reply::debug() const {
  std::string out = kind_name(kind());
  // Quit matches neither branch and so prints without parentheses, while an empty client list
  // prints as Clients([]).
  if (const auto* list = client_list()) {
    out += '(';
    compact_list(out, *list, [](const SocketAddr& a) { return a.debug(); });
    out += ')';
  } else if (const auto* list = backend_list()) {
    out += '(';
    compact_list(out, *list, [](const BackendStatus& s) { return s.debug(); });
    out += ')';
  }
  return out;
}

std::string Reply::pretty() const {
  std::string out = kind_name(kind());
  if (kind() == Kind::Quit) return out;
  out += "(\n";
  indent(out, 1);
  if (const auto* list = client_list()) {
    pretty_list(out, *list, 1, [](std::string& o, const SocketAddr& a, int) { o += a.debug(); });
  } else if (const auto* list = backend_list()) {
    pretty_list(out, *list, 1, pretty_status);
  }
  out += ",\n)";
  return out;
}

std::expected<void, connection::addr::EncodeError> Reply::encode(base::bincode::Encoder& out) const {
  // A failure leaves nothing behind in the output.
  const std::size_t start = out.buffer().size();
  out.put_variant(static_cast<std::uint32_t>(kind()));
  std::expected<void, connection::addr::EncodeError> r;
  if (const auto* list = client_list()) {
    out.put_len(list->size());
    for (const auto& a : *list) {
      // The first item that fails ends the loop, and `r` keeps its error for the rollback below.
      if (r = connection::addr::encode(a, out); !r) break;
    }
  } else if (const auto* list = backend_list()) {
    out.put_len(list->size());
    for (const auto& s : *list) {
      if (r = s.encode(out); !r) break;
    }
  }
  // Takes back the index, the count and the items already written, so a failing second address
  // removes the first one too.
  if (!r) out.buffer().resize(start);
  return r;
}

std::expected<Reply, base::bincode::DecodeError> Reply::decode(base::bincode::Decoder& in) {
  auto index = in.get_variant(kVariants);
  if (!index) return std::unexpected(index.error());
  switch (static_cast<Kind>(*index)) {
    case Kind::Clients: {
      // A count larger than the number of bytes left is refused here, before the list is set up or
      // the loop starts.
      auto count = in.get_len(1);
      if (!count) return std::unexpected(count.error());
      std::vector<SocketAddr> list;
      list.reserve(std::min<std::size_t>(*count, kMaxReserve));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto a = connection::addr::decode(in);
        // One bad item discards the items before it; a partial list is not returned.
        if (!a) return std::unexpected(a.error());
        list.push_back(std::move(*a));
      }
      return clients(std::move(list));
    }
    case Kind::Servers: {
      auto count = in.get_len(1);
      if (!count) return std::unexpected(count.error());
      std::vector<BackendStatus> list;
      // A count of 5000 reserves 1024 places, and the vector grows only if more states really
      // decode.
      list.reserve(std::min<std::size_t>(*count, kMaxReserve));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto s = BackendStatus::decode(in);
        if (!s) return std::unexpected(s.error());
        list.push_back(std::move(*s));
      }
      return servers(std::move(list));
    }
    case Kind::Quit:
      return quit();
  }
  // get_variant has already refused 3 and above with this same text; the line covers a kVariants
  // that no longer matches the cases above.
  return std::unexpected(base::bincode::invalid_value(*index, "variant index 0 <= i < 3"));
}

}  // namespace dunvo::control::reply
