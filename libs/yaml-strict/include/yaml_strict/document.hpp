#pragma once
// Parsing a YAML text into a document, and reading a file for it.
//
// The text must hold at most one document ("deserializing from YAML
// containing more than one document is not supported"); an empty text reads
// as null. A key repeated within one map is refused while the text is read
// ("duplicate entry with key \"x\""), before any value is interpreted.
// Anchors and aliases are supported; an alias shares the node it names.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "yaml_strict/error.hpp"
#include "yaml_strict/node.hpp"

namespace yaml_strict {

class Document {
 public:
  // The root value, at path ".".
  Node root() const;

 private:
  friend std::expected<Document, Error> parse(std::string_view text);
  explicit Document(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const detail::Tree> tree_;
};

std::expected<Document, Error> parse(std::string_view text);

// The whole file as text. An OS failure is its I/O error ("No such file or
// directory (os error 2)"); content that is not UTF-8 is the I/O error
// "stream did not contain valid UTF-8".
std::expected<std::string, base::IoError> read_file(const std::filesystem::path& path);

// `read_file` then `parse`; a read failure is an `Io` error whose text is
// the I/O error's and whose source is that error's cause.
std::expected<Document, Error> load_file(const std::filesystem::path& path);

}  // namespace yaml_strict
