// The text stage: scalar typing, repeated keys, documents, positions,
// anchors, and the limits that keep hostile texts small.
#include <gtest/gtest.h>

#include <string>

#include "yaml_strict/document.hpp"

namespace {

using yaml_strict::ErrorKind;
using yaml_strict::Node;

Node value_of(const std::string& text) {
  auto doc = yaml_strict::parse("# typed\nv: " + text + "\n");
  EXPECT_TRUE(doc.has_value()) << text << ": " << doc.error().message;
  if (!doc) return Node();
  auto v = doc->root().find("v");
  EXPECT_TRUE(v.has_value());
  return v ? *v : Node();
}

std::string error_of(std::string_view text) {
  auto doc = yaml_strict::parse(text);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? std::string() : doc.error().message;
}

struct Typed {
  const char* text;
  Node::Kind kind;
  const char* shown;  // how an error shows the value
};

TEST(ScalarTyping, CoreSchemaTable) {
  // Borders to keep in mind: 18446744073709551615 is 2^64-1 and stays an integer; one more becomes
  // a float, shown with its shortest digits filled up with zeros. 1e400 is beyond a double's range
  // and falls back to text, as do 0b101, 0123 and 1_000. Quotes or !!str make a string of 30,
  // while !!int turns even a quoted "30" into a number.
  const Typed cases[] = {
      {"true", Node::Kind::Bool, "boolean `true`"},
      {"True", Node::Kind::Bool, "boolean `true`"},
      {"FALSE", Node::Kind::Bool, "boolean `false`"},
      {"yes", Node::Kind::String, "string \"yes\""},
      {"no", Node::Kind::String, "string \"no\""},
      {"on", Node::Kind::String, "string \"on\""},
      {"off", Node::Kind::String, "string \"off\""},
      {"tRue", Node::Kind::String, "string \"tRue\""},
      {"30", Node::Kind::Int, "integer `30`"},
      {"+30", Node::Kind::Int, "integer `30`"},
      {"-3", Node::Kind::Int, "integer `-3`"},
      {"-0", Node::Kind::Int, "integer `0`"},
      {"0x10", Node::Kind::Int, "integer `16`"},
      {"-0x10", Node::Kind::Int, "integer `-16`"},
      {"0o17", Node::Kind::Int, "integer `15`"},
      {"0b101", Node::Kind::String, "string \"0b101\""},
      {"0123", Node::Kind::String, "string \"0123\""},
      {"0x", Node::Kind::String, "string \"0x\""},
      {"0xg", Node::Kind::String, "string \"0xg\""},
      {"18446744073709551615", Node::Kind::Int, "integer `18446744073709551615`"},
      {"-9223372036854775808", Node::Kind::Int, "integer `-9223372036854775808`"},
      {"18446744073709551616", Node::Kind::Float, "floating point `18446744073709552000.0`"},
      {"1e3", Node::Kind::Float, "floating point `1000.0`"},
      {"1.5", Node::Kind::Float, "floating point `1.5`"},
      {"-.5", Node::Kind::Float, "floating point `-0.5`"},
      {"2.5e-7", Node::Kind::Float, "floating point `0.00000025`"},
      {".inf", Node::Kind::Float, "floating point `inf`"},
      {"-.Inf", Node::Kind::Float, "floating point `-inf`"},
      {".NaN", Node::Kind::Float, "floating point `NaN`"},
      {"inf", Node::Kind::String, "string \"inf\""},
      {"1e400", Node::Kind::String, "string \"1e400\""},
      {"1_000", Node::Kind::String, "string \"1_000\""},
      {"~", Node::Kind::Null, "unit value"},
      {"null", Node::Kind::Null, "unit value"},
      {"Null", Node::Kind::Null, "unit value"},
      {"NULL", Node::Kind::Null, "unit value"},
      {"", Node::Kind::Null, "unit value"},
      {"nul", Node::Kind::String, "string \"nul\""},
      {"\"\"", Node::Kind::String, "string \"\""},
      {"''", Node::Kind::String, "string \"\""},
      {"'30'", Node::Kind::String, "string \"30\""},
      {"\"true\"", Node::Kind::String, "string \"true\""},
      {"\"~\"", Node::Kind::String, "string \"~\""},
      {"|\n  30\n", Node::Kind::String, "string \"30\\n\""},
      {"!!str 30", Node::Kind::String, "string \"30\""},
      {"!!int \"30\"", Node::Kind::Int, "integer `30`"},
      {"!!float 3", Node::Kind::Float, "floating point `3.0`"},
      {"!!bool \"true\"", Node::Kind::Bool, "boolean `true`"},
      {"!!null ''", Node::Kind::Null, "unit value"},
      {"[1, 2]", Node::Kind::Sequence, "sequence"},
      {"{a: 1}", Node::Kind::Map, "map"},
      {"!file /tmp/x", Node::Kind::Tagged, "enum"},
      {"'say \"hi\"\\'", Node::Kind::String, "string \"say \\\"hi\\\"\\\\\""},
  };
  for (const auto& c : cases) {
    const Node n = value_of(c.text);
    EXPECT_EQ(n.kind(), c.kind) << c.text;
    // invalid_type is used to see how errors render the value. The comparison stops before the
    // column number, so the table pins the type, the shown text and the line.
    const std::string message = n.invalid_type("x").message;
    EXPECT_TRUE(message.starts_with(std::string("v: invalid type: ") + c.shown + ", expected x at line 2 column "))
        << c.text << ": " << message;
  }
}

// A tag wraps the value without changing how it is typed: under !Tcp the plain 5432 is an integer
// and the quoted one a text. tag() gives the name without its exclamation mark.
TEST(ScalarTyping, TagsKeepTheirValueTyped) {
  const Node plain = value_of("!Tcp 5432");
  EXPECT_EQ(plain.tag(), "Tcp");
  EXPECT_EQ(plain.untagged().kind(), Node::Kind::Int);
  const Node quoted = value_of("!Tcp '5432'");
  EXPECT_EQ(quoted.untagged().text(), "5432");
  const Node map = value_of("!Pem {cert_path: a}");
  EXPECT_EQ(map.tag(), "Pem");
  EXPECT_EQ(map.untagged().kind(), Node::Kind::Map);
  // The tag adds no path segment, so errors below it keep the path of the key.
  EXPECT_EQ(map.untagged().path(), "v");
  EXPECT_FALSE(value_of("x").tag().has_value());
}

// Content that cannot be read as the tag's scalar type is an invalid value, whereas a collection
// of the wrong shape is an invalid type. Both name just the kind of the content. Column 4 is where
// the tag begins, not the content after it.
TEST(ScalarTyping, ExplicitCoreTagsRefuseWrongContentWithoutQuotingIt) {
  EXPECT_EQ(error_of("v: !!int s3cret\n"), "v: invalid value: string, expected an integer at line 1 column 4");
  EXPECT_EQ(error_of("v: !!bool yes\n"), "v: invalid value: string, expected a boolean at line 1 column 4");
  EXPECT_EQ(error_of("v: !!map [1]\n"), "v: invalid type: sequence, expected a map at line 1 column 4");
}

TEST(RepeatedKeys, RefusedAtTheRepeatedKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Keys are compared after typing, so 16 and 0x10 clash, as do a and 'a'. The position is that of
  // the second key: in {a: 1, "a": 2} its opening quote is the eighth character. The path before
  // the message names the map holding the keys, so a clash at the root has none.
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"server:\n  lifetime: 1 min\n  lifetime: 2 min\n",
       "server: duplicate entry with key \"lifetime\" at line 3 column 3"},
      {"{a: 1, \"a\": 2}", "duplicate entry with key \"a\" at line 1 column 8"},
      {"a: 1\n'a': 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"16: x\n0x10: y\n", "duplicate entry with key 16 at line 2 column 1"},
      {"true: x\nTrue: y\n", "duplicate entry with key `true` at line 2 column 1"},
      {"~: x\nnull: y\n", "duplicate entry with null key at line 2 column 1"},
      {"? [1, 2]\n: x\n? [1, 2]\n: y\n", "duplicate entry in YAML map at line 3 column 3"},
      {"s:\n- k: 1\n- k: 1\n  k: 2\n", "s[1]: duplicate entry with key \"k\" at line 4 column 3"},
  };
  for (const auto& c : cases) {
    auto doc = yaml_strict::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().kind, ErrorKind::DuplicateKey) << c.text;
    EXPECT_EQ(doc.error().message, c.error) << c.text;
  }
  // Equal-looking keys of different types are different keys.
  EXPECT_TRUE(yaml_strict::parse("1: a\n'1': b\n").has_value());
  // Repeats are looked for within one map, so sibling maps may use the same key.
  EXPECT_TRUE(yaml_strict::parse("a: {k: 1}\nb: {k: 1}\n").has_value());
}

TEST(Documents, OneDocumentAtMost) {
  const std::string more = "deserializing from YAML containing more than one document is not supported";
  // A second `---` is enough for a second document, even with nothing after it and also after a
  // closing `...`.
  for (const char* text : {"a: 1\n---\nb: 2\n", "---\na: 1\n---\n", "a: 1\n...\n---\n"}) {
    auto doc = yaml_strict::parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().kind, ErrorKind::MoreThanOneDocument);
    EXPECT_TRUE(doc.error().message.starts_with(more)) << doc.error().message;
  }
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"), more + " at line 2 column 1");
  EXPECT_TRUE(yaml_strict::parse("---\na: 1\n...\n").has_value());
  EXPECT_TRUE(yaml_strict::parse("%YAML 1.2\n---\na: 1\n").has_value());
}

TEST(Documents, EmptyTextIsNull) {
  for (const char* text : {"", "# only a comment\n", "---\n", "\n\n"}) {
    auto doc = yaml_strict::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(doc->root().is_null()) << text;
    // The root's path is ".", but it is left out of messages, and these texts give no position to
    // add.
    EXPECT_EQ(doc->root().path(), ".");
    EXPECT_EQ(doc->root().missing_field("listening_address").message, "missing field `listening_address`");
  }
}

TEST(Syntax, ErrorsNameTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: b: c\n", "illegal map value at line 1 column 5"},
      {"a:\n  - 1\n b: 2\n", "end of map not found at line 3 column 2"},
      {"a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
      {"a: *nowhere\n", "the referenced anchor is not defined at line 1 column 4"},
      {"a:\n\t- 1\n", "illegal block entry at line 2 column 2"},
      // Columns count characters: "é" is two bytes.
      {"é: [\n", "end of sequence flow not found at line 2 column 1"},
      {"é: \"日本\" x: 1\n", "end of map not found at line 1 column 9"},
      // A quoted scalar that is never closed would swallow the rest of the file.
      {"a: \"x\nb: 2\n", "found unexpected end of stream while scanning a quoted scalar at line 1 column 4"},
      {"a: 'it''s\n", "found unexpected end of stream while scanning a quoted scalar at line 1 column 4"},
      {"a: \"x\\\"\n", "found unexpected end of stream while scanning a quoted scalar at line 1 column 4"},
      {"a: !tag &x \"open\n", "found unexpected end of stream while scanning a quoted scalar at line 1 column 4"},
      {"\"k\n", "found unexpected end of stream while scanning a quoted scalar"},
      // The offending character of a bad escape is not repeated: it may be part of a password.
      {"password: \"ab\\qcd\"\n", "unknown escape character at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto doc = yaml_strict::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().kind, ErrorKind::Syntax) << c.text;
    EXPECT_EQ(doc.error().message, c.error) << c.text;
  }
  // Closed quotes with escapes inside are fine.
  EXPECT_EQ(value_of("\"a\\\"b\"").text(), "a\"b");
  EXPECT_EQ(value_of("'it''s'").text(), "it's");
}

TEST(Positions, EveryNodeKnowsWhereItIs) {
  auto doc = yaml_strict::parse("# header\nserver:\n  connections:\n    - username: app\n      backends: {max: 1}\n");
  ASSERT_TRUE(doc.has_value());
  const Node root = doc->root();
  EXPECT_EQ(root.mark(), (yaml_strict::Mark{2, 1, 9}));
  auto conns = root.find("server")->find("connections")->items();
  ASSERT_TRUE(conns.has_value());
  const Node backends = *(*conns)[0].find("backends");
  EXPECT_EQ(backends.path(), "server.connections[0].backends");
  EXPECT_EQ(backends.missing_field("initial").message,
            "server.connections[0].backends: missing field `initial` at line 5 column 17");
  // An error at the very start of the text has no position.
  auto top = yaml_strict::parse("a: 1\n");
  EXPECT_EQ(top->root().missing_field("server").message, "missing field `server`");
}

TEST(Positions, ByteOrderMarkDoesNotShiftColumns) {
  // The byte order mark takes three bytes before v, yet the quote stays in column 4. v is not a
  // hex digit, so it ends the \xBF escape; a key starting with a to f would be taken into it.
  auto doc = yaml_strict::parse("\xEF\xBB\xBFv: \"x\"\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().find("v")->mark()->column, 4u);
}

// Both aliases reuse the anchored node, one a map and one a scalar. Since that node has two
// parents, its path cannot be kept in it and has to follow the route by which it was reached.
TEST(Aliases, ShareTheAnchoredValue) {
  auto doc = yaml_strict::parse("base: &b {max: 3}\nother: *b\nname: &n x\nalso: *n\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().find("other")->get<int>("max"), 3);
  EXPECT_EQ(doc->root().find("also")->text(), "x");
  // The alias is read under its own path.
  EXPECT_EQ(doc->root().find("other")->find("max")->path(), "other.max");
}

TEST(Aliases, RecursionAndExpansionAreBounded) {
  // x is still open when its own alias is met, so following it would never end.
  auto recursive = yaml_strict::parse("- &x [*x]\n");
  ASSERT_FALSE(recursive.has_value());
  EXPECT_EQ(recursive.error().kind, ErrorKind::Syntax);

  // Nine levels of ten aliases each stand for a billion nodes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // b lists a ten times, c lists b ten times, and so on up to j. The text gains one short line per
  // level while the expanded tree grows tenfold, so j alone would hold 10 to the power of 10
  // scalars.
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  auto bomb = yaml_strict::parse(laughs);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().kind, ErrorKind::RecursionLimit);
  EXPECT_NE(bomb.error().message.find("repetition limit exceeded"), std::string::npos) << bomb.error().message;

  // A depth of 200 is refused and 100 accepted; these two checks do not pin the exact limit
  // between them.
  auto deep = yaml_strict::parse(std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ErrorKind::RecursionLimit);
  EXPECT_TRUE(yaml_strict::parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // Aliases cannot stack nesting beyond the limit either.
  std::string chain = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: &b [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  // a nests 100 deep and b puts 30 brackets around *a, which makes 130 though neither reaches the
  // limit alone. The error stands at the alias, column 37, and its path counts the 30 brackets.
  auto stacked = yaml_strict::parse(chain);
  ASSERT_FALSE(stacked.has_value());
  EXPECT_EQ(stacked.error().message, "b[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: recursion limit exceeded at line 2 column 37");
}

}  // namespace
