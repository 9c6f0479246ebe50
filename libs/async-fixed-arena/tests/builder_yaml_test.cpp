// The `arena` section as the configuration file writes it.
#include <gtest/gtest.h>

#include "async_fixed_arena/builder.hpp"
#include "yaml_strict/document.hpp"

namespace {

using async_fixed_arena::ArenaBuilder;
using async_fixed_arena::MemorySize;
using human_byte_size::HumanSize;

// Hands a refusal of the section back to the caller, but a text that is not valid YAML fails the
// test here, so pass only texts that parse as a document.
std::expected<ArenaBuilder, yaml_strict::Error> read(std::string_view text) {
  auto doc = yaml_strict::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc->root().get<ArenaBuilder>("arena");
}

TEST(ArenaYaml, AcceptedSections) {
  struct Case {
    std::string_view text;
    // Expected size in bytes, with units in powers of 1024: 65 KB is 65 * 1024 = 66'560.
    std::uint64_t chunk;
    // Comparing the whole value checks which key was chosen as well as its number: with both keys
    // readable, the row expects ChunksCount{3}, not a 1 MB total.
    MemorySize memory;
  };
  const Case cases[] = {
      {"arena:\n  chunk_size: 65 KB\n  total_size: 200 MB\n", 66'560, {MemorySize::TotalSize{HumanSize(209'715'200)}}},
      {"arena:\n  chunk_size: 1 KB\n  chunks_count: 16\n", 1'024, {MemorySize::ChunksCount{16}}},
      // Both: the count wins, wherever it stands.
      {"arena:\n  total_size: 1 MB\n  chunk_size: 1 KB\n  chunks_count: 3\n", 1'024, {MemorySize::ChunksCount{3}}},
      // An unreadable count gives way to a readable total.
      {"arena:\n  chunk_size: 1 KB\n  chunks_count: many\n  total_size: 4 KB\n", 1'024,
       {MemorySize::TotalSize{HumanSize(4'096)}}},
      // Unknown keys are ignored.
      {"arena:\n  chunk_size: '512'\n  chunks_count: 2\n  colour: blue\n", 512, {MemorySize::ChunksCount{2}}},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    // Must stop the test on a refusal, since the checks below read the value. The streamed error
    // is evaluated only when the assertion fails, so it exists whenever it is read.
    ASSERT_TRUE(r) << c.text << r.error().message;
    EXPECT_EQ(r->chunk_size.bytes(), c.chunk) << c.text;
    EXPECT_EQ(r->memory, c.memory) << c.text;
  }
}

TEST(ArenaYaml, RefusedSections) {
  struct Case {
    std::string_view text;
    // A fragment the error must contain, not the full text, so wording around it may change.
    std::string_view message;
  };
  // An unquoted 65536 is refused as an integer, while the quoted '512' above is accepted. In the
  // size comparison, 64 KB is 65'536 bytes, less than one chunk of 66'560.
  const Case cases[] = {
      {"arena:\n  chunk_size: 65 KB\n", "arena: data did not match any variant of untagged enum MemorySize"},
      {"arena:\n  total_size: 1 MB\n", "arena: missing field `chunk_size`"},
      {"arena:\n", "arena: missing field `chunk_size`"},
      {"arena:\n  chunk_size: 65536\n  chunks_count: 1\n", "invalid type: integer `65536`, expected a string"},
      {"arena:\n  chunk_size: 65 kb\n  chunks_count: 1\n",
       "Can't parse \"65 kb\" as bytes amount: Initial parsing error."},
      {"arena:\n  chunk_size: 1 KB\n  total_size: 1 TB\n", "Can't parse \"1 TB\" as bytes amount"},
      {"arena:\n  chunk_size: 1 KB\n  chunks_count: -1\n", "chunks_count"},
      // Settings that leave no usable arena.
      {"arena:\n  chunk_size: 0 KB\n  chunks_count: 10\n", "chunk_size must be at least 1 byte"},
      {"arena:\n  chunk_size: 1 KB\n  chunks_count: 0\n", "chunks_count must be at least 1"},
      {"arena:\n  chunk_size: 65 KB\n  total_size: 64 KB\n",
       "total_size (64 KB) is smaller than chunk_size (65 KB): the arena would hold no chunk"},
      {"arena:\n  chunk_size: 1 KB\n  chunk_size: 2 KB\n  chunks_count: 1\n", "duplicate"},
  };
  for (const auto& c : cases) {
    // Parsed here instead of through read(), because a refusal by the parser itself also counts as
    // a pass.
    auto doc = yaml_strict::parse(c.text);
    std::string message;
    if (!doc) {
      message = doc.error().message;
    } else {
      auto r = doc->root().get<ArenaBuilder>("arena");
      // An accepted section has no error to read, so the test ends here.
      ASSERT_FALSE(r) << c.text;
      message = r.error().message;
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << "\n got: " << message;
  }
}

}  // namespace
