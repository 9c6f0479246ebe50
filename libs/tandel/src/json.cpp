// JSON bodies of the cluster REST API.
//
// The event parser feeds a small tree that keeps every key of an object in
// order, duplicates included; the readers below then apply the record rules.
#include "tandel/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/escape.hpp"

namespace tandel::json {
namespace {

using state::config::Config;

// One parsed JSON value. Only the member that matches `kind` carries data, the others stay at
// their defaults. `kind` has to remain the first member, because Builder writes
// `Value{Value::Kind::Array}` and aggregate initialization fills members in order.
struct Value {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Value> items;       // array items, or object values
  std::vector<std::string> keys;  // object keys, parallel to `items`
};

// Handler that basic_parser calls while it reads. Open containers wait on stack_; a closed one
// moves into its parent, or into root when no parent is left. For {"a":[1]} the object is pushed,
// key a is stored, the array is pushed and receives 1, then the array moves into the object and
// the object into root. The callbacks return true and leave the error code alone, so syntax errors
// come from the parser itself.
class Builder {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // basic_parser requires these four limits from its handler; at the maximum of size_t they
  // restrict nothing.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Value root;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.push_back(Value{Value::Kind::Array});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return pop(); }
  bool on_object_begin(error_code&) {
    stack_.push_back(Value{Value::Kind::Object});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return pop(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The parser may hand over a string in pieces through on_string_part, and this final call brings
  // just the remainder. The text is therefore appended, not assigned.
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    Value v{Value::Kind::String};
    v.s = std::move(text_);
    // A moved-from std::string has an unspecified value; clearing it keeps old text out of the
    // next string or key.
    text_.clear();
    return add(std::move(v));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    // The key is stored at once, its value reaches `items` through add when it is complete. While
    // a nested value is open, `keys` is one longer than `items`; by the end of the object both
    // have the same length.
    stack_.back().keys.push_back(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  // Integers in the int64 range arrive here, larger ones up to the uint64 maximum in on_uint64,
  // and the rest in on_double. So 9223372036854775807 becomes Int and 9223372036854775808 becomes
  // Uint, which is why read_uint accepts both kinds.
  bool on_int64(std::int64_t i, string_view, error_code&) {
    Value v{Value::Kind::Int};
    v.i = i;
    return add(std::move(v));
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    Value v{Value::Kind::Uint};
    v.u = u;
    return add(std::move(v));
  }
  bool on_double(double d, string_view, error_code&) {
    Value v{Value::Kind::Double};
    v.d = d;
    return add(std::move(v));
  }
  bool on_bool(bool b, error_code&) {
    Value v{Value::Kind::Bool};
    v.b = b;
    return add(std::move(v));
  }
  bool on_null(error_code&) { return add(Value{Value::Kind::Null}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  // The container leaves the stack before add runs, so that add sees the parent on top and not the
  // container itself.
  bool pop() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(v));
  }

  // Containers that are still open, outermost first.
  std::vector<Value> stack_;
  // Collects the pieces of the current string or key. One buffer serves both, since a key is
  // finished before its value begins.
  std::string text_;
};

// Turns a whole body into a tree. The default parse_options accept neither comments nor trailing
// commas and limit nesting to 32 levels, which also bounds the recursion when nested Values are
// destroyed.
std::expected<Value, Error> parse(std::string_view body) {
  boost::json::basic_parser<Builder> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more input follows, so a body cut off in the middle, such as `{"id":`,
  // is an error and not a pause.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return std::unexpected(Error(ErrorKind::Syntax, fmt::format("{} at offset {}", ec.message(), used)));
  // write_some stops without an error after one complete document. For `{} x` it is this
  // comparison that refuses the rest.
  if (used != body.size()) {
    return std::unexpected(Error(ErrorKind::Syntax, fmt::format("trailing characters at offset {}", used)));
  }
  return std::move(parser.handler().root);
}

// ---- errors ----

Error at(const std::string& path, ErrorKind kind, std::string message) {
  // An empty path stands for the body itself and gets no prefix. With path `nodes.3.ip` the text
  // becomes `nodes.3.ip: invalid IP address syntax`.
  return Error(kind, path.empty() ? std::move(message) : fmt::format("{}: {}", path, message));
}

// A key directly under the body has no leading dot: `nodes` first, then `nodes.3`.
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
// An index follows its parent without a dot, as in `logs[0]`; directly under the body it is a bare
// `[0]`.
std::string child(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// What was found, as the error texts show it.
std::string unexpected(const Value& v) {
  // Scalars are shown with their value, arrays and objects by kind alone, so a message does not
  // carry a whole subtree.
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::Uint: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Double: return fmt::format("floating point `{}`", v.d);
    case Value::Kind::String: return fmt::format("string {}", ::base::escape::str_debug(v.s));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const std::string& path, const Value& v, std::string_view expecting) {
  return at(path, ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", unexpected(v), expecting));
}
Error invalid_value(const std::string& path, const Value& v, std::string_view expecting) {
  return at(path, ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", unexpected(v), expecting));
}
Error invalid_length(const std::string& path, std::size_t n, std::string_view expecting) {
  return at(path, ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", n, expecting));
}

template <class T>
using Result = std::expected<T, Error>;
using Done = std::expected<void, Error>;

// ---- scalars ----

template <class T>
constexpr std::string_view uint_name() {
  // The width selects the name shown in error texts; a size other than 2 or 4 counts as u64.
  if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}

// Reads an integer that must fit T. Wrong kinds, including a floating point 1.0, are type errors,
// while integers out of range are value errors. For u16, 70000 is not negative but exceeds 65535,
// so it is refused; the cast alone would have cut it down to 4464.
template <class T>
Result<T> read_uint(const Value& v, const std::string& path) {
  constexpr auto kMax = std::numeric_limits<T>::max();
  std::uint64_t n = 0;
  if (v.kind == Value::Kind::Int) {
    // The sign test has to precede the cast, which would turn -1 into 18446744073709551615.
    if (v.i < 0) return std::unexpected(invalid_value(path, v, uint_name<T>()));
    n = static_cast<std::uint64_t>(v.i);
  } else if (v.kind == Value::Kind::Uint) {
    n = v.u;
  } else {
    return std::unexpected(invalid_type(path, v, uint_name<T>()));
  }
  if (n > kMax) return std::unexpected(invalid_value(path, v, uint_name<T>()));
  return static_cast<T>(n);
}

Result<bool> read_bool(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(path, v, "a boolean"));
  return v.b;
}

// A bare number is a type error. Text that base::duration::parse refuses is a value error, with
// the parser's own reason placed in parentheses in the message.
Result<state::config::Duration> read_duration(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(path, v, "a duration"));
  auto d = ::base::duration::parse(v.s);
  if (!d) return std::unexpected(invalid_value(path, v, fmt::format("a duration ({})", d.error().message)));
  return *d;
}

Result<IpAddr> read_ip(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(path, v, "IP address"));
  auto ip = IpAddr::parse(v.s);
  if (!ip) return std::unexpected(at(path, ErrorKind::InvalidValue, "invalid IP address syntax"));
  return *ip;
}

// Takes a role as a plain string or as an object whose single key has the value null. Both forms
// end in role_from_text, so they accept the same case-sensitive names.
Result<node::NodeRole> read_role(const Value& v, const std::string& path) {
  // Borrows the text from v, which outlives this call, so nothing is copied.
  const std::string* name = nullptr;
  if (v.kind == Value::Kind::String) {
    name = &v.s;
  } else if (v.kind == Value::Kind::Object && v.keys.size() == 1 && v.items[0].kind == Value::Kind::Null) {
    name = &v.keys[0];  // {"varel": null}
  } else {
    return std::unexpected(invalid_type(path, v, "enum NodeRole"));
  }
  auto role = node::role_from_text(*name);
  if (!role) {
    return std::unexpected(at(path, ErrorKind::InvalidValue,
                              fmt::format("unknown variant `{}`, expected `dunvo` or `varel`", *name)));
  }
  return *role;
}

// One bad element fails the whole set and is reported with its index, for example `info.m[2]`.
Result<nodeset::NodeSet> read_set(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(path, v, "a sequence"));
  nodeset::NodeSet set;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto id = read_uint<std::uint64_t>(v.items[i], child(path, i));
    if (!id) return std::unexpected(id.error());
    set.add(*id);
  }
  return set;
}

// ---- records ----

using FieldRead = std::function<Done(const Value&, const std::string&)>;
// One row of a record table. The row's position is also its position in the array form of the
// record, so reordering a table changes which arrays are accepted. `required` matters for the
// object form alone.
struct Field {
  std::string_view key;
  bool required;
  FieldRead read;
};

// Binds a reader to the member it fills. The returned function keeps a reference to `out`, so the
// record must outlive its table; the readers below hold both as locals. A failed read leaves `out`
// untouched, but members read earlier are already set, which is why callers pass on the error and
// drop the record.
template <class T, class F>
FieldRead into(T& out, F reader) {
  return [&out, reader](const Value& v, const std::string& path) -> Done {
    auto r = reader(v, path);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
}

// How lenient read_record is. Config sets both flags and NodeAddress just `strict`. `short_array`
// suits only records without required fields, because the array form does not look at `required`.
struct RecordRules {
  std::string_view expecting;  // "struct Config"
  bool strict = false;         // unknown keys fail
  bool short_array = false;    // an array may leave out trailing fields (all have defaults)
};

// The position of the first key that repeats an earlier one of the same
// object, or keys.size() when every key is distinct. Bodies come from peers
// and may hold millions of keys: one sort of the positions by key, not a
// comparison of every key with every earlier one. Equal keys sort by
// position, so each key after the first of its run is a repeat, and the
// smallest of those positions is the first repeat in the object's order.
std::size_t first_repeated_key(const std::vector<std::string>& keys) {
  if (keys.size() < 2) return keys.size();
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // For the keys b, a, b, a the sorted positions are 1, 3, 0, 2. The neighbours with equal keys
  // give 3 and 2 as repeats, and the smaller one, 2, is returned.
  std::ranges::sort(order, [&keys](std::size_t a, std::size_t b) {
    const int c = keys[a].compare(keys[b]);
    return c < 0 || (c == 0 && a < b);
  });
  std::size_t first = keys.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i]] == keys[order[i - 1]]) first = std::min(first, order[i]);
  }
  return first;
}

// Fills a record from either of two forms: an array, matched to the table by position, or an
// object, matched by key. The values are stored through the `read` functions of the table, so the
// result says only whether it worked. Reading stops at the first error.
Done read_record(const Value& v, const std::string& path, const RecordRules& rules, std::span<const Field> fields) {
  if (v.kind == Value::Kind::Array) {
    const std::string with_n = fmt::format("{} with {} elements", rules.expecting, fields.size());
    // An array that is too long is refused before any element is read. One that is too short is
    // noticed only where it ends, so a bad element before that point is reported first.
    if (v.items.size() > fields.size()) return std::unexpected(invalid_length(path, v.items.size(), with_n));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.items.size()) {
        // Without this permission even optional fields need an element: a NodeAddress array for a
        // node without ports must hold null at positions 3 and 4.
        if (rules.short_array) break;
        return std::unexpected(invalid_length(path, v.items.size(), with_n));
      }
      if (auto r = fields[i].read(v.items[i], child(path, i)); !r) return r;
    }
    return {};
  }
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(path, v, rules.expecting));
  std::vector<bool> seen(fields.size(), false);
  // Keys are judged in order: a repeat is refused where it stands, after
  // whatever the keys before it were found to be.
  const std::size_t repeat = first_repeated_key(v.keys);
  for (std::size_t k = 0; k < v.keys.size(); ++k) {
    const std::string& key = v.keys[k];
    // Tested before the key is looked up, so a repeated key is refused even when it is one that a
    // lenient record would skip.
    if (k == repeat) {
      return std::unexpected(at(path, ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key)));
    }
    std::size_t f = 0;
    while (f < fields.size() && fields[f].key != key) ++f;
    if (f == fields.size()) {
      // A lenient record skips the unknown key together with its value, so a peer may send more
      // fields than this table knows.
      if (!rules.strict) continue;
      std::string expected;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].key);
      }
      return std::unexpected(at(path, ErrorKind::UnknownField,
                                fmt::format("unknown field `{}`, expected {}{}", key,
                                            fields.size() > 2 ? "one of " : "", expected)));
    }
    seen[f] = true;
    if (auto r = fields[f].read(v.items[k], child(path, key)); !r) return r;
  }
  // Reached only when every key was read without error, so a bad value is reported ahead of a
  // missing field. Among several missing fields the first in table order is named.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return std::unexpected(at(path, ErrorKind::MissingField, fmt::format("missing field `{}`", fields[f].key)));
    }
  }
  return {};
}

// Nothing is required here, so `{}` and `[]` both yield a default Config, and an array of two sets
// just the first two timeouts. A misspelled key does fail, since it would otherwise leave a
// default in place unnoticed.
Result<Config> read_config_v(const Value& v, const std::string& path) {
  Config c;
  auto dur = [](const Value& x, const std::string& p) { return read_duration(x, p); };
  auto u64 = [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); };
  auto flag = [](const Value& x, const std::string& p) { return read_bool(x, p); };
  const Field fields[] = {
      {"node-timeout", false, into(c.node_timeout, dur)},
      {"pre-voting-timeout", false, into(c.pre_voting_timeout, dur)},
      {"leader-voting-timeout", false, into(c.leader_voting_timeout, dur)},
      {"heartbeat-interval", false, into(c.heartbeat_interval, dur)},
      {"replication-factor", false, into(c.replication_factor, u64)},
      {"quorum-replication", false, into(c.quorum_replication, flag)},
      {"replication-retry-interval", false, into(c.replication_retry_interval, dur)},
      {"autoremove-enabled", false, into(c.autoremove_enabled, flag)},
      {"autoremove-minimum", false, into(c.autoremove_minimum, u64)},
      {"remove-interval", false, into(c.remove_interval, dur)},
      {"set-leader-timeout", false, into(c.set_leader_timeout, dur)},
  };
  if (auto r = read_record(v, path, {"struct Config", true, true}, fields); !r) return std::unexpected(r.error());
  return c;
}

// All seven keys must be present; unknown ones are skipped. The array form follows the table: id,
// ci, ai, mi, l, m, mdb.
Result<node::Node> read_header_v(const Value& v, const std::string& path) {
  node::Node h;
  auto u64 = [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); };
  auto set = [](const Value& x, const std::string& p) { return read_set(x, p); };
  const Field fields[] = {
      {"id", true, into(h.id, u64)},          {"ci", true, into(h.commit_index, u64)},
      {"ai", true, into(h.applied_index, u64)}, {"mi", true, into(h.minimum_index, u64)},
      {"l", true, into(h.leader, u64)},       {"m", true, into(h.missing, set)},
      {"mdb", true, into(h.missing_varel, set)},
  };
  if (auto r = read_record(v, path, {"struct Node"}, fields); !r) return std::unexpected(r.error());
  return h;
}

// An explicit null means no port. For an absent key read_record does not call this reader at all,
// and the member keeps its initial value.
Result<std::optional<std::uint16_t>> read_port(const Value& v, const std::string& path) {
  if (v.kind == Value::Kind::Null) return std::optional<std::uint16_t>{};
  auto p = read_uint<std::uint16_t>(v, path);
  if (!p) return std::unexpected(p.error());
  return std::optional<std::uint16_t>(*p);
}

// Unknown keys fail at this level, but the nested `info` record is read by read_header_v, which
// skips them. Errors from there carry the longer path, such as `info.ci`.
Result<node::NodeAddress> read_member_v(const Value& v, const std::string& path) {
  node::NodeAddress m;
  const Field fields[] = {
      {"id", true, into(m.id, [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); })},
      {"ip", true, into(m.ip, read_ip)},
      {"role", true, into(m.role, read_role)},
      {"db-port", false, into(m.db_port, read_port)},
      {"api-port", false, into(m.api_port, read_port)},
      {"info", true, into(m.info, read_header_v)},
  };
  if (auto r = read_record(v, path, {"struct NodeAddress", true}, fields); !r) return std::unexpected(r.error());
  return m;
}

// JSON object keys are strings, so node ids used as keys are converted here. Digits alone are
// accepted, without sign or spaces; leading zeros are allowed, so `007` gives 7.
Result<std::uint64_t> read_decimal_key(const std::string& key, const std::string& path) {
  std::uint64_t n = 0;
  if (key.empty()) return std::unexpected(at(path, ErrorKind::InvalidValue, "invalid value: string \"\", expected a node id"));
  for (char c : key) {
    // The digit test comes first, so the subtraction takes 0 to 9. The last condition detects
    // overflow before it happens: with n at 1844674407370955161 the digit 5 still gives exactly
    // the uint64 maximum, while for 6 the limit drops to 1844674407370955160 and the key is
    // refused.
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
      return std::unexpected(at(path, ErrorKind::InvalidValue,
                                fmt::format("invalid value: string {}, expected a node id", ::base::escape::str_debug(key))));
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Does not go through read_record, since the keys are data and not field names. Repeated keys are
// therefore no error here, and `1` and `01` also count as the same node.
Result<std::map<base::NodeId, node::NodeAddress>> read_nodes(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(path, v, "a map"));
  std::map<base::NodeId, node::NodeAddress> nodes;
  for (std::size_t k = 0; k < v.keys.size(); ++k) {
    const std::string p = child(path, v.keys[k]);
    auto id = read_decimal_key(v.keys[k], p);
    if (!id) return std::unexpected(id.error());
    auto m = read_member_v(v.items[k], p);
    if (!m) return std::unexpected(m.error());
    nodes.insert_or_assign(*id, std::move(*m));  // a repeated key: the later record wins
  }
  return nodes;
}

// Both keys are required and unknown ones are skipped. An empty `nodes` object is accepted and
// gives an empty map.
Result<cluster_map::ClusterMap> read_map_v(const Value& v, const std::string& path) {
  cluster_map::ClusterMap map;
  const Field fields[] = {
      {"leader", true, into(map.leader, [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); })},
      {"nodes", true, into(map.nodes, read_nodes)},
  };
  if (auto r = read_record(v, path, {"struct ClusterMap"}, fields); !r) return std::unexpected(r.error());
  return map;
}

// Reads a log payload, an object whose single key selects the variant and whose value holds its
// data, such as {"RN": 5} for RemoveNode of node 5. The short keys do not follow the variant names
// closely: `AL` is AddNode, `AN` is VarelReady and `CL` is SetLeader. Check the branch, not the
// letters, before changing one.
Result<logs::ClusterLog> read_cluster_log_v(const Value& v, const std::string& path) {
  using L = logs::ClusterLog;
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(path, v, "enum ClusterLog"));
  // Also catches the empty object, so that keys[0] and items[0] below exist.
  if (v.keys.size() != 1) return std::unexpected(invalid_value(path, v, "a map with a single key, the variant"));
  const std::string& name = v.keys[0];
  const Value& data = v.items[0];
  const std::string p = child(path, name);
  auto u64 = [](const Value& x, const std::string& q) { return read_uint<std::uint64_t>(x, q); };
  // Checks kind and exact length before the caller indexes `data.items`, so the fixed positions
  // below are in range.
  auto tuple = [&](std::size_t n, std::string_view what) -> Done {
    if (data.kind != Value::Kind::Array) return std::unexpected(invalid_type(p, data, what));
    if (data.items.size() != n) return std::unexpected(invalid_length(p, data.items.size(), what));
    return {};
  };
  if (name == "AL") {
    if (auto r = tuple(3, "tuple variant ClusterLog::AddNode with 3 elements"); !r) return std::unexpected(r.error());
    L::AddNode a;
    auto id = u64(data.items[0], child(p, 0));
    if (!id) return std::unexpected(id.error());
    auto role = read_role(data.items[1], child(p, 1));
    if (!role) return std::unexpected(role.error());
    auto ip = read_ip(data.items[2], child(p, 2));
    if (!ip) return std::unexpected(ip.error());
    return L(L::AddNode{*id, *role, *ip});
  }
  // This payload is a record, so read_record also accepts it as the array [id, db, api]. Unlike
  // the ports of a NodeAddress, these two may not be null.
  if (name == "AN") {
    L::VarelReady a;
    auto u16 = [](const Value& x, const std::string& q) { return read_uint<std::uint16_t>(x, q); };
    const Field fields[] = {
        {"id", true, into(a.id, u64)},
        {"db", true, into(a.db_port, u16)},
        {"api", true, into(a.api_port, u16)},
    };
    if (auto r = read_record(data, p, {"struct VarelReady"}, fields); !r) return std::unexpected(r.error());
    return L(a);
  }
  // These three variants carry a bare node id, so the id is read once and the name then picks the
  // type.
  if (name == "VarelDown" || name == "RN" || name == "LR") {
    auto id = u64(data, p);
    if (!id) return std::unexpected(id.error());
    if (name == "VarelDown") return L(L::VarelDown{*id});
    if (name == "RN") return L(L::RemoveNode{*id});
    return L(L::LeaderReady{*id});
  }
  // Uses the same rules as a Config elsewhere: omitted keys take default values, not the values
  // currently in force, and an unknown key fails the entry.
  if (name == "UC") {
    auto c = read_config_v(data, p);
    if (!c) return std::unexpected(c.error());
    return L(L::UpdateConfiguration{*c});
  }
  // The term is read as u32 although the id next to it is u64, so a term of 4294967296 is refused.
  if (name == "CL") {
    if (auto r = tuple(2, "tuple variant ClusterLog::SetLeader with 2 elements"); !r) return std::unexpected(r.error());
    auto id = u64(data.items[0], child(p, 0));
    if (!id) return std::unexpected(id.error());
    auto term = read_uint<std::uint32_t>(data.items[1], child(p, 1));
    if (!term) return std::unexpected(term.error());
    return L(L::SetLeader{*id, *term});
  }
  return std::unexpected(at(path, ErrorKind::InvalidValue,
                            fmt::format("unknown variant `{}`, expected one of `AL`, `AN`, `VarelDown`, `RN`, `UC`, "
                                        "`CL`, `LR`",
                                        name)));
}

// One log entry; all four fields are required. The payload's path nests below it, giving errors
// such as `payload.AL[1]`.
Result<state::log_buffer::Log> read_log_v(const Value& v, const std::string& path) {
  state::log_buffer::Log log;
  auto u32 = [](const Value& x, const std::string& p) { return read_uint<std::uint32_t>(x, p); };
  const Field fields[] = {
      {"index", true, into(log.index, [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); })},
      {"term", true, into(log.term, u32)},
      {"prev-log-term", true, into(log.prev_log_term, u32)},
      {"payload", true, into(log.payload, read_cluster_log_v)},
  };
  if (auto r = read_record(v, path, {"struct Log"}, fields); !r) return std::unexpected(r.error());
  return log;
}

// Keeps the order of the array. One bad entry fails the whole list, with its index in the path, as
// in `logs[3].term`.
Result<std::vector<state::log_buffer::Log>> read_logs(const Value& v, const std::string& path) {
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(path, v, "a sequence"));
  std::vector<state::log_buffer::Log> out;
  out.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto l = read_log_v(v.items[i], child(path, i));
    if (!l) return std::unexpected(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

// Six required fields, with unknown keys skipped at this level. The nested config is stricter: an
// unknown key inside it fails the whole body.
Result<cluster::commands::NewNode> read_new_node_v(const Value& v, const std::string& path) {
  cluster::commands::NewNode n;
  auto u64 = [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); };
  const Field fields[] = {
      {"node-id", true, into(n.node_id, u64)},
      {"term", true, into(n.term, [](const Value& x, const std::string& p) { return read_uint<std::uint32_t>(x, p); })},
      {"applied-index", true, into(n.applied_index, u64)},
      {"logs", true, into(n.logs, read_logs)},
      {"map", true, into(n.map, read_map_v)},
      {"config", true, into(n.config, read_config_v)},
  };
  if (auto r = read_record(v, path, {"struct NewNode"}, fields); !r) return std::unexpected(r.error());
  return n;
}

// Holds the same fields as NewNode without node-id and map. In the array form the positions shift
// accordingly: term is element 0 here and element 1 there.
Result<cluster::commands::ClusterInfo> read_cluster_info_v(const Value& v, const std::string& path) {
  cluster::commands::ClusterInfo n;
  const Field fields[] = {
      {"term", true, into(n.term, [](const Value& x, const std::string& p) { return read_uint<std::uint32_t>(x, p); })},
      {"applied-index", true,
       into(n.applied_index, [](const Value& x, const std::string& p) { return read_uint<std::uint64_t>(x, p); })},
      {"logs", true, into(n.logs, read_logs)},
      {"config", true, into(n.config, read_config_v)},
  };
  if (auto r = read_record(v, path, {"struct ClusterInfo"}, fields); !r) return std::unexpected(r.error());
  return n;
}

// Shared path of the public functions: parse the body, then run one reader over the tree. The path
// starts empty, so error paths are relative to the body. Syntax errors carry an offset instead,
// because no tree exists yet.
template <class F>
auto read_body(std::string_view body, F reader) -> decltype(reader(std::declval<const Value&>(), std::string())) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  return reader(*v, std::string());
}

}  // namespace

// This and the functions after it differ just in the reader they pass on. Each returns either a
// complete value or the first error, without a partly filled record.
std::expected<cluster::commands::NewNode, Error> read_new_node(std::string_view body) {
  return read_body(body, read_new_node_v);
}
std::expected<cluster::commands::ClusterInfo, Error> read_cluster_info(std::string_view body) {
  return read_body(body, read_cluster_info_v);
}
std::expected<node::NodeAddress, Error> read_member(std::string_view body) { return read_body(body, read_member_v); }
std::expected<cluster_map::ClusterMap, Error> read_cluster_map(std::string_view body) {
  return read_body(body, read_map_v);
}
std::expected<state::log_buffer::Log, Error> read_log(std::string_view body) { return read_body(body, read_log_v); }
std::expected<logs::ClusterLog, Error> read_cluster_log(std::string_view body) {
  return read_body(body, read_cluster_log_v);
}
std::expected<node::Node, Error> read_header(std::string_view body) { return read_body(body, read_header_v); }
std::expected<state::config::Config, Error> read_config(std::string_view body) {
  return read_body(body, read_config_v);
}

}  // namespace tandel::json
