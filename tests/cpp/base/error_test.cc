/*
 * Pins the exact text each LanternFolioError factory renders, and checks that a kind keeps its
 * arguments in the order they were passed.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <utility>

namespace lanternfolio {
namespace {

using E = LanternFolioError;

TEST(ErrorTest, RendersEveryKindTemplate) {
  // Each factory's arguments land in its template in order, and some kinds append fixed guidance
  // after them. Number arguments appear as decimals: dimension_mismatch(3, 2) renders as "expected
  // 3, got 2".
  const std::pair<E, const char*> cases[] = {
      {E::invalid_identifier("RecordId", "", "must contain 1-512 UTF-8 bytes"),
       "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {E::invalid_record_value("tags[2].score", "non-finite floating-point values are not canonical"),
       "invalid canonical record value at 'tags[2].score': non-finite floating-point values are not canonical"},
      {E::dimension_mismatch(3, 2),
       "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing and queries"},
      {E::missing_embedding("x"), "missing embedding: x"},
      {E::invalid_range_filter("year"), "invalid range filter for metadata field 'year'"},
      {E::unsupported_encoding("BinaryQuantized"), "unsupported vector encoding 'BinaryQuantized'"},
      {E::capability_unavailable("hybrid"),
       "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical corpus"},
      {E::persistence("read", "/x/manifest.json", "No such file or directory (os error 2)"),
       "persistence read failed for '/x/manifest.json': No such file or directory (os error 2). Check that the "
       "index path exists and is readable when loading, or that its parent directory is writable when saving"},
      {E::invalid_query_parameter("alpha", "bad"), "invalid query parameter 'alpha': bad"},
      {E::invalid_index_format("chunk file has invalid magic"), "invalid index format: chunk file has invalid magic"},
      {E::corrupt_index("t.bin", "bad"),
       "corrupt index file 't.bin': bad. Restore the index from a known-good copy, or rebuild and replace the "
       "index directory"},
      {E::invalid_embedding("doc-1", 2, 7),
       "invalid embedding for document 'doc-1' chunk 2: element 7 is not a finite 32-bit float; embeddings must "
       "not hold NaN, infinity or values beyond the 32-bit float range"},
      {E::invalid_query_embedding(0),
       "invalid embedding of the query: element 0 is not a finite 32-bit float; embeddings must not hold NaN, "
       "infinity or values beyond the 32-bit float range"},
  };
  // Compares the whole rendered message, so any change to a template's wording fails here.
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.to_string(), expected);
}

TEST(ErrorTest, KindsKeepTheirPayloadOrder) {
  // This is the same kind that the rendering case shows as "expected 3, got 2".
  const E error = E::dimension_mismatch(384, 12);
  EXPECT_EQ(error.kind(), ErrorKind::kDimensionMismatch);
  // The arguments are stored as decimal text: arg(0) is the expected dimension and arg(1) is the
  // one received.
  EXPECT_EQ(error.arg(0), "384");
  EXPECT_EQ(error.arg(1), "12");
}

}  // namespace
}  // namespace lanternfolio
