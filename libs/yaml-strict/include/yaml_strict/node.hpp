#pragma once
// A read-only view of one value of a parsed YAML document, with the path
// that led to it ("server.connections[0].backends") and its position, so
// that every error it makes names both.
//
// Scalars are typed by the YAML 1.2 core schema: only true/false (also
// True/TRUE/False/FALSE) are booleans, so yes/no/on/off are texts; integers
// are decimal, 0x hexadecimal or 0o octal; ~, null, Null, NULL and the empty
// scalar are null; a quoted scalar is always a text. The accessors are
// strict: a number is not a text, a text is not a number, and durations and
// byte sizes are read from texts only.
//
// Null reads as an empty sequence or an empty map; `optional` fields read
// null as absent.
//
// A node marked secret (a password) never shows its value in an error: the
// error names only the kind of value found ("invalid type: integer,
// expected a string"). The mark passes on to everything below the node.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "yaml_strict/error.hpp"

namespace yaml_strict {

namespace detail {
struct Value;
struct Tree;
}  // namespace detail

class Node;
struct Entry;
struct Variant;

// How an enumeration value may be written:
//   Name: a text that is the variant's name (a variant without data);
//   Tag:  a tagged value, the tag naming the variant (!file /var/log/x);
//   Map:  a map with exactly one key, the variant's name, over its data.
enum class EnumForm : unsigned { Name = 1, Tag = 2, Map = 4 };
constexpr EnumForm operator|(EnumForm a, EnumForm b) {
  return static_cast<EnumForm>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool allows(EnumForm set, EnumForm form) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(form)) != 0;
}

enum class Field { Plain, Secret };

// Reading a value of type T: `Decode<T>::decode(node)`. Provided for texts,
// booleans, integers, floating point, std::chrono::nanoseconds (durations),
// std::optional, std::vector and maps keyed by text; any type with
// `static std::expected<T, Error> from_yaml(const Node&)` reads through it.
template <class T>
struct Decode {
  static std::expected<T, Error> decode(const Node& node)
    requires requires { { T::from_yaml(std::declval<const Node&>()) } -> std::same_as<std::expected<T, Error>>; }
  {
    return T::from_yaml(node);
  }
};

class Node {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Map, Tagged };

  // A null value at the root, without position: what an empty text reads as.
  Node();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  // "." for the root; map keys joined by ".", sequence indexes in brackets.
  const std::string& path() const { return path_; }
  std::optional<Mark> mark() const;
  bool is_secret() const { return secret_; }
  // This node, marked secret.
  Node secret() const;

  // The text of a String node, borrowed from the document; none otherwise.
  std::optional<std::string_view> text() const;

  // Scalars. Each fails with "invalid type: <what was found>, expected <x>",
  // and a number out of range with "invalid value: ...".
  std::expected<std::string, Error> str() const;                          // "a string"
  std::expected<std::string, Error> str(std::string_view expecting) const;
  std::expected<bool, Error> boolean() const;                             // "a boolean"
  std::expected<std::uint64_t, Error> u64() const;                        // "u64"
  std::expected<std::uint64_t, Error> usize() const;                      // "usize"
  std::expected<std::int64_t, Error> i64() const;                         // "i64"
  std::expected<double, Error> f64() const;                               // "f64"
  std::expected<std::uint64_t, Error> unsigned_int(std::uint64_t max, std::string_view expecting) const;
  std::expected<std::int64_t, Error> signed_int(std::int64_t min, std::int64_t max, std::string_view expecting) const;
  // A human-readable duration text ("1 min 30 sec"); "a duration" is expected.
  std::expected<std::chrono::nanoseconds, Error> duration() const;

  // Collections, in file order; null reads as empty.
  std::expected<std::vector<Node>, Error> items() const;       // "a sequence"
  std::expected<std::vector<Entry>, Error> map_entries() const; // "a map"
  // The value under a text key of this map; none when absent or not a map.
  std::optional<Node> find(std::string_view key) const;

  template <class T>
  std::expected<T, Error> as() const {
    return Decode<T>::decode(*this);
  }
  // A required key of this map: "missing field `key`" when absent.
  template <class T>
  std::expected<T, Error> get(std::string_view key, Field field = Field::Plain) const;
  // An optional key of this map: absent or null gives none.
  template <class T>
  std::expected<std::optional<T>, Error> optional(std::string_view key, Field field = Field::Plain) const;

  // The tag of a Tagged node without its leading '!' ("file" for !file).
  std::optional<std::string_view> tag() const;
  // The value under the tag of a Tagged node; this node otherwise.
  Node untagged() const;

  // An enumeration value in the given forms. `expecting` names the enum in
  // type errors ("enum Address"). An unknown name fails with
  // "unknown variant `x`, expected ...", a map key that is not a text with
  // "invalid type: ..., expected variant identifier".
  std::expected<Variant, Error> enum_variant(std::string_view expecting, std::span<const std::string_view> variants,
                                             EnumForm forms = EnumForm::Name) const;
  std::expected<Variant, Error> enum_variant(std::string_view expecting, std::initializer_list<std::string_view> variants,
                                             EnumForm forms = EnumForm::Name) const;

  // Errors about this node, with its path and position.
  Error invalid_type(std::string_view expecting) const;
  Error invalid_value(std::string_view expecting) const;
  Error invalid_length(std::size_t length, std::string_view expecting) const;
  Error missing_field(std::string_view field) const;
  Error duplicate_field(std::string_view field) const;
  Error unknown_field(std::string_view field, std::span<const std::string_view> expected) const;
  Error unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) const {
    return unknown_field(field, std::span<const std::string_view>(expected.begin(), expected.size()));
  }
  Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const;
  Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) const {
    return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
  }
  // "no variant of enum X found in flattened data"
  Error no_variant_in_flattened(std::string_view enum_name) const;
  // "data did not match any variant of untagged enum X"
  Error no_untagged_variant(std::string_view enum_name) const;
  // Any other text. The caller must not put a secret in it.
  Error custom(std::string_view message) const;

 private:
  friend class Document;
  friend struct Variant;
  Node(std::shared_ptr<const detail::Tree> tree, const detail::Value* value, std::string path, bool secret);
  Node child(const detail::Value* value, std::string path) const;
  Node key_node(const detail::Value* key) const;
  std::string child_path_for_key(const detail::Value* key) const;
  std::string child_path_for_index(std::size_t index) const;
  // What was found, as the error texts show it: "integer `30`", "map", ...
  std::string unexpected() const;
  Error located(ErrorKind kind, std::string_view message) const;

  std::shared_ptr<const detail::Tree> tree_;
  const detail::Value* value_;
  std::string path_;
  bool secret_ = false;
};

// One entry of a map, in file order. The key node reports at the map's path.
struct Entry {
  Node key;
  Node value;
  // The key when it is a text.
  std::optional<std::string_view> key_text() const { return key.text(); }
};

// The first entry, in file order, whose key is one of `keys`: the way a
// flattened enumeration picks its variant among entries set aside.
std::optional<Entry> first_entry_among(std::span<const Entry> entries, std::initializer_list<std::string_view> keys);

// A recognised enumeration value.
struct Variant {
  std::size_t index = 0;      // position of the name in the list given
  std::string_view name;      // that name
  Node node;                  // the whole enumeration value
  std::optional<Node> data;   // the value under a tag or a map key; none for a bare name

  // The data of a variant that carries some; a bare name fails with
  // "invalid type: unit variant, expected newtype variant".
  std::expected<Node, Error> newtype() const;
  // A variant without data; data other than null fails with
  // "invalid type: newtype variant, expected unit variant".
  std::expected<void, Error> unit() const;
};

inline std::expected<Variant, Error> Node::enum_variant(std::string_view expecting,
                                                       std::initializer_list<std::string_view> variants,
                                                       EnumForm forms) const {
  return enum_variant(expecting, std::span<const std::string_view>(variants.begin(), variants.size()), forms);
}

// ---- built-in decoders ----

template <>
struct Decode<std::string> {
  static std::expected<std::string, Error> decode(const Node& n) { return n.str(); }
};
template <>
struct Decode<bool> {
  static std::expected<bool, Error> decode(const Node& n) { return n.boolean(); }
};
template <>
struct Decode<double> {
  static std::expected<double, Error> decode(const Node& n) { return n.f64(); }
};
template <>
struct Decode<std::chrono::nanoseconds> {
  static std::expected<std::chrono::nanoseconds, Error> decode(const Node& n) { return n.duration(); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8)
struct Decode<T> {
  static std::expected<T, Error> decode(const Node& n) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = n.unsigned_int(std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = n.signed_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static std::expected<std::optional<T>, Error> decode(const Node& n) {
    if (n.is_null()) return std::optional<T>{};
    auto v = Decode<T>::decode(n);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static std::expected<std::vector<T>, Error> decode(const Node& n) {
    auto items = n.items();
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<T> out;
    out.reserve(items->size());
    for (const Node& item : *items) {
      auto v = Decode<T>::decode(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

namespace detail {
template <class M>
std::expected<M, Error> decode_text_keyed_map(const Node& n) {
  auto entries = n.map_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  M out;
  for (const Entry& e : *entries) {
    auto k = e.key.str();
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = Decode<typename M::mapped_type>::decode(e.value);
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}
}  // namespace detail

template <class T>
struct Decode<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, Error> decode(const Node& n) {
    return detail::decode_text_keyed_map<std::map<std::string, T>>(n);
  }
};
template <class T>
struct Decode<std::unordered_map<std::string, T>> {
  static std::expected<std::unordered_map<std::string, T>, Error> decode(const Node& n) {
    return detail::decode_text_keyed_map<std::unordered_map<std::string, T>>(n);
  }
};

// ---- keyed access ----

template <class T>
std::expected<T, Error> Node::get(std::string_view key, Field field) const {
  if (kind() != Kind::Map && kind() != Kind::Null) return std::unexpected(invalid_type("a map"));
  auto found = find(key);
  if (!found) return std::unexpected(missing_field(key));
  return Decode<T>::decode(field == Field::Secret ? found->secret() : *found);
}

template <class T>
std::expected<std::optional<T>, Error> Node::optional(std::string_view key, Field field) const {
  if (kind() != Kind::Map && kind() != Kind::Null) return std::unexpected(invalid_type("a map"));
  auto found = find(key);
  if (!found || found->is_null()) return std::optional<T>{};
  auto v = Decode<T>::decode(field == Field::Secret ? found->secret() : *found);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace yaml_strict
