/*
 * Pins the chunk table's binary layout and the decoder's error messages by building the expected
 * bytes by hand. A version-2 file holds the magic, version, chunk count and a sorted key
 * dictionary. Each chunk then gives its id, version, tombstone byte, document id, text, and
 * metadata entries as dictionary index, type tag and value. Version 1 instead writes each key
 * inline with fixed eight-byte integers, and must decode to the same table. Errors are read
 * through detail_of, which expects kInvalidIndexFormat.
 */
#include "core/persist/chunk_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lanternfolio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes a by value, so each concatenation returns a fresh vector and the constant pieces can be
// reused.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Least significant byte first, so u32(2) is {2, 0, 0, 0}.
Bytes u32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes u64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  return out;
}
// A u32 length prefix and the raw bytes with no terminator, so str("k") is 5 bytes.
Bytes str(std::string_view s) { return u32(std::uint32_t(s.size())) + Bytes(s.begin(), s.end()); }
const Bytes kMagic = {'V', 'K', 'C', 'H'};

// A success returns a marker text, so the comparison prints a readable mismatch instead of calling
// error() on a value.
std::string detail_of(const Result<std::vector<StoredChunk>>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "<success>";
  EXPECT_EQ(result.error().kind(), ErrorKind::kInvalidIndexFormat);
  return result.error().arg(0);
}

// Version is fixed at 1 and the tombstone flag keeps its default; tests set other values
// afterwards when they need them.
StoredChunk chunk(std::uint64_t id, std::string doc, std::string text, MetadataMap metadata = {}) {
  StoredChunk c;
  c.chunk_id = id;
  c.version = 1;
  c.document_id = std::move(doc);
  c.text = std::move(text);
  c.metadata = CompactMetadata::from_map(metadata);
  return c;
}

TEST(ChunkFile, EmptyTableIsTwentyBytes) {
  auto encoded = encode_chunks({});
  ASSERT_TRUE(encoded);
  // 20 bytes: 4 of magic, 4 of version, 8 of chunk count and 4 of dictionary size.
  EXPECT_EQ(*encoded, kMagic + u32(2) + u64(0) + u32(0));
  auto decoded = decode_chunks(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(ChunkFile, SingleChunkExactBytes) {
  const std::vector<StoredChunk> table = {chunk(0, "d", "hi", {{"k", std::int64_t{-1}}})};
  auto encoded = encode_chunks(table);
  ASSERT_TRUE(encoded);
  // The 63 bytes are 20 of header and 5 for dictionary key k, then 16 of id and version plus 1
  // tombstone byte. The two strings take 5 and 6 bytes, the entry count 4 and dictionary index 0
  // another 4. Last comes tag 1 and -1 as the single zigzag varint byte 1.
  const Bytes expected = kMagic + u32(2) + u64(1) + u32(1) + Bytes{1, 0, 0, 0, 0x6B} + u64(0) + u64(1) + Bytes{0} +
                         Bytes{1, 0, 0, 0, 0x64} + Bytes{2, 0, 0, 0, 0x68, 0x69} + u32(1) + u32(0) + Bytes{1, 1};
  EXPECT_EQ(encoded->size(), 63u);
  EXPECT_EQ(*encoded, expected);
  auto decoded = decode_chunks(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, table);
}

TEST(ChunkFile, RoundTripsEveryValueKindAndIsDeterministic) {
  // A NaN with a payload checks that floats are stored as raw bits, which == could not compare.
  const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'1234});
  std::vector<StoredChunk> table = {
      chunk(7, "doc-a", "first", {{"s", std::string("caf\xC3\xA9")}, {"i", std::numeric_limits<std::int64_t>::min()},
                                  {"f", -0.0}, {"b", true}, {"t", TimestampMillis{1700000000000}}}),
      chunk(3, "doc-b", "", {{"i", std::numeric_limits<std::int64_t>::max()}, {"n", nan_with_payload}}),
      chunk(9, "", "third", {}),
  };
  table[1].tombstoned = true;
  table[2].version = std::numeric_limits<std::uint64_t>::max();
  auto encoded = encode_chunks(table);
  ASSERT_TRUE(encoded);
  auto decoded = decode_chunks(*encoded);
  ASSERT_TRUE(decoded);
  auto reencoded = encode_chunks(*decoded);
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(*reencoded, *encoded);  // NaN payloads included, byte for byte
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0], table[0]);
  EXPECT_EQ((*decoded)[2], table[2]);
  EXPECT_TRUE((*decoded)[1].tombstoned);
  // Chunk 1 is checked through its NaN bits, since a NaN never compares equal to itself.
  EXPECT_EQ(std::bit_cast<std::uint64_t>((*decoded)[1].metadata.find("n")->as_float()),
            std::bit_cast<std::uint64_t>(nan_with_payload));
}

TEST(ChunkFile, DictionaryIsSortedWhateverTheOrderOfAppearance) {
  const std::vector<StoredChunk> table = {chunk(0, "d", "x", {{"b", true}}), chunk(1, "d", "y", {{"a", false}})};
  auto encoded = encode_chunks(table);
  ASSERT_TRUE(encoded);
  // Keys are sorted "a", "b" even though "b" appears first. Chunk 0's key b is therefore written
  // as index 1 and chunk 1's key a as index 0, each followed by tag 3 and a boolean byte.
  const Bytes header = kMagic + u32(2) + u64(2) + u32(2) + str("a") + str("b");
  ASSERT_GE(encoded->size(), header.size());
  EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + header.size()), header);
  const Bytes first_record = u64(0) + u64(1) + Bytes{0} + str("d") + str("x") + u32(1) + u32(1) + Bytes{3, 1};
  const Bytes second_record = u64(1) + u64(1) + Bytes{0} + str("d") + str("y") + u32(1) + u32(0) + Bytes{3, 0};
  EXPECT_EQ(*encoded, header + first_record + second_record);
}

TEST(ChunkFile, ConsecutiveRowsOfARecordShareTheDecodedId) {
  const std::vector<StoredChunk> table = {chunk(0, "doc_long_enough_for_the_heap", "a"),
                                          chunk(1, "doc_long_enough_for_the_heap", "b"), chunk(2, "e", "c"),
                                          chunk(3, "doc_long_enough_for_the_heap", "d")};
  auto encoded = encode_chunks(table);
  ASSERT_TRUE(encoded);
  auto decoded = decode_chunks(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, table);
  // Rows 0 and 1 carry the same document id back to back and share one block. Row 3 repeats it
  // after a different id and gets its own.
  EXPECT_TRUE((*decoded)[1].document_id.shares_block_with((*decoded)[0].document_id));
  EXPECT_FALSE((*decoded)[3].document_id.shares_block_with((*decoded)[0].document_id));
  // A verification reads ids only.
  auto ids = decode_chunks(*encoded, ChunkContent::kIdentityOnly);
  ASSERT_TRUE(ids);
  // Identity-only decoding still fills document ids but leaves text empty.
  EXPECT_EQ((*ids)[3].document_id, "doc_long_enough_for_the_heap");
  EXPECT_TRUE((*ids)[3].text.empty());
}

// A valid version-2 file with one chunk and dictionary ["k"], split so single fields can be
// replaced: the chunk record's metadata follows `record_head`.
const Bytes kV2Header = kMagic + u32(2) + u64(1) + u32(1) + str("k");
// Chunk id 5, version 2, not tombstoned, document "d", text "hi"; the metadata entry count comes
// next.
const Bytes kRecordHead = u64(5) + u64(2) + Bytes{0} + str("d") + str("hi");

struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

TEST(ChunkFile, DecoderMessages) {
  // Read order decides the message. The chunk count is read before the version is judged, so a bad
  // version with a cut-off count reports an unexpected end. A dictionary index is range-checked
  // before its tag is read. Oversized counts and lengths report an unexpected end. Valid indices
  // run from 0 to dictionary size minus 1.
  const DecodeCase cases[] = {
      {"three bytes", {'V', 'K', 'C'}, "chunk file ended unexpectedly"},
      {"bad magic", {'V', 'K', 'C', 'X'}, "chunk file has invalid magic"},
      {"bad magic with more bytes", Bytes{'X', 'K', 'C', 'H'} + u32(2) + u64(0) + u32(0), "chunk file has invalid magic"},
      {"version 3", kMagic + u32(3) + u64(0), "unsupported chunk file version 3"},
      {"version 0", kMagic + u32(0) + u64(0), "unsupported chunk file version 0"},
      {"version 3 before the count ends", kMagic + u32(3) + Bytes{0, 0}, "chunk file ended unexpectedly"},
      {"no dictionary count", kMagic + u32(2) + u64(0), "chunk file ended unexpectedly"},
      {"count larger than the data", kMagic + u32(2) + u64(~std::uint64_t{0}) + u32(0), "chunk file ended unexpectedly"},
      {"dictionary count larger than the data", kMagic + u32(2) + u64(0) + u32(0xFFFFFFFF),
       "chunk file ended unexpectedly"},
      {"string length larger than the data", kMagic + u32(2) + u64(0) + u32(1) + u32(0xFFFFFFFF),
       "chunk file ended unexpectedly"},
      {"invalid utf-8 key", kMagic + u32(2) + u64(0) + u32(1) + u32(1) + Bytes{0xFF},
       "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 0"},
      {"tombstone byte 2", kV2Header + u64(5) + u64(2) + Bytes{2} + str("d") + str("hi") + u32(0),
       "invalid boolean byte 2"},
      {"invalid utf-8 text", kV2Header + u64(5) + u64(2) + Bytes{0} + str("d") + u32(2) + Bytes{0xC3, 0x28} + u32(0),
       "invalid UTF-8 string in chunk file: invalid utf-8 sequence of 1 bytes from index 0"},
      {"dictionary id equal to the size", kV2Header + kRecordHead + u32(1) + u32(1) + Bytes{3, 1},
       "metadata dictionary field id 1 is out of bounds"},
      {"dictionary id checked before the tag", kV2Header + kRecordHead + u32(1) + u32(7),
       "metadata dictionary field id 7 is out of bounds"},
      {"type tag 5", kV2Header + kRecordHead + u32(1) + u32(0) + Bytes{5}, "unknown metadata value type 5"},
      {"boolean value 2", kV2Header + kRecordHead + u32(1) + u32(0) + Bytes{3, 2}, "invalid boolean byte 2"},
      {"varint too long", kV2Header + kRecordHead + u32(1) + u32(0) + Bytes{1} + Bytes(10, 0xFF),
       "variable-length integer is too long"},
      {"entry count larger than the data", kV2Header + kRecordHead + u32(0xFFFFFFFF), "chunk file ended unexpectedly"},
      {"one trailing byte", kV2Header + kRecordHead + u32(0) + Bytes{0}, "chunk file has 1 trailing bytes"},
      {"v1 type tag 9", kMagic + u32(1) + u64(1) + kRecordHead + u32(1) + str("k") + Bytes{9},
       "unknown metadata value type 9"},
      {"v1 boolean value 7", kMagic + u32(1) + u64(1) + kRecordHead + u32(1) + str("k") + Bytes{3, 7},
       "invalid boolean byte 7"},
      {"v1 short integer", kMagic + u32(1) + u64(1) + kRecordHead + u32(1) + str("k") + Bytes{1, 1, 2, 3},
       "chunk file ended unexpectedly"},
      {"v1 trailing bytes", kMagic + u32(1) + u64(0) + Bytes{1, 2, 3}, "chunk file has 3 trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail_of(decode_chunks(c.bytes)), c.message);
  }
}

TEST(ChunkFile, FirstFaultWinsInReadOrder) {
  // Tombstone byte 2 and a bad tag later: the tombstone is read first.
  const Bytes bytes = kV2Header + u64(5) + u64(2) + Bytes{2} + str("d") + str("hi") + u32(1) + u32(0) + Bytes{9};
  EXPECT_EQ(detail_of(decode_chunks(bytes)), "invalid boolean byte 2");
}

TEST(ChunkFile, VersionOneDecodesLikeVersionTwo) {
  // Version 1 lists keys inline in record order n, t, s, b, with -300 as eight two's-complement
  // bytes. Version 2 sorts them into the dictionary b, n, s, t and writes -300 as the zigzag
  // varint D7 04, that is 599.
  const Bytes v1 = kMagic + u32(1) + u64(1) + kRecordHead + u32(4) + str("n") + Bytes{1} + u64(std::uint64_t(-300)) +
                   str("t") + Bytes{4} + u64(1700000000000) + str("s") + Bytes{0} + str("v") + str("b") + Bytes{3, 1};
  // Entries follow dictionary order, indices 0 to 3, so re-encoding the version 1 table reproduces
  // exactly these bytes.
  const Bytes v2 = kMagic + u32(2) + u64(1) + u32(4) + str("b") + str("n") + str("s") + str("t") + kRecordHead +
                   u32(4) + u32(0) + Bytes{3, 1} + u32(1) + Bytes{1, 0xD7, 0x04} + u32(2) + Bytes{0} + str("v") +
                   u32(3) + Bytes{4, 0x80, 0xA0, 0xAB, 0xFE, 0xF9, 0x62};
  auto from_v1 = decode_chunks(v1);
  auto from_v2 = decode_chunks(v2);
  ASSERT_TRUE(from_v1) << from_v1.error().to_string();
  ASSERT_TRUE(from_v2) << from_v2.error().to_string();
  EXPECT_EQ(*from_v1, *from_v2);
  ASSERT_EQ(from_v1->size(), 1u);
  const MetadataMap expected = {{"b", true}, {"n", std::int64_t{-300}}, {"s", std::string("v")},
                                {"t", TimestampMillis{1700000000000}}};
  EXPECT_EQ((*from_v1)[0].metadata, expected);
  EXPECT_EQ((*from_v1)[0].chunk_id, 5u);
  EXPECT_EQ((*from_v1)[0].version, 2u);
  // Re-encoding the v1 table writes the v2 bytes.
  auto encoded = encode_chunks(*from_v1);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, v2);
}

TEST(ChunkFile, RepeatedKeyReplacesEarlierValue) {
  // Two entries for index 0 hold zigzag values 0x02 and 0x04, which decode to 1 and 2, and the
  // later one wins. In version 1 the later string replaces the earlier boolean the same way.
  const Bytes v2 = kV2Header + kRecordHead + u32(2) + u32(0) + Bytes{1, 0x02} + u32(0) + Bytes{1, 0x04};
  auto decoded = decode_chunks(v2);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0].metadata, (MetadataMap{{"k", std::int64_t{2}}}));
  const Bytes v1 = kMagic + u32(1) + u64(1) + kRecordHead + u32(2) + str("k") + Bytes{3, 1} + str("k") + Bytes{0} + str("x");
  auto decoded_v1 = decode_chunks(v1);
  ASSERT_TRUE(decoded_v1);
  EXPECT_EQ((*decoded_v1)[0].metadata, (MetadataMap{{"k", std::string("x")}}));
}

}  // namespace
}  // namespace lanternfolio
