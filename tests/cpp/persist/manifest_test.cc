/*
 * Checks three things about PersistedManifest. validate() accepts a fully populated manifest and
 * reports each checksum and bm25 inconsistency with one specific message. manifest_to_json writes
 * pretty JSON with a fixed key order that manifest_from_json parses back to identical text.
 * Missing optional keys fall back to defaults, and the data directory is the index root unless a
 * snapshot_id is present.
 */
#include "core/persist/manifest.h"

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

// Builds a manifest that passes validation: bm25 and records are present, and every digest is the
// same 64 lowercase hex characters, so each test breaks exactly one field on top of it.
PersistedManifest valid_manifest() {
  PersistedManifest m;
  m.snapshot_id = "5-1-0";
  m.has_bm25 = true;
  m.has_records = true;
  const std::string digest(64, 'a');
  m.checksums = PersistedChecksums{"sha256", digest, digest, digest, digest, digest};
  m.normalization = "unit_l2";
  return m;
}

// Collapses the status to "ok" or the full error string, so each case is a single string
// comparison.
std::string validation_message(const PersistedManifest& m) {
  auto status = m.validate();
  return status ? std::string("ok") : status.error().to_string();
}

TEST(ManifestTest, ChecksumRulesInFileOrder) {
  PersistedManifest m = valid_manifest();
  EXPECT_EQ(validation_message(m), "ok");
  // Both digests are broken, but only vectors.vec is reported, so vectors are checked before
  // chunks; the uppercase 'A' also shows that uppercase hex fails the same rule.
  m.checksums->chunks = std::string(63, 'a');
  m.checksums->vectors = std::string(63, 'A');
  EXPECT_EQ(validation_message(m), "invalid index format: manifest checksum for vectors.vec must be 64 lowercase hex characters");
  m = valid_manifest();
  m.checksums->bm25.reset();
  EXPECT_EQ(validation_message(m), "invalid index format: manifest is missing checksum for bm25.bin");
  m = valid_manifest();
  // Compression is set to kNone so that only the leftover checksum contradicts has_bm25 being
  // false.
  m.has_bm25 = false;
  m.bm25_compression = FileCompression::kNone;
  EXPECT_EQ(validation_message(m), "invalid index format: manifest cannot include a bm25 checksum when has_bm25 is false");
  // A malformed digest is reported as a format error ahead of the has_bm25 conflict, so digest
  // format is checked first.
  m.checksums->bm25 = "xyz";
  EXPECT_EQ(validation_message(m), "invalid index format: manifest checksum for bm25.bin must be 64 lowercase hex characters");
  m = valid_manifest();
  m.has_bm25 = false;
  m.checksums->bm25.reset();
  // With the checksum gone, a zstd compression setting alone still contradicts has_bm25 being
  // false.
  m.bm25_compression = FileCompression::kZstd;
  EXPECT_EQ(validation_message(m), "invalid index format: manifest cannot report bm25 compression when has_bm25 is false");
}

TEST(ManifestTest, WritesPrettyJsonThatReadsBack) {
  // No checksums are set, so the writer must leave out the checksums key entirely.
  PersistedManifest m{};
  m.format_version = 2;
  m.snapshot_id = "1-2-3";
  m.normalization = "none";
  m.metric = VectorMetric::kDotProduct;
  const std::string text = manifest_to_json(m);
  // rfind at position 0 is a prefix check: it fixes the key order and two-space indent, and shows
  // created_with is written even though the test never set it.
  EXPECT_EQ(text.rfind("{\n  \"format_version\": 2,\n  \"snapshot_id\": \"1-2-3\",\n  \"created_with\": \"lanternfolio\",\n", 0), 0u)
      << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("checksums"), std::string::npos);
  auto back = manifest_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Re-serialising the parsed manifest must reproduce the text byte for byte.
  EXPECT_EQ(manifest_to_json(*back), text);
  EXPECT_EQ(back->data_directory("/idx").value(), std::filesystem::path("/idx/.snapshots/1-2-3"));
}

TEST(ManifestTest, ReadsDefaultsAndRejectsShapes) {
  // Omits corpus_id, retrieval_mode, has_records and snapshot_id, writes metric and encoding in
  // their tagged JSON forms, and adds an unknown "future" key that the parser must skip.
  auto m = manifest_from_json(
      R"({"format_version":1,"created_with":"lanternfolio","dimension":3,"metric":{"Cosine":null},)"
      R"("vector_count":0,"active_chunk_count":0,"has_bm25":false,"vector_encoding":"F16","vector_bytes":0,)"
      R"("chunk_bytes":0,"bm25_bytes":0,"tombstone_bytes":0,"normalization":"unit_l2","future":[1,{"x":2}]})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->corpus_id, "default");
  EXPECT_EQ(m->retrieval_mode, RetrievalMode::kHybrid);
  EXPECT_FALSE(m->has_records);
  EXPECT_EQ(m->vector_encoding, VectorEncoding::kF16);
  // Without a snapshot_id the data files live directly in the index root.
  EXPECT_EQ(m->data_directory("/idx").value(), std::filesystem::path("/idx"));
  EXPECT_EQ(validation_message(*m), "ok");
  // A top-level array is rejected with a message naming the expected struct.
  auto wrong = manifest_from_json("[1]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("expected struct PersistedManifest"), std::string::npos);
}

}  // namespace
}  // namespace lanternfolio
