// Reading values and records from a parsed document: the error texts, the
// order in which a record reports its errors, enumerations in their three
// forms, flattened records, and secrets that never reach an error text.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "yaml_strict/document.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace {

using namespace std::chrono_literals;
using yaml_strict::EnumForm;
using yaml_strict::Error;
using yaml_strict::ErrorKind;
using yaml_strict::Field;
using yaml_strict::Node;
using yaml_strict::StructReader;

// The returned Node outlives the local document because it holds a reference to the tree. A parse
// failure is recorded and gives a default Node.
Node root_of(std::string_view text) {
  auto doc = yaml_strict::parse(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message);
  return doc ? doc->root() : Node();
}

// A small record family in the shape of the configuration's: a connection
// entry with a secret password, a nested counts record with a non-zero
// maximum, a map of texts, an enumeration matched without regard to case.
struct Backends {
  std::uint64_t initial = 0, min = 0, max = 0;
  // The static from_yaml is the hook through which get, required and their like read a record
  // type, so Backends can be a field of Connection. The handler refers to the local `b`, which
  // works because read() runs it before this function returns.
  static std::expected<Backends, Error> from_yaml(const Node& n) {
    Backends b;
    auto done = StructReader("BackendsAmount")
                    .required("initial", b.initial)
                    .required("min", b.min)
                    .required_with("max",
                                   [&](const Node& v) -> std::expected<void, Error> {
                                     // The type is checked before the value: a text fails in
                                     // usize() as a type error, while 0 passes it and fails on the
                                     // next test as an invalid value. b.max is set once both have
                                     // passed.
                                     auto max = v.usize();
                                     if (!max) return std::unexpected(max.error());
                                     if (*max == 0) return std::unexpected(v.invalid_value("a nonzero usize"));
                                     b.max = *max;
                                     return {};
                                   })
                    .read(n);
    if (!done) return std::unexpected(done.error());
    return b;
  }
};

struct Connection {
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  Backends backends;
  std::map<std::string, std::string> options;
  std::optional<std::string> method;
  // secret() below applies to the field added just before it, so it has to stay directly after
  // password. The order of the calls also decides which missing field is reported first: username
  // before backends.
  static std::expected<Connection, Error> from_yaml(const Node& n) {
    Connection c;
    auto done = StructReader("ServerConnectionCfg")
                    .required("username", c.username)
                    .optional("password", c.password)
                    .secret()
                    .optional("database", c.database)
                    .required("backends", c.backends)
                    .defaulted("options", c.options)
                    .optional_with("client_auth",
                                   [&](const Node& v) -> std::expected<void, Error> {
                                     // Null stands for an absent client_auth here. Without this
                                     // line the nested reader would take null for an empty map and
                                     // fail on the missing method.
                                     if (v.is_null()) return {};
                                     return StructReader("ClientAuthentication")
                                         .required_with("method",
                                                        [&](const Node& m) -> std::expected<void, Error> {
                                                          // str() refuses numbers and booleans rather than
                                                          // converting them, and its error already carries the
                                                          // path and position of `method`.
                                                          auto text = m.str();
                                                          if (!text) return std::unexpected(text.error());
                                                          // Comparing a lower-case copy lets SCRAM-SHA-256
                                                          // match scram-sha-256. The copy is also what is
                                                          // stored and what the error shows, so SCRAM is
                                                          // reported as `scram`.
                                                          std::string lower;
                                                          for (char ch : *text) lower += static_cast<char>(std::tolower(ch));
                                                          if (lower != "trust" && lower != "md5" && lower != "scram-sha-256") {
                                                            return std::unexpected(
                                                                m.unknown_variant(lower, {"trust", "md5", "scram-sha-256"}));
                                                          }
                                                          c.method = lower;
                                                          return {};
                                                        })
                                         .read(v);
                                   })
                    .read(n);
    if (!done) return std::unexpected(done.error());
    return c;
  }
};

// The `server` section: its own key, then flattened settings, then the
// cluster back end picked among the keys left over, in file order.
struct Server {
  std::vector<Connection> connections;
  // Kept when the file has no lifetime key.
  std::chrono::nanoseconds lifetime = 600s;
  std::string cluster;
  std::string address;
  // Two readers share one map: the first takes connections and hands the other entries to `rest`,
  // the second takes lifetime from `rest` and leaves the remainder in `rest2`. A bad connections
  // value is therefore reported before a bad lifetime, even when lifetime comes first in the file.
  static std::expected<Server, Error> from_yaml(const Node& n) {
    Server s;
    std::vector<yaml_strict::Entry> rest;
    auto done = StructReader("ServerConfig").required("connections", s.connections).read(n, &rest);
    if (!done) return std::unexpected(done.error());
    std::vector<yaml_strict::Entry> rest2;
    // n is passed as the owner so that a missing field would be reported against the whole
    // section, since a list of entries has no position of its own.
    done = StructReader("ServerGlobalConfig").defaulted("lifetime", s.lifetime).read_entries(n, rest, &rest2);
    if (!done) return std::unexpected(done.error());
    // The search goes by file order, not by the order of the names given here. Later cluster keys
    // are left unread and cause no error.
    auto cluster = yaml_strict::first_entry_among(rest2, {"address", "patroni", "pendrel"});
    if (!cluster) return std::unexpected(n.no_variant_in_flattened("ClusterConfig"));
    // The entry was found by the text of its key, so key_text() has a value here.
    s.cluster = std::string(*cluster->key_text());
    if (s.cluster == "address") {
      // With Name allowed beside Map, a bare `Tcp` is recognised as a variant and refused later,
      // by newtype(), because it has no data. A tagged `!Tcp x` is not among the forms.
      auto v = cluster->value.enum_variant("enum Address", {"Tcp", "Unix"}, EnumForm::Name | EnumForm::Map);
      if (!v) return std::unexpected(v.error());
      auto data = v->newtype();
      if (!data) return std::unexpected(data.error());
      auto text = data->str();
      if (!text) return std::unexpected(text.error());
      s.address = std::string(v->name) + ":" + *text;
    }
    return s;
  }
};

std::string server_error(std::string_view text) {
  auto n = root_of(text);
  auto s = n.get<Server>("server");
  EXPECT_FALSE(s.has_value()) << text;
  return s ? std::string() : s.error().message;
}

TEST(Records, ReadInFileOrderWithDefaults) {
  // Two cluster keys are present to show that the earlier one is taken. The password is quoted
  // because a plain 1234 would be an integer, which a text field refuses. typo_key is ignored
  // since Connection::from_yaml calls read without a list for unclaimed entries.
  auto root = root_of(
      "server:\n"
      "  lifetime: 15 min\n"
      "  address: {Tcp: \"db1:5432\"}\n"
      "  patroni: {}\n"
      "  connections:\n"
      "    - username: app\n"
      "      password: \"1234\"\n"
      "      backends: {initial: 1, min: 0, max: 3}\n"
      "      options: {search_path: public}\n"
      "      client_auth: {method: SCRAM-SHA-256}\n"
      "      typo_key: ignored\n");
  auto s = root.get<Server>("server");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->lifetime, 15min);
  EXPECT_EQ(s->cluster, "address");  // the first of the cluster keys wins
  EXPECT_EQ(s->address, "Tcp:db1:5432");
  ASSERT_EQ(s->connections.size(), 1u);
  const Connection& c = s->connections[0];
  EXPECT_EQ(c.username, "app");
  EXPECT_EQ(c.password, "1234");
  EXPECT_FALSE(c.database.has_value());
  EXPECT_EQ(c.backends.max, 3u);
  EXPECT_EQ(c.options.at("search_path"), "public");
  EXPECT_EQ(c.method, "scram-sha-256");
}

TEST(Records, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // To work out an expected position: a missing field is placed at the start of the map that lacks
  // it, a bad value at the value, and a bad key or an unknown variant written as a map at the key.
  // In `  address: {Udp: x}` the brace is in column 12 and Udp in column 13. For u64, -1 is an
  // integer out of range and so an invalid value, while x is an invalid type. For a duration, 600
  // has the wrong type and "10 parsecs" the right type but an unknown unit.
  const Case cases[] = {
      // Missing fields, reported after the last entry in declaration order.
      {"server: {address: {Tcp: 'a:1'}}", "server: missing field `connections` at line 1 column 9"},
      {"server:\n  address: {Unix: /s}\n  connections:\n  - {username: u, backends: ~}\n",
       "server.connections[0].backends: missing field `initial` at line 4 column 29"},
      {"server:\n  address: {Unix: /s}\n  connections:\n  - backends: {initial: x, max: 0}\n",
       "server.connections[0].backends.initial: invalid type: string \"x\", expected u64 at line 4 column 25"},
      // The first bad value in the file is the one reported, even before a missing field.
      {"server:\n  connections:\n  - backends: {max: 0, initial: x}\n",
       "server.connections[0].backends.max: invalid value: integer `0`, expected a nonzero usize at line 3 column 21"},
      {"server:\n  connections:\n  - {username: 30}\n",
       "server.connections[0].username: invalid type: integer `30`, expected a string at line 3 column 16"},
      {"server:\n  connections:\n  - {username: u, backends: {initial: -1}}\n",
       "server.connections[0].backends.initial: invalid value: integer `-1`, expected u64 at line 3 column 39"},
      {"server:\n  connections: []\n  lifetime: 600\n",
       "server.lifetime: invalid type: integer `600`, expected a duration at line 3 column 13"},
      {"server:\n  connections: []\n  lifetime: 10 parsecs\n",
       "server.lifetime: invalid value: string \"10 parsecs\", expected a duration at line 3 column 13"},
      {"server:\n  connections: []\n", "server: no variant of enum ClusterConfig found in flattened data at line 2 column 3"},
      {"server:\n  connections: []\n  address: Tcp\n",
       "server.address: invalid type: unit variant, expected newtype variant at line 3 column 12"},
      {"server:\n  connections: []\n  address: {Tcp: 5432}\n",
       "server.address.Tcp: invalid type: integer `5432`, expected a string at line 3 column 18"},
      {"server:\n  connections: []\n  address: {Udp: x}\n",
       "server.address: unknown variant `Udp`, expected `Tcp` or `Unix` at line 3 column 13"},
      {"server:\n  connections: []\n  address: {1: x}\n",
       "server.address: invalid type: integer `1`, expected variant identifier at line 3 column 13"},
      {"server:\n  connections: []\n  address: [x]\n",
       "server.address: invalid type: sequence, expected enum Address at line 3 column 12"},
      {"server:\n  connections: []\n  address: {Tcp: a, Unix: b}\n",
       "server.address: invalid length 2, expected map containing 1 entry at line 3 column 12"},
      {"server:\n  connections:\n  - {username: u, backends: {initial: 1, min: 1, max: 1}, client_auth: {method: SCRAM}}\n",
       "server.connections[0].client_auth.method: unknown variant `scram`, expected one of `trust`, `md5`, "
       "`scram-sha-256` at line 3 column 81"},
      {"server:\n  connections:\n  - {username: u, backends: {initial: 1, min: 1, max: 1}, options: {1: x}}\n",
       "server.connections[0].options: invalid type: integer `1`, expected a string at line 3 column 69"},
      {"server: 5\n", "server: invalid type: integer `5`, expected struct ServerConfig at line 1 column 9"},
      {"server: {7: x}\n", "server: invalid type: integer `7`, expected field identifier at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_error(c.text), c.error) << c.text;
}

TEST(Records, ErrorKinds) {
  auto n = root_of("a: x\n");
  EXPECT_EQ(n.get<std::string>("b").error().kind, ErrorKind::MissingField);
  EXPECT_EQ(n.get<bool>("a").error().kind, ErrorKind::InvalidType);
  EXPECT_EQ(n.find("a")->enum_variant("enum E", {"y"}).error().kind, ErrorKind::UnknownVariant);
  // The wording follows the number of names: none here, one in the next check, and elsewhere two
  // joined by `or` or a longer list after `one of`.
  EXPECT_EQ(n.find("a")->unknown_variant("x", std::span<const std::string_view>()).message, "a: unknown variant `x`, there are no variants at line 1 column 4");
  EXPECT_EQ(n.find("a")->unknown_field("b", {"method"}).message, "a: unknown field `b`, expected `method` at line 1 column 4");
  // n is the root at the very start of the text, so this message and the next have neither path
  // nor position.
  EXPECT_EQ(n.duplicate_field("chunk_size").message, "duplicate field `chunk_size`");
  EXPECT_EQ(n.no_untagged_variant("LogLevel").message, "data did not match any variant of untagged enum LogLevel");
  EXPECT_EQ(n.find("a")->custom("Unix address can not be empty").message,
            "a: Unix address can not be empty at line 1 column 4");
}

TEST(Records, NullIsAnEmptyMapOrAnAbsentOption) {
  // A null section lacks its required keys; a null optional key is absent.
  EXPECT_EQ(server_error("server:\n"), "server: missing field `connections`");
  auto n = root_of("a:\nb: ~\n");
  // An omitted value and an absent key give the same empty optional; value() would throw if either
  // were an error.
  EXPECT_EQ(n.optional<std::string>("a").value(), std::nullopt);
  EXPECT_EQ(n.optional<std::string>("zz").value(), std::nullopt);
  EXPECT_EQ(n.get<std::vector<int>>("b")->size(), 0u);
  // A defaulted field does not take null for absent.
  std::chrono::nanoseconds d = 1s;
  // The key is present, so the default does not apply and the duration reader gets the null.
  auto r = StructReader("S").defaulted("a", d).read(n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "a: invalid type: unit value, expected a duration");
}

TEST(Records, UnclaimedEntriesAreHandedBackInFileOrder) {
  // Five keys, of which keep is claimed, leave four. pendrel stands before patroni in the text but
  // after it in the list of names, which lets the search below tell file order from list order.
  auto n = root_of("z: 1\nkeep: 2\na: 3\npendrel: {}\npatroni: {}\n");
  int keep = 0;
  std::vector<yaml_strict::Entry> rest;
  ASSERT_TRUE(StructReader("S").required("keep", keep).read(n, &rest).has_value());
  EXPECT_EQ(keep, 2);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].key_text(), "z");
  EXPECT_EQ(rest[1].key_text(), "a");
  EXPECT_EQ(rest[2].value.path(), "pendrel");
  EXPECT_EQ(yaml_strict::first_entry_among(rest, {"address", "patroni", "pendrel"})->key_text(), "pendrel");
  EXPECT_FALSE(yaml_strict::first_entry_among(rest, {"address"}).has_value());
}

TEST(MapEntries, KeepFileOrder) {
  // "10" is quoted and so a text key, while 9 is an integer for which key_text() has nothing; the
  // loop then shows the path in angle brackets, giving <9>.
  auto n = root_of("zeta: 1\nalpha: 2\nmid: 3\n\"10\": 4\n9: 5\n");
  auto entries = n.map_entries();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.key_text() ? std::string(*e.key_text()) : "<" + e.value.path() + ">");
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "10", "<9>"}));
  EXPECT_EQ(root_of("[1]").map_entries().error().message, "invalid type: sequence, expected a map");
}

TEST(Enums, ThreeForms) {
  const std::string_view modes[] = {"Smart", "Session", "LoadBalancer"};
  auto n = root_of("a: Session\nb: smart\nc: !file /var/log/p.log\nd: {file: /x}\ne: !Smart\nf: 3\n");
  auto a = n.find("a")->enum_variant("enum RelayMode", modes);
  ASSERT_TRUE(a.has_value());
  // index is the position in `modes`, so Session gives 1.
  EXPECT_EQ(a->index, 1u);
  EXPECT_TRUE(a->unit().has_value());
  // Variant names are matched with regard to case; a caller wanting otherwise has to fold the text
  // first, as the handler of `method` does.
  EXPECT_EQ(n.find("b")->enum_variant("enum RelayMode", modes).error().message,
            "b: unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at line 2 column 4");

  const std::string_view outputs[] = {"stdout", "stderr", "file"};
  // Map is left out, so {file: /x} is refused although file is a known name.
  const EnumForm name_or_tag = EnumForm::Name | EnumForm::Tag;
  auto c = n.find("c")->enum_variant("a string or a tagged value", outputs, name_or_tag);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "file");
  EXPECT_EQ(c->newtype()->text(), "/var/log/p.log");
  EXPECT_EQ(n.find("d")->enum_variant("a string or a tagged value", outputs, name_or_tag).error().message,
            "d: invalid type: map, expected a string or a tagged value at line 4 column 4");
  EXPECT_EQ(n.find("f")->enum_variant("enum RelayMode", modes).error().message,
            "f: invalid type: integer `3`, expected enum RelayMode at line 6 column 4");
  // A tag without data is a unit variant; data on a unit variant is refused.
  auto e = n.find("e")->enum_variant("enum RelayMode", modes, name_or_tag);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->unit().has_value());
  // Choosing the variant succeeds; it is unit() that refuses the 5, so the caller decides which
  // variants carry data.
  auto tagged_data = root_of("x: !Smart 5\n").find("x")->enum_variant("enum RelayMode", modes, name_or_tag);
  EXPECT_EQ(tagged_data->unit().error().message,
            "x: invalid type: newtype variant, expected unit variant at line 1 column 4");
}

TEST(Scalars, NumbersAndBooleansAreStrict) {
  // The getters do not reinterpret what the parser has typed: yes and the quoted 'true' are texts
  // and not booleans, and 8 is not a text.
  auto n = root_of("t: true\ny: yes\nq: 'true'\nw: 8\nbig: 70000\nneg: -5\nf: 1.5\nh: 0x10\n");
  EXPECT_EQ(n.get<bool>("t"), true);
  EXPECT_EQ(n.get<bool>("y").error().message, "y: invalid type: string \"yes\", expected a boolean at line 2 column 4");
  EXPECT_EQ(n.get<bool>("q").error().message, "q: invalid type: string \"true\", expected a boolean at line 3 column 4");
  EXPECT_EQ(n.get<std::string>("w").error().message, "w: invalid type: integer `8`, expected a string at line 4 column 4");
  EXPECT_EQ(n.get<std::uint16_t>("big").error().message,
            "big: invalid value: integer `70000`, expected u16 at line 5 column 6");
  EXPECT_EQ(n.get<std::int32_t>("neg"), -5);
  EXPECT_EQ(n.get<std::uint64_t>("f").error().message,
            "f: invalid type: floating point `1.5`, expected u64 at line 7 column 4");
  // An integer is accepted where a double is wanted, but the float 1.5 is not accepted as an
  // integer.
  EXPECT_EQ(n.get<double>("w"), 8.0);
  EXPECT_EQ(n.get<std::uint32_t>("h"), 16u);
}

TEST(Secrets, ValuesOfSecretFieldsNeverAppearInErrors) {
  struct Case {
    const char* password;
    const char* error;
  };
  // Compared with plain fields, the part in backticks is gone: the first row says just `integer`,
  // without 918273. Kind, path and position remain.
  const Case cases[] = {
      {"918273", "password: invalid type: integer, expected a string at line 2 column 11"},
      {"true", "password: invalid type: boolean, expected a string at line 2 column 11"},
      {"3.14159", "password: invalid type: floating point, expected a string at line 2 column 11"},
      {"[hunter2]", "password: invalid type: sequence, expected a string at line 2 column 11"},
  };
  for (const auto& c : cases) {
    auto n = root_of(std::string("username: u\npassword: ") + c.password + "\n");
    std::optional<std::string> password;
    // Here secret() marks the field just declared, while the keyed get below takes Field::Secret
    // instead; both must give the same text.
    auto r = StructReader("Creds").optional("password", password).secret().read(n);
    ASSERT_FALSE(r.has_value()) << c.password;
    EXPECT_EQ(r.error().message, c.error);
    // The same through keyed access.
    auto g = n.get<std::string>("password", Field::Secret);
    EXPECT_EQ(g.error().message, c.error);
  }
  // Below a secret node too, and in enumeration errors.
  auto n = root_of("password: {a: [s3cret]}\nmode: s3cret\n");
  // Secrecy passes on through find and items, so the element of the list is hidden as well. Keys
  // still show in the path.
  auto inner = n.find("password")->secret().find("a")->items();
  EXPECT_EQ((*inner)[0].u64().error().message, "password.a[0]: invalid type: string, expected u64 at line 1 column 16");
  // The value is withheld but the allowed names are listed, since they come from the code and not
  // from the file.
  EXPECT_EQ(n.find("mode")->secret().enum_variant("enum M", {"A", "B"}).error().message,
            "mode: unknown variant, expected `A` or `B` at line 2 column 7");
  // A plain field still shows its value.
  EXPECT_EQ(n.get<std::uint64_t>("mode").error().message,
            "mode: invalid type: string \"s3cret\", expected u64 at line 2 column 7");
}

TEST(Durations, ReadFromTextsOnly) {
  // b has no unit and is typed as an integer, which a duration refuses. c and d both make 60 + 30
  // = 90 seconds, with and without spaces.
  auto n = root_of("a: 30 sec\nb: 30\nc: \"1 min 30 sec\"\nd: 1m30s\n");
  EXPECT_EQ(n.get<std::chrono::nanoseconds>("a"), 30s);
  EXPECT_EQ(n.get<std::chrono::nanoseconds>("b").error().message,
            "b: invalid type: integer `30`, expected a duration at line 2 column 4");
  EXPECT_EQ(n.get<std::chrono::nanoseconds>("c"), 90s);
  EXPECT_EQ(n.get<std::chrono::nanoseconds>("d"), 90s);
}

}  // namespace
