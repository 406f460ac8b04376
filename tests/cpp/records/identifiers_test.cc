/*
 * Tests identifier checks. RecordId and ChunkKey take 1 to 512 bytes, and CorpusId takes 1 to 128
 * bytes. RecordType and FieldName must match a short ASCII pattern. from_trusted skips every
 * check. Ordering compares raw bytes, and a ChunkIdentity compares its record id before its key.
 */
#include "core/records/identifiers.h"

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(Identifiers, ByteLengthRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Limits count bytes, not characters. The two-byte sequence repeated 171 times gives 342 bytes
  // and passes. The three-byte sequence repeated 200 times gives 600 bytes and fails, although it
  // is only 200 characters.
  const Case record_ids[] = {{"a", true}, {repeat("x", 512), true}, {repeat("\xC3\xA9", 171), true},
                             {"", false}, {repeat("x", 513), false}, {repeat("\xE2\x82\xAC", 200), false}};
  for (const auto& c : record_ids) {
    auto id = RecordId::create(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(id.error(), LanternFolioError::invalid_identifier("RecordId", c.text, "must contain 1-512 UTF-8 bytes"));
    }
    // Only acceptance is compared here, so ChunkKey shares RecordId's length range but its error
    // text is not checked.
    auto key = ChunkKey::create(c.text);
    EXPECT_EQ(key.has_value(), c.ok);
  }
  EXPECT_TRUE(CorpusId::create(repeat("c", 128)).has_value());
  EXPECT_EQ(CorpusId::create(repeat("c", 129)).error().to_string(),
            "invalid CorpusId '" + repeat("c", 129) + "': must contain 1-128 UTF-8 bytes");
  // Calling the shared length checker directly with an empty string gives the same message as
  // CorpusId::create.
  EXPECT_EQ(validate_byte_exact_id("CorpusId", "", 128).error().to_string(),
            "invalid CorpusId '': must contain 1-128 UTF-8 bytes");
}

TEST(Identifiers, PatternRules) {
  // Rejected here: a leading digit, a hyphen, a space, any non-ASCII byte (even after a valid
  // first letter), and more than 64 characters.
  const std::pair<std::string, bool> cases[] = {
      {"_x", true},  {"A", true},   {repeat("a", 64), true}, {"a_9Z", true}, {"", false},
      {repeat("a", 65), false},     {"9a", false},           {"a-b", false}, {"a b", false},
      {"\xC3\xA9", false},          {"a\xC3\xA9", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(RecordType::create(text).has_value(), ok) << text;
    auto field = FieldName::create(text);
    EXPECT_EQ(field.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(field.error().to_string(), "invalid FieldName '" + text + "': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
    }
  }
  // Decoded identifiers are not checked.
  EXPECT_EQ(RecordType::from_trusted("not valid!").str(), "not valid!");
}

TEST(Identifiers, OrderIsBytewise) {
  EXPECT_LT(RecordId::from_trusted("a"), RecordId::from_trusted("ab"));
  EXPECT_LT(RecordId::from_trusted("Z"), RecordId::from_trusted("a"));
  // The lead byte 0xC3 sorts after 'z', so bytes compare as unsigned values.
  EXPECT_LT(RecordId::from_trusted("z"), RecordId::from_trusted("\xC3\xA9"));
  const ChunkIdentity a{RecordId::from_trusted("r"), ChunkKey::from_trusted("b")};
  const ChunkIdentity b{RecordId::from_trusted("r"), ChunkKey::from_trusted("c")};
  const ChunkIdentity c{RecordId::from_trusted("r0"), ChunkKey::from_trusted("a")};
  // a and b share record "r", so their keys decide the order.
  EXPECT_LT(a, b);
  // "r" sorts before "r0", so b precedes c even though key "c" sorts after "a".
  EXPECT_LT(b, c);
  EXPECT_EQ(a.to_string(), "r/b");
}

}  // namespace
}  // namespace lanternfolio
