// Fuzz target for the lexer, the normaliser and the prefix test (AFL++ or
// libFuzzer entry point; see run.sh). Any input: no crash, no read outside
// the input (ASan), tokens that tile the input in order, and a normaliser
// that gives the same answer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "msg_relay/query_hash/prefix.hpp"
#include "msg_relay/query_hash/query_id.hpp"
#include "msg_relay/query_hash/sql.hpp"
#include "sql_lexer/lexer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void lex_all(std::string_view text) {
  sql_lexer::Lexer lexer(text);
  const char* last_end = text.data();
  for (;;) {
    const auto next = lexer.next();
    if (!next) {
      if (lexer.failure()) {
        check(lexer.failure()->offset <= text.size());
        check(!lexer.next().has_value());
      }
      return;
    }
    const std::string_view token = next->text;
    check(!token.empty());
    check(token.data() >= last_end && token.data() + token.size() <= text.data() + text.size());
    last_end = token.data() + token.size();
  }
}

void normalize(std::string_view text) {
  const auto first = msg_relay::query_hash::sql::normalize_query(text);
  const auto second = msg_relay::query_hash::sql::normalize_query(text);
  check(first == second);
  if (first) {
    check(base::utf8::is_utf8(*first));
    (void)msg_relay::query_hash::QueryId::from_query_text(*first);
  }
}

// The input with every ill-formed sequence dropped, so that most inputs also
// reach the Unicode paths of the normaliser.
std::string well_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = base::utf8::decode(bytes.substr(i));
    if (step.valid) out.append(bytes.substr(i, step.len));
    i += step.len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that ASan sees any read past the end.
  const std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  lex_all(text);
  normalize(text);
  normalize(well_formed(text));
  constexpr std::string_view kPrefixes[] = {"BEGIN", "START TRANSACTION"};
  (void)msg_relay::query_hash::text_starts_with_any(text, kPrefixes);
  return 0;
}
