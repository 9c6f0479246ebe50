#include "scalar.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/escape.hpp"

namespace yaml_strict::detail {

namespace {

bool starts_with_sign(std::string_view s) { return !s.empty() && (s.front() == '+' || s.front() == '-'); }

std::optional<std::uint64_t> parse_radix(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// A leading zero followed by digits only ("0123", "-007") is a text in YAML
// 1.2, not an octal or decimal number.
bool digits_but_not_number(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() <= 1 || s.front() != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  std::string_view u = s;
  if (!u.empty() && u.front() == '+') u.remove_prefix(1);
  if (starts_with_sign(u)) return std::nullopt;
  if (u.starts_with("0x")) {
    std::string_view rest = u.substr(2);
    if (!starts_with_sign(rest)) {
      if (auto v = parse_radix(rest, 16)) return v;
    }
  }
  if (u.starts_with("0o")) {
    std::string_view rest = u.substr(2);
    if (!starts_with_sign(rest)) {
      if (auto v = parse_radix(rest, 8)) return v;
    }
  }
  if (digits_but_not_number(s)) return std::nullopt;
  return parse_radix(u, 10);
}

// A negative integer in the range of a signed 64-bit integer.
std::optional<std::int64_t> parse_negative(std::string_view s) {
  if (s.empty() || s.front() != '-') return std::nullopt;
  std::string_view magnitude_text = s.substr(1);
  int base = 10;
  if (magnitude_text.starts_with("0x")) {
    base = 16;
    magnitude_text.remove_prefix(2);
  } else if (magnitude_text.starts_with("0o")) {
    base = 8;
    magnitude_text.remove_prefix(2);
  } else if (digits_but_not_number(s)) {
    return std::nullopt;
  }
  if (starts_with_sign(magnitude_text)) return std::nullopt;
  auto magnitude = parse_radix(magnitude_text, base);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (*magnitude > limit) return std::nullopt;
  if (*magnitude == limit) return INT64_MIN;
  return -static_cast<std::int64_t>(*magnitude);
}

// [-]digits[.digits][(e|E)[+-]digits] with at least one mantissa digit.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view u = s;
  if (!u.empty() && u.front() == '+') {
    u.remove_prefix(1);
    if (starts_with_sign(u)) return std::nullopt;
  }
  if (u == ".inf" || u == ".Inf" || u == ".INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (!is_decimal_float(u)) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(u.data(), u.data() + u.size(), d);
  // Out of range (1e400) stays a text, as it cannot be a finite number.
  if (ec != std::errc() || ptr != u.data() + u.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

void set_unsigned(Value& out, std::uint64_t v) {
  out.kind = Node::Kind::Int;
  out.negative = false;
  out.unsigned_int = v;
}

void set_signed(Value& out, std::int64_t v) {
  if (v >= 0) return set_unsigned(out, static_cast<std::uint64_t>(v));
  out.kind = Node::Kind::Int;
  out.negative = true;
  out.signed_int = v;
}

void set_float(Value& out, double d) {
  out.kind = Node::Kind::Float;
  out.floating = d;
}

}  // namespace

bool resolve_int(std::string_view text, Value& out) {
  if (auto u = parse_unsigned(text)) {
    set_unsigned(out, *u);
    return true;
  }
  if (auto n = parse_negative(text)) {
    set_signed(out, *n);
    return true;
  }
  return false;
}

bool resolve_float(std::string_view text, Value& out) {
  if (resolve_int(text, out)) {
    set_float(out, out.negative ? static_cast<double>(out.signed_int) : static_cast<double>(out.unsigned_int));
    return true;
  }
  if (auto f = parse_float(text)) {
    set_float(out, *f);
    return true;
  }
  return false;
}

void resolve_plain(std::string_view text, Value& out) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    out.kind = Node::Kind::Null;
    return;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    out.kind = Node::Kind::Bool;
    out.boolean = true;
    return;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    out.kind = Node::Kind::Bool;
    out.boolean = false;
    return;
  }
  if (resolve_int(text, out)) return;
  if (!digits_but_not_number(text)) {
    if (auto f = parse_float(text)) {
      set_float(out, *f);
      return;
    }
  }
  out.kind = Node::Kind::String;
  out.text.assign(text);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest digits that read back to the same number, written out
  // positionally with at least one decimal.
  const std::string s = fmt::format("{}", d);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s.find('.') == std::string::npos ? s + ".0" : s;
  std::string out;
  std::size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  long point = 0;  // digits before the decimal point in the mantissa
  bool seen_point = false;
  for (std::size_t k = i; k < e; ++k) {
    if (s[k] == '.') {
      seen_point = true;
      continue;
    }
    digits += s[k];
    if (!seen_point) ++point;
  }
  point += std::strtol(s.c_str() + e + 1, nullptr, 10);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string unexpected_text(const Value& v, bool secret) {
  switch (v.kind) {
    case Node::Kind::Null:
      return "unit value";
    case Node::Kind::Bool:
      return secret ? "boolean" : fmt::format("boolean `{}`", v.boolean);
    case Node::Kind::Int:
      if (secret) return "integer";
      return v.negative ? fmt::format("integer `{}`", v.signed_int) : fmt::format("integer `{}`", v.unsigned_int);
    case Node::Kind::Float:
      return secret ? "floating point" : fmt::format("floating point `{}`", float_text(v.floating));
    case Node::Kind::String:
      return secret ? "string" : "string " + base::escape::str_debug(v.text);
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Map:
      return "map";
    case Node::Kind::Tagged:
      return "enum";
  }
  return "value";
}

std::string key_segment(const Value& key) {
  switch (key.kind) {
    case Node::Kind::String:
      return key.text;
    case Node::Kind::Int:
      return key.negative ? std::to_string(key.signed_int) : std::to_string(key.unsigned_int);
    case Node::Kind::Bool:
      return key.boolean ? "true" : "false";
    case Node::Kind::Float:
      return float_text(key.floating);
    case Node::Kind::Null:
      return "~";
    default:
      return "?";
  }
}

void append_canonical(std::string& out, const Value& v) {
  switch (v.kind) {
    case Node::Kind::Null:
      out += 'n';
      return;
    case Node::Kind::Bool:
      out += v.boolean ? "b1" : "b0";
      return;
    case Node::Kind::Int:
      out += v.negative ? fmt::format("i-{};", -(v.signed_int + 1)) : fmt::format("i{};", v.unsigned_int);
      return;
    case Node::Kind::Float: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v.floating, sizeof bits);
      out += fmt::format("f{};", bits);
      return;
    }
    case Node::Kind::String:
      out += fmt::format("s{}:", v.text.size());
      out += v.text;
      return;
    case Node::Kind::Sequence:
      out += fmt::format("[{}:", v.items.size());
      for (const auto& item : v.items) append_canonical(out, *item);
      out += ']';
      return;
    case Node::Kind::Map:
      out += fmt::format("{{{}:", v.entries.size());
      for (const auto& e : v.entries) {
        append_canonical(out, *e.key);
        append_canonical(out, *e.value);
      }
      out += '}';
      return;
    case Node::Kind::Tagged:
      out += fmt::format("!{}:", v.text.size());
      out += v.text;
      append_canonical(out, *v.tagged);
      return;
  }
}

}  // namespace yaml_strict::detail
