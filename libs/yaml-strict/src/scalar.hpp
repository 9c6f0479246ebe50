#pragma once
// Typing of scalars by the YAML 1.2 core schema, and the texts that show a
// value in error messages.
#include <optional>
#include <string>
#include <string_view>

#include "value.hpp"

namespace yaml_strict::detail {

// A plain (unquoted, untagged) scalar: null, boolean, integer, float or text.
void resolve_plain(std::string_view text, Value& out);
// An integer text as an explicit !!int tag reads it; false when it is none.
bool resolve_int(std::string_view text, Value& out);
// A number text as an explicit !!float tag reads it; false when it is none.
bool resolve_float(std::string_view text, Value& out);

// A floating-point number in the errors' form: positional notation with at
// least one decimal ("1000.0", "0.5"), or inf, -inf, NaN.
std::string float_text(double d);

// What a value is, as "invalid type"/"invalid value" errors show it:
// "integer `30`", "string \"x\"", "map"; without the value when `secret`.
std::string unexpected_text(const Value& v, bool secret);

// The path segment of a map key: the text of a scalar key, "?" otherwise.
std::string key_segment(const Value& key);

// A form of a key that equal keys share, for finding repeated keys.
void append_canonical(std::string& out, const Value& v);

}  // namespace yaml_strict::detail
