// Reading the configuration file itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "yaml_strict/document.hpp"

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/yaml_strict_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is flushed before a
    // test reads the path; binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(TempDir, LoadsAFile) {
  auto doc = yaml_strict::load_file(write("c.yaml", "listening_address: 0.0.0.0:6432\n"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().get<std::string>("listening_address"), "0.0.0.0:6432");
}

TEST_F(TempDir, ReadFailuresCarryTheOsError) {
  auto missing = yaml_strict::load_file(dir_ / "absent.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, yaml_strict::ErrorKind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto directory = yaml_strict::read_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");

  // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows instead of a continuation
  // byte.
  auto latin1 = yaml_strict::read_file(write("l.yaml", "user: caf\xE9\n"));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, base::IoKind::InvalidData);
  EXPECT_EQ(latin1.error().message, "stream did not contain valid UTF-8");
  // ED A0 80 has the form of a three-byte sequence but would decode to U+D800, which UTF-8
  // excludes.
  EXPECT_FALSE(yaml_strict::read_file(write("s.yaml", "a: \xED\xA0\x80\n")).has_value());  // a surrogate
  EXPECT_TRUE(yaml_strict::read_file(write("u.yaml", "user: café 日本 \xF0\x9F\x98\x80\n")).has_value());
}

}  // namespace
