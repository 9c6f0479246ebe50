/*
 * Gives typed access to a parsed YAML tree, with errors that name the place they are about. A node
 * pairs a raw pointer to one value with a shared pointer to the tree that owns it, so it can
 * outlive the Document it came from. Moving to a key, an item or a tagged value makes a new node
 * that takes over the tree and the secret mark. Readers check the value's kind first, then its
 * range or text, and errors about a node go through located, which adds path and position.
 */
#include "yaml_strict/node.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.hpp"
#include "scalar.hpp"
#include "value.hpp"

namespace yaml_strict {

namespace {
// A default node holds no tree, so its value must live elsewhere: a function-local static, built
// on first use and kept until the program ends. With it, the methods can dereference value_
// without a null check.
const detail::Value& absent_document() {
  static const detail::Value null_value;
  return null_value;
}
}  // namespace

Node::Node() : value_(&absent_document()), path_(".") {}

Node::Node(std::shared_ptr<const detail::Tree> tree, const detail::Value* value, std::string path, bool secret)
    : tree_(std::move(tree)), value_(value), path_(std::move(path)), secret_(secret) {}

Node Node::child(const detail::Value* value, std::string path) const { return Node(tree_, value, std::move(path), secret_); }

// A key adds no path segment of its own: an error about it names the map's path but carries the
// key's own position.
Node Node::key_node(const detail::Value* key) const { return Node(tree_, key, path_, secret_); }

std::string Node::child_path_for_key(const detail::Value* key) const {
  std::string segment = detail::key_segment(*key);
  // The root's "." is dropped, so lifetime below server becomes "server.lifetime", not
  // "..server.lifetime".
  if (path_ == ".") return segment;
  return path_ + "." + segment;
}

std::string Node::child_path_for_index(std::size_t index) const {
  // Gives "server.connections[0]" below a key and plain "[0]" when the root is the sequence.
  return fmt::format("{}[{}]", path_ == "." ? "" : path_, index);
}

Node::Kind Node::kind() const { return value_->kind; }

std::optional<Mark> Node::mark() const { return value_->mark; }

// Returns a marked copy and leaves this node as it was. No method here clears the mark again, and
// child and key_node copy it downward.
Node Node::secret() const { return Node(tree_, value_, path_, true); }

std::optional<std::string_view> Node::text() const {
  if (value_->kind != Kind::String) return std::nullopt;
  // The view points into the tree, so copy the text if it must outlast the nodes and the document
  // that hold the tree.
  return std::string_view(value_->text);
}

// ---- scalars ----

std::expected<std::string, Error> Node::str() const { return str("a string"); }

std::expected<std::string, Error> Node::str(std::string_view expecting) const {
  if (value_->kind != Kind::String) return std::unexpected(invalid_type(expecting));
  return value_->text;
}

std::expected<bool, Error> Node::boolean() const {
  if (value_->kind != Kind::Bool) return std::unexpected(invalid_type("a boolean"));
  return value_->boolean;
}

std::expected<std::uint64_t, Error> Node::u64() const {
  return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::expected<std::uint64_t, Error> Node::usize() const {
  return unsigned_int(std::numeric_limits<std::size_t>::max(), "usize");
}

std::expected<std::int64_t, Error> Node::i64() const {
  return signed_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

std::expected<std::uint64_t, Error> Node::unsigned_int(std::uint64_t max, std::string_view expecting) const {
  if (value_->kind != Kind::Int) return std::unexpected(invalid_type(expecting));
  // Zero and above sit in unsigned_int, which leaves room for the full u64 range; a negative
  // number is flagged and sits in signed_int. Wrong sign and excess both count as a bad value, not
  // a bad type: with a max of 255, -1 and 300 fail here.
  if (value_->negative || value_->unsigned_int > max) return std::unexpected(invalid_value(expecting));
  return value_->unsigned_int;
}

std::expected<std::int64_t, Error> Node::signed_int(std::int64_t min, std::int64_t max,
                                                    std::string_view expecting) const {
  if (value_->kind != Kind::Int) return std::unexpected(invalid_type(expecting));
  if (value_->negative) {
    // With an i8 minimum of -128, -129 is refused.
    if (value_->signed_int < min) return std::unexpected(invalid_value(expecting));
    return value_->signed_int;
  }
  // The sign of max is tested first, because a negative max cast to unsigned would become a huge
  // limit. Passing this check also means the cast below cannot change the value: for i8, 127
  // passes and 128 does not.
  if (max < 0 || value_->unsigned_int > static_cast<std::uint64_t>(max)) {
    return std::unexpected(invalid_value(expecting));
  }
  return static_cast<std::int64_t>(value_->unsigned_int);
}

std::expected<double, Error> Node::f64() const {
  switch (value_->kind) {
    case Kind::Float:
      return value_->floating;
    case Kind::Int:
      // Integers are accepted, so 30 reads as 30.0; magnitudes above 2^53 may be rounded to the
      // nearest double.
      return value_->negative ? static_cast<double>(value_->signed_int) : static_cast<double>(value_->unsigned_int);
    default:
      return std::unexpected(invalid_type("f64"));
  }
}

std::expected<std::chrono::nanoseconds, Error> Node::duration() const {
  constexpr std::string_view kExpecting = "a duration";
  // A bare 30 is refused by kind, before any parsing. A text that does not parse is an invalid
  // value, and the parser's own reason is not passed on.
  if (value_->kind != Kind::String) return std::unexpected(invalid_type(kExpecting));
  auto parsed = base::duration::parse(value_->text);
  if (!parsed) return std::unexpected(invalid_value(kExpecting));
  return *parsed;
}

// ---- collections ----

std::expected<std::vector<Node>, Error> Node::items() const {
  // Lets a key with nothing after it stand for an empty list.
  if (value_->kind == Kind::Null) return std::vector<Node>{};
  if (value_->kind != Kind::Sequence) return std::unexpected(invalid_type("a sequence"));
  std::vector<Node> out;
  out.reserve(value_->items.size());
  for (std::size_t i = 0; i < value_->items.size(); ++i) {
    out.push_back(child(value_->items[i].get(), child_path_for_index(i)));
  }
  return out;
}

std::expected<std::vector<Entry>, Error> Node::map_entries() const {
  if (value_->kind == Kind::Null) return std::vector<Entry>{};
  if (value_->kind != Kind::Map) return std::unexpected(invalid_type("a map"));
  std::vector<Entry> out;
  out.reserve(value_->entries.size());
  for (const auto& e : value_->entries) {
    // Keys are handed out as nodes whatever their kind, so the reader of the entry decides whether
    // a key that is not a text is an error.
    out.push_back(Entry{key_node(e.key.get()), child(e.value.get(), child_path_for_key(e.key.get()))});
  }
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
  // A wrong kind looks the same as an absent key here, which is why get and optional check the
  // kind before calling this.
  if (value_->kind != Kind::Map) return std::nullopt;
  for (const auto& e : value_->entries) {
    // Only text keys match: an unquoted 80 is an integer key and is not found by "80". Keys
    // repeated within a map are refused at parsing, so the first match is the only one.
    if (e.key->kind == Kind::String && e.key->text == key) {
      return child(e.value.get(), child_path_for_key(e.key.get()));
    }
  }
  return std::nullopt;
}

std::optional<Entry> first_entry_among(std::span<const Entry> entries, std::initializer_list<std::string_view> keys) {
  // The outer loop runs over the entries, so the order of `keys` has no effect: entries b, a with
  // keys {a, b} give b.
  for (const Entry& e : entries) {
    auto k = e.key_text();
    if (k && std::find(keys.begin(), keys.end(), *k) != keys.end()) return e;
  }
  return std::nullopt;
}

// ---- tags and enumerations ----

std::optional<std::string_view> Node::tag() const {
  if (value_->kind != Kind::Tagged) return std::nullopt;
  std::string_view t = value_->text;
  if (t.starts_with('!')) t.remove_prefix(1);
  return t;
}

Node Node::untagged() const {
  if (value_->kind != Kind::Tagged) return *this;
  // A tag adds no path segment, so the path stays while the position becomes that of the inner
  // value.
  return child(value_->tagged.get(), path_);
}

std::expected<Variant, Error> Node::enum_variant(std::string_view expecting, std::span<const std::string_view> variants,
                                                 EnumForm forms) const {
  // `at` is the node blamed for an unknown name: the whole value for a bare name or a tag, the key
  // for a map, so that the position points at the name itself.
  auto pick = [&](std::string_view name, const Node& at) -> std::expected<std::size_t, Error> {
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) return std::unexpected(at.unknown_variant(name, variants));
    return static_cast<std::size_t>(it - variants.begin());
  };
  auto make = [&](std::size_t index, std::optional<Node> data) {
    // The name is taken from the caller's list, not from the document, so it stays valid as long
    // as the strings behind that list do.
    return Variant{index, variants[index], *this, std::move(data)};
  };
  // The value's kind selects the form to try. A form missing from `forms` breaks out to the same
  // type error as a wrong kind: a bare text where only Map is allowed is an invalid type, not an
  // unknown variant.
  switch (value_->kind) {
    case Kind::String:
      if (allows(forms, EnumForm::Name)) {
        auto index = pick(value_->text, *this);
        if (!index) return std::unexpected(std::move(index.error()));
        return make(*index, std::nullopt);
      }
      break;
    case Kind::Tagged:
      if (allows(forms, EnumForm::Tag)) {
        auto index = pick(*tag(), *this);
        if (!index) return std::unexpected(std::move(index.error()));
        return make(*index, untagged());
      }
      break;
    case Kind::Map:
      if (allows(forms, EnumForm::Map)) {
        // Must come before front(), which needs an entry. An empty map fails with "invalid length
        // 0, expected map containing 1 entry".
        if (value_->entries.size() != 1) {
          return std::unexpected(invalid_length(value_->entries.size(), "map containing 1 entry"));
        }
        const auto& e = value_->entries.front();
        const Node key = key_node(e.key.get());
        if (e.key->kind != Kind::String) return std::unexpected(key.invalid_type("variant identifier"));
        auto index = pick(e.key->text, key);
        if (!index) return std::unexpected(std::move(index.error()));
        // The variant's name becomes part of the data's path: File chosen at "outputs[0]" puts its
        // data at "outputs[0].File".
        return make(*index, child(e.value.get(), child_path_for_key(e.key.get())));
      }
      break;
    default:
      break;
  }
  return std::unexpected(invalid_type(expecting));
}

std::expected<Node, Error> Variant::newtype() const {
  // Only a bare name lacks data. A tag or map key over null still yields a null node, left for the
  // caller's reader to judge.
  if (!data) return std::unexpected(node.located(ErrorKind::InvalidType, "invalid type: unit variant, expected newtype variant"));
  return *data;
}

std::expected<void, Error> Variant::unit() const {
  // Null counts as no data, so both Smart and a map {Smart: null} pass, given that enum_variant
  // allowed those forms.
  if (data && !data->is_null()) {
    return std::unexpected(node.located(ErrorKind::InvalidType, "invalid type: newtype variant, expected unit variant"));
  }
  return {};
}

// ---- errors ----

std::string Node::unexpected() const { return detail::unexpected_text(*value_, secret_); }

Error Node::located(ErrorKind kind, std::string_view message) const { return make_error(kind, path_, message, mark()); }

Error Node::invalid_type(std::string_view expecting) const {
  // The found value enters the message through unexpected(), which passes the secret mark along
  // with it.
  return located(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", unexpected(), expecting));
}

Error Node::invalid_value(std::string_view expecting) const {
  return located(ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", unexpected(), expecting));
}

Error Node::invalid_length(std::size_t length, std::string_view expecting) const {
  return located(ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expecting));
}

Error Node::missing_field(std::string_view field) const {
  return located(ErrorKind::MissingField, fmt::format("missing field `{}`", field));
}

Error Node::duplicate_field(std::string_view field) const {
  return located(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", field));
}

Error Node::unknown_field(std::string_view field, std::span<const std::string_view> expected) const {
  const std::string tail =
      expected.empty() ? "there are no fields" : "expected " + one_of(expected.data(), expected.size());
  return located(ErrorKind::UnknownField, fmt::format("unknown field `{}`, {}", field, tail));
}

Error Node::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const {
  const std::string tail =
      expected.empty() ? "there are no variants" : "expected " + one_of(expected.data(), expected.size());
  // The name comes from the document, so a secret node leaves it out and still lists the accepted
  // names.
  if (secret_) return located(ErrorKind::UnknownVariant, fmt::format("unknown variant, {}", tail));
  return located(ErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, {}", variant, tail));
}

Error Node::no_variant_in_flattened(std::string_view enum_name) const {
  return located(ErrorKind::Custom, fmt::format("no variant of enum {} found in flattened data", enum_name));
}

Error Node::no_untagged_variant(std::string_view enum_name) const {
  return located(ErrorKind::Custom, fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

Error Node::custom(std::string_view message) const { return located(ErrorKind::Custom, message); }

}  // namespace yaml_strict
