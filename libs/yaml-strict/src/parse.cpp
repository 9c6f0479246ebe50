// Builds the document tree from yaml-cpp's parser events. yaml-cpp gives the
// events and their positions; this file adds what the configuration format
// needs on top: core-schema typing, refusal of repeated keys and of a second
// document, tags as values, aliases as shared nodes, and limits on nesting
// and on alias expansion.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/escape.hpp"
#include "scalar.hpp"
#include "value.hpp"
#include "yaml_strict/document.hpp"

namespace yaml_strict {

namespace {

using detail::Value;
using detail::ValuePtr;

// Deeper nesting than any configuration needs is refused before it can
// exhaust the stack of the code that walks the tree.
constexpr std::size_t kMaxDepth = 128;
// Aliases let a short text stand for a huge tree ("billion laughs"); the
// tree as it reads with every alias expanded may have at most this many nodes.
constexpr std::size_t kMaxExpandedNodes = std::size_t{1} << 20;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct BuildError {
  ErrorKind kind;
  std::string message;
  std::optional<Mark> mark;
  std::string path;
};

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view text) : text_(text) {
    // yaml-cpp counts positions after a byte-order mark.
    if (text_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
  }

  ValuePtr take_root() { return std::move(root_); }

  Mark to_mark(const YAML::Mark& m) const {
    Mark out;
    out.line = m.line >= 0 ? static_cast<std::size_t>(m.line) + 1 : 1;
    out.column = m.column >= 0 ? static_cast<std::size_t>(m.column) + 1 : 1;
    if (m.pos < 0) return out;
    const std::size_t offset = static_cast<std::size_t>(m.pos) + bom_;
    out.offset = offset;
    if (offset > text_.size()) return out;
    // Columns count characters, not bytes.
    std::size_t start = offset;
    while (start > bom_ && text_[start - 1] != '\n' && text_[start - 1] != '\r') --start;
    std::size_t column = 1;
    for (std::size_t i = start; i < offset; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    out.column = column;
    return out;
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0) {
      fail(ErrorKind::MoreThanOneDocument,
           "deserializing from YAML containing more than one document is not supported", mark);
    }
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto v = std::make_shared<Value>();
    // An empty document has no position. yaml-cpp places an empty map value
    // at the next token, often on a later line; its key is the better place.
    if (!stack_.empty()) {
      const Frame& f = stack_.back();
      if (f.node->kind == Node::Kind::Map && f.pending_key && f.pending_key->mark && !null_token_at(mark)) {
        v->mark = f.pending_key->mark;
      } else {
        v->mark = to_mark(mark);
      }
    }
    finish_leaf(std::move(v), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail(ErrorKind::Syntax, "unknown anchor", mark);
    if (!it->second.value) fail(ErrorKind::Syntax, "alias to an enclosing node (recursive alias)", mark);
    // The alias counts at its full depth, so that no walk of the tree goes
    // deeper than the limit.
    if (stack_.size() + it->second.height > kMaxDepth) fail(ErrorKind::RecursionLimit, "recursion limit exceeded", mark);
    count(it->second.weight, mark);
    attach(it->second.value, it->second.weight, it->second.height, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    auto v = std::make_shared<Value>();
    v->mark = to_mark(mark);
    const Content content = content_at(mark);
    const char style = content.style;
    if ((style == '"' || style == '\'') && unterminated_quote(content)) {
      fail(ErrorKind::Syntax, "found unexpected end of stream while scanning a quoted scalar", mark);
    }
    if (tag == "?") {
      detail::resolve_plain(text, *v);
    } else if (tag == "!") {
      v->kind = Node::Kind::String;
      v->text = text;
    } else if (tag.starts_with(kCoreTagPrefix)) {
      core_scalar(std::string_view(tag).substr(kCoreTagPrefix.size()), tag, text, *v, mark);
    } else {
      auto inner = std::make_shared<Value>();
      inner->mark = v->mark;
      if (style == 0) {
        detail::resolve_plain(text, *inner);
      } else {
        inner->kind = Node::Kind::String;
        inner->text = text;
      }
      v->kind = Node::Kind::Tagged;
      v->text = tag;
      v->tagged = std::move(inner);
    }
    finish_leaf(std::move(v), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::Map, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<Value> node;
    std::string tag;  // a tag other than a core one wraps the node when it closes
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t weight = 1;
    std::size_t height = 1;
    ValuePtr pending_key;
    std::unordered_set<std::string> keys;
  };
  struct Anchored {
    ValuePtr value;  // null while the node is still being read
    std::size_t weight = 0;
    std::size_t height = 0;
  };

  [[noreturn]] void fail(ErrorKind kind, std::string message, const YAML::Mark& mark) const {
    // Syntax errors are about the text, not a value: they name no path.
    throw BuildError{kind, std::move(message), to_mark(mark), kind == ErrorKind::Syntax ? "." : path_of_open_node()};
  }

  // The path of the node now being read, below the open containers; with
  // `of_container`, the path of the innermost open container itself.
  std::string path_of_open_node(bool of_container = false) const {
    std::string path;
    const std::size_t depth = of_container && !stack_.empty() ? stack_.size() - 1 : stack_.size();
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& f = stack_[i];
      if (f.node->kind == Node::Kind::Sequence) {
        path += fmt::format("[{}]", f.node->items.size());
      } else {
        if (!f.pending_key) break;
        if (!path.empty()) path += '.';
        path += detail::key_segment(*f.pending_key);
      }
    }
    return path.empty() ? "." : path;
  }

  // Whether an explicit null (~, null) stands at the mark, as opposed to an
  // empty value.
  bool null_token_at(const YAML::Mark& mark) const {
    if (mark.pos < 0) return false;
    const std::size_t p = static_cast<std::size_t>(mark.pos) + bom_;
    if (p >= text_.size()) return false;
    const std::string_view rest = text_.substr(p);
    return rest.starts_with('~') || rest.starts_with("null") || rest.starts_with("Null") || rest.starts_with("NULL");
  }

  void count(std::size_t nodes, const YAML::Mark& mark) {
    expanded_ += nodes;
    if (expanded_ > kMaxExpandedNodes) fail(ErrorKind::RecursionLimit, "repetition limit exceeded", mark);
  }

  // Where a scalar's content starts, after its tag and anchor, and its first
  // character there when that is '"', '\'', '|' or '>'; 0 for a plain scalar.
  struct Content {
    char style = 0;
    std::size_t at = 0;
  };
  Content content_at(const YAML::Mark& mark) const {
    if (mark.pos < 0) return {};
    std::size_t p = static_cast<std::size_t>(mark.pos) + bom_;
    auto skip_blanks = [&] {
      while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
    };
    skip_blanks();
    while (p < text_.size() && (text_[p] == '!' || text_[p] == '&')) {
      if (text_.compare(p, 2, "!<") == 0) {
        const std::size_t end = text_.find('>', p);
        p = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        while (p < text_.size() && std::string_view(" \t\r\n,[]{}").find(text_[p]) == std::string_view::npos) ++p;
      }
      skip_blanks();
    }
    if (p >= text_.size()) return {};
    const char c = text_[p];
    if (c == '"' || c == '\'' || c == '|' || c == '>') return {c, p};
    return {};
  }

  // yaml-cpp takes a quoted scalar that is never closed up to the end of the
  // text without complaint ("a: \"x" reads as "x "), which would quietly turn
  // the rest of a file into one value. The quote is looked for here.
  bool unterminated_quote(const Content& content) const {
    const char quote = content.style;
    for (std::size_t p = content.at + 1; p < text_.size(); ++p) {
      const char c = text_[p];
      if (quote == '"' && c == '\\') {
        ++p;
      } else if (c == quote) {
        if (quote == '\'' && p + 1 < text_.size() && text_[p + 1] == '\'') {
          ++p;
        } else {
          return false;
        }
      }
    }
    return true;
  }

  // A scalar with an explicit core-schema tag (!!str, !!int, ...). The errors
  // here never quote the scalar: which keys hold secrets is not known yet.
  void core_scalar(std::string_view name, const std::string& tag, const std::string& text, Value& v,
                   const YAML::Mark& mark) {
    auto refuse = [&](std::string_view expecting) {
      fail(ErrorKind::InvalidValue, fmt::format("invalid value: string, expected {}", expecting), mark);
    };
    if (name == "str") {
      v.kind = Node::Kind::String;
      v.text = text;
    } else if (name == "int") {
      if (!detail::resolve_int(text, v)) refuse("an integer");
    } else if (name == "float") {
      if (!detail::resolve_float(text, v)) refuse("a floating point number");
    } else if (name == "bool") {
      Value probe;
      detail::resolve_plain(text, probe);
      if (probe.kind != Node::Kind::Bool) refuse("a boolean");
      v.kind = Node::Kind::Bool;
      v.boolean = probe.boolean;
    } else if (name == "null") {
      Value probe;
      detail::resolve_plain(text, probe);
      if (probe.kind != Node::Kind::Null) refuse("null");
      v.kind = Node::Kind::Null;
    } else if (name == "seq" || name == "map") {
      fail(ErrorKind::InvalidType,
           fmt::format("invalid type: string, expected {}", name == "seq" ? "a sequence" : "a map"), mark);
    } else {
      // Other standard tags (!!binary, !!timestamp, ...) stay tagged texts.
      auto inner = std::make_shared<Value>();
      inner->mark = v.mark;
      inner->kind = Node::Kind::String;
      inner->text = text;
      v.kind = Node::Kind::Tagged;
      v.text = tag;
      v.tagged = std::move(inner);
    }
  }

  void open(Node::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) fail(ErrorKind::RecursionLimit, "recursion limit exceeded", mark);
    count(1, mark);
    auto v = std::make_shared<Value>();
    v->kind = kind;
    v->mark = to_mark(mark);
    std::string wrap;
    if (tag.starts_with(kCoreTagPrefix)) {
      const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
      const std::string_view own = kind == Node::Kind::Map ? "map" : "seq";
      if (name == "seq" || name == "map" || name == "str" || name == "int" || name == "float" || name == "bool" ||
          name == "null") {
        if (name != own) {
          fail(ErrorKind::InvalidType,
               fmt::format("invalid type: {}, expected {}", kind == Node::Kind::Map ? "map" : "sequence",
                           name == "seq" ? "a sequence" : name == "map" ? "a map" : "a scalar"),
               mark);
        }
      } else {
        wrap = tag;
      }
    } else if (tag != "?" && tag != "!" && !tag.empty()) {
      wrap = tag;
    }
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{};
    stack_.push_back(Frame{std::move(v), std::move(wrap), anchor, mark});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    ValuePtr done = f.node;
    if (!f.tag.empty()) {
      auto tagged = std::make_shared<Value>();
      tagged->kind = Node::Kind::Tagged;
      tagged->mark = f.node->mark;
      tagged->text = f.tag;
      tagged->tagged = std::move(done);
      done = std::move(tagged);
    }
    if (f.anchor != YAML::NullAnchor) anchors_[f.anchor] = Anchored{done, f.weight, f.height};
    attach(std::move(done), f.weight, f.height, f.mark);
  }

  void finish_leaf(ValuePtr v, YAML::anchor_t anchor, const YAML::Mark& mark) {
    count(1, mark);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{v, 1, 1};
    attach(std::move(v), 1, 1, mark);
  }

  void attach(ValuePtr v, std::size_t weight, std::size_t height, const YAML::Mark& mark) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.weight += weight;
    f.height = std::max(f.height, height + 1);
    auto& container = *f.node;
    if (container.kind == Node::Kind::Sequence) {
      container.items.push_back(std::move(v));
      return;
    }
    if (!f.pending_key) {
      std::string canonical;
      detail::append_canonical(canonical, *v);
      if (!f.keys.insert(std::move(canonical)).second) {
        const Mark key_mark = v->mark ? *v->mark : to_mark(mark);
        throw BuildError{ErrorKind::DuplicateKey, duplicate_text(*v), key_mark, path_of_open_node(true)};
      }
      f.pending_key = std::move(v);
      return;
    }
    container.entries.push_back(detail::MapEntry{std::move(f.pending_key), std::move(v)});
    f.pending_key.reset();
  }

  static std::string duplicate_text(const Value& key) {
    switch (key.kind) {
      case Node::Kind::Null:
        return "duplicate entry with null key";
      case Node::Kind::Bool:
        return fmt::format("duplicate entry with key `{}`", key.boolean);
      case Node::Kind::Int:
      case Node::Kind::Float:
        return fmt::format("duplicate entry with key {}", detail::key_segment(key));
      case Node::Kind::String:
        return "duplicate entry with key " + base::escape::str_debug(key.text);
      default:
        return "duplicate entry in YAML map";
    }
  }

  std::string_view text_;
  std::size_t bom_ = 0;
  std::size_t documents_ = 0;
  std::size_t expanded_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  ValuePtr root_;
};

// yaml-cpp quotes the offending character in two of its messages; a
// character of a password has no place in an error.
std::string syntax_text(const std::string& message) {
  for (std::string_view prefix : {std::string_view(YAML::ErrorMsg::INVALID_ESCAPE),
                                  std::string_view(YAML::ErrorMsg::INVALID_UNICODE)}) {
    if (std::string_view(message).starts_with(prefix)) {
      std::string_view trimmed = prefix;
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == ':')) trimmed.remove_suffix(1);
      return std::string(trimmed);
    }
  }
  return message;
}

}  // namespace

std::expected<Document, Error> parse(std::string_view text) {
  Builder builder(text);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(builder)) {
      // Reading on finds a second document, if there is one, at its start.
      while (parser.HandleNextDocument(builder)) {
      }
    }
  } catch (const BuildError& e) {
    return std::unexpected(make_error(e.kind, e.path, e.message, e.mark));
  } catch (const YAML::Exception& e) {
    return std::unexpected(make_error(ErrorKind::Syntax, ".", syntax_text(e.msg), builder.to_mark(e.mark)));
  } catch (const std::exception& e) {
    return std::unexpected(make_error(ErrorKind::Syntax, ".", e.what(), std::nullopt));
  }
  auto tree = std::make_shared<detail::Tree>();
  tree->root = builder.take_root();
  if (!tree->root) tree->root = std::make_shared<Value>();
  return Document(std::move(tree));
}

Node Document::root() const { return Node(tree_, tree_->root.get(), ".", false); }

}  // namespace yaml_strict
