#include "human_byte_size/human_size.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace human_byte_size {

Error initial_parsing(std::string grammar_error) {
  return Error(ErrorKind::InitialParsing, "Initial parsing error.", base::make_source(std::move(grammar_error)));
}

Error amount_parsing(std::string_view amount) {
  return Error(ErrorKind::AmountParsing, "Amount parsing error.",
               base::make_source(fmt::format("invalid decimal number \"{}\"", amount)));
}

Error unknown_unit(std::string_view unit) {
  return Error(ErrorKind::UnknownUnit, "Unknown unit.", base::make_source(fmt::format("unit \"{}\"", unit)));
}

Error too_large(std::string_view amount, std::string_view unit) {
  return Error(ErrorKind::TooLarge, "Result is too large.",
               base::make_source(fmt::format("{} {} does not fit in 64 bits", amount, unit)));
}

std::string config_error_text(std::string_view text, const Error& error) {
  return fmt::format("Can't parse \"{}\" as bytes amount: {}", text, error.message);
}

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

std::string_view trim_start_unicode(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A matcher for the size grammar. White space between the elements of every
// rule, also between the digits of a number, is any run of U+0020:
//
//   integer = digit+
//   float   = integer "." integer* | integer
//   number  = float | integer
//   unit    = "KB" | "MB" | "B" | "GB"
//   expr    = start number unit? end
//
// The number's text therefore may hold blanks ("1 0"); the decimal reader
// refuses those later, which keeps "not a size" and "not a number" apart.
class Matcher {
 public:
  explicit Matcher(std::string_view text) : s_(text) {}

  struct Match {
    std::string_view number;
    std::string_view unit;  // empty when absent
  };

  std::expected<Match, std::string> run() {
    skip();
    const std::size_t number_start = pos_;
    if (!integer()) return std::unexpected(expected_here("a digit"));
    std::size_t number_end = pos_;
    {
      const std::size_t save = pos_;
      skip();
      if (peek() == '.') {
        ++pos_;
        number_end = pos_;
        const std::size_t before_digits = pos_;
        skip();
        if (integer()) {
          number_end = pos_;
        } else {
          pos_ = before_digits;
        }
      } else {
        pos_ = save;
      }
    }
    skip();
    std::string_view unit;
    for (std::string_view u : {"KB", "MB", "B", "GB"}) {
      if (s_.substr(pos_).starts_with(u)) {
        unit = s_.substr(pos_, u.size());
        pos_ += u.size();
        break;
      }
    }
    skip();
    if (pos_ != s_.size()) {
      return std::unexpected(expected_here(unit.empty() ? "a unit (B, KB, MB, GB) or the end of the text"
                                                        : "the end of the text"));
    }
    return Match{s_.substr(number_start, number_end - number_start), unit};
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // digit (blank* digit)*
  bool integer() {
    if (!is_digit(peek())) return false;
    ++pos_;
    for (;;) {
      const std::size_t save = pos_;
      skip();
      if (!is_digit(peek())) {
        pos_ = save;
        return true;
      }
      ++pos_;
    }
  }
  std::string expected_here(std::string_view what) const {
    if (pos_ >= s_.size()) return fmt::format("expected {} at the end of the text", what);
    return fmt::format("expected {} at byte {}", what, pos_ + 1);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::uint64_t unit_value(std::string_view unit) {
  if (unit == "KB") return kKiB;
  if (unit == "MB") return kMiB;
  if (unit == "GB") return kGiB;
  return 1;
}

// Reads digits with at most one point ("1", "1.", "1.5"). A value too large
// for a double reads as infinity, one too small as zero.
std::optional<double> read_decimal(std::string_view text) {
  if (text.empty() || text.find(' ') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool whole_part_nonzero = text.substr(0, text.find('.')).find_first_not_of('0') != std::string_view::npos;
    return whole_part_nonzero ? HUGE_VAL : 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The unit's amount as the shortest decimal that reads back to the same
// double, never in exponent form.
void append_fraction(std::string& out, std::uint64_t bytes, std::uint64_t unit) {
  if (bytes % unit == 0) {
    fmt::format_to(std::back_inserter(out), "{}", bytes / unit);
    return;
  }
  const double value = static_cast<double>(bytes) / static_cast<double>(unit);
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, ec == std::errc{} ? end : buf);
}

}  // namespace

std::expected<HumanSize, Error> HumanSize::parse(std::string_view text) {
  const std::string_view trimmed = trim_start_unicode(text);
  auto match = Matcher(trimmed).run();
  if (!match) return std::unexpected(initial_parsing(std::move(match.error())));

  const std::string_view amount = trim_blanks(match->number);
  const auto value = read_decimal(amount);
  if (!value) return std::unexpected(amount_parsing(amount));

  const double product = *value * static_cast<double>(unit_value(match->unit));
  // 2^64 itself does not fit: the largest count is 2^64 - 1. Any double below
  // 2^64 truncates to within one byte of the exact product.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(product < kTwoTo64)) {
    return std::unexpected(too_large(amount, match->unit.empty() ? std::string_view("B") : match->unit));
  }
  return HumanSize(product <= 0 ? 0 : static_cast<std::uint64_t>(product));
}

std::string HumanSize::to_string() const {
  Unit unit = unit_;
  if (unit == Unit::Auto) {
    unit = bytes_ < kKiB ? Unit::B : bytes_ < kMiB ? Unit::KB : bytes_ < kGiB ? Unit::MB : Unit::GB;
  }
  std::string out;
  switch (unit) {
    case Unit::KB:
      append_fraction(out, bytes_, kKiB);
      out += " KB";
      break;
    case Unit::MB:
      append_fraction(out, bytes_, kMiB);
      out += " MB";
      break;
    case Unit::GB:
      append_fraction(out, bytes_, kGiB);
      out += " GB";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "{} B", bytes_);
      break;
  }
  return out;
}

}  // namespace human_byte_size
