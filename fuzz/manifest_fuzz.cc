// Fuzz target for the manifest reader and its validation: any text must parse or fail with a
// positioned message and validate or fail with a value, never crash. A manifest that validates
// must survive manifest_to_json and reparse to an equal manifest (every member compared), and
// writing it again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/persist/manifest.h"

namespace {

using lanternfolio::PersistedChecksums;
using lanternfolio::PersistedManifest;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_checksums(const PersistedChecksums& a, const PersistedChecksums& b) {
  return a.algorithm == b.algorithm && a.vectors == b.vectors && a.chunks == b.chunks && a.records == b.records &&
         a.bm25 == b.bm25 && a.tombstones == b.tombstones;
}

bool same_manifest(const PersistedManifest& a, const PersistedManifest& b) {
  if (a.checksums.has_value() != b.checksums.has_value()) return false;
  if (a.checksums && !same_checksums(*a.checksums, *b.checksums)) return false;
  return a.format_version == b.format_version && a.snapshot_id == b.snapshot_id && a.created_with == b.created_with &&
         a.corpus_id == b.corpus_id && a.generation == b.generation && a.dimension == b.dimension &&
         a.metric == b.metric && a.vector_count == b.vector_count && a.active_chunk_count == b.active_chunk_count &&
         a.retrieval_mode == b.retrieval_mode && a.has_bm25 == b.has_bm25 && a.has_records == b.has_records &&
         a.vector_encoding == b.vector_encoding && a.vector_bytes == b.vector_bytes &&
         a.chunk_bytes == b.chunk_bytes && a.chunk_uncompressed_bytes == b.chunk_uncompressed_bytes &&
         a.chunk_compression == b.chunk_compression && a.records_bytes == b.records_bytes &&
         a.records_uncompressed_bytes == b.records_uncompressed_bytes &&
         a.records_compression == b.records_compression && a.bm25_bytes == b.bm25_bytes &&
         a.bm25_uncompressed_bytes == b.bm25_uncompressed_bytes && a.bm25_compression == b.bm25_compression &&
         a.tombstone_bytes == b.tombstone_bytes && a.normalization == b.normalization;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = manifest_from_json(text);
  if (!manifest) return 0;
  if (!manifest->validate()) return 0;
  check(manifest->data_directory("/index").has_value());

  const std::string written = manifest_to_json(*manifest);
  auto again = manifest_from_json(written);
  check(again.has_value());
  check(again->validate().has_value());
  check(same_manifest(*again, *manifest));
  check(manifest_to_json(*again) == written);
  return 0;
}
