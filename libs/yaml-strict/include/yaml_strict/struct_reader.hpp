#pragma once
// Reading a map as a record, the way the configuration's records are read:
// the entries are taken in file order and each one whose key names a
// declared field is read at once, so the first bad value in the file is the
// one reported; keys that name no field are ignored (or handed back, for a
// record that flattens another one into its map); after the last entry the
// required fields that were not seen are reported missing, in declaration
// order. Null reads as an empty map; any other non-map is refused with
// "invalid type: ..., expected struct <Name>".
//
//   BackendsAmount b;
//   auto done = yaml_strict::StructReader("BackendsAmount")
//                   .required("initial", b.initial)
//                   .required("min", b.min)
//                   .required_with("max", [&](const Node& v) { ... })
//                   .read(node);
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yaml_strict/error.hpp"
#include "yaml_strict/node.hpp"

namespace yaml_strict {

class StructReader {
 public:
  using Handler = std::function<std::expected<void, Error>(const Node&)>;

  // `name` is the record's name in type errors ("ServerConfig").
  explicit StructReader(std::string_view name) : name_(name) {}

  // A required field: "missing field `key`" when absent.
  template <class T>
  StructReader& required(std::string_view key, T& out) {
    return add(key, true, assign_to(out));
  }
  // An optional field: absent or null leaves `out` empty.
  template <class T>
  StructReader& optional(std::string_view key, std::optional<T>& out) {
    return add(key, false, [&out](const Node& v) -> std::expected<void, Error> {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      auto r = Decode<T>::decode(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out = std::move(*r);
      return {};
    });
  }
  // A field with a default: absent leaves `out` as it is; a null is read as
  // a value of T (and refused where T has no null form).
  template <class T>
  StructReader& defaulted(std::string_view key, T& out) {
    return add(key, false, assign_to(out));
  }
  // Fields read by the caller's own code.
  StructReader& required_with(std::string_view key, Handler handler) { return add(key, true, std::move(handler)); }
  StructReader& optional_with(std::string_view key, Handler handler) { return add(key, false, std::move(handler)); }
  // Marks the field declared last as secret: its value never appears in an error.
  StructReader& secret();

  // Reads the map `node`. Entries that no field claims go to `rest` in file
  // order when it is given, and are dropped otherwise.
  std::expected<void, Error> read(const Node& node, std::vector<Entry>* rest = nullptr) const;
  // Reads entries set aside by another reader (a flattened record); `owner`
  // is the map they came from, where a missing field is reported.
  std::expected<void, Error> read_entries(const Node& owner, std::span<const Entry> entries,
                                          std::vector<Entry>* rest = nullptr) const;

 private:
  struct FieldSpec {
    std::string key;
    bool required;
    bool secret;
    Handler handler;
  };

  template <class T>
  static Handler assign_to(T& out) {
    return [&out](const Node& v) -> std::expected<void, Error> {
      auto r = Decode<T>::decode(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out = std::move(*r);
      return {};
    };
  }
  StructReader& add(std::string_view key, bool required, Handler handler) {
    fields_.push_back(FieldSpec{std::string(key), required, false, std::move(handler)});
    return *this;
  }

  std::string name_;
  std::vector<FieldSpec> fields_;
};

}  // namespace yaml_strict
