// manifest.json: PersistedManifest with its nested PersistedChecksums, its JSON form and the
// manifest validation rules. The manifest is written pretty-printed with its members in a
// fixed order; unknown members are skipped on read, a repeated member fails. Plain values.
// The records.bin payload has its own file, records_file.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/index/retrieval_index.h"
#include "core/json/json_reader.h"
#include "core/records/identifiers.h"

namespace lanternfolio {

inline constexpr std::uint32_t kFormatVersionWritten = 4;
inline constexpr std::string_view kIndexCreator = "lanternfolio";

enum class FileCompression { kNone, kZstd };
std::string_view serialized_name(FileCompression compression);  // "none" / "zstd"

struct PersistedChecksums {
  std::string algorithm = "sha256";  // the only ChecksumAlgorithm
  std::string vectors;
  std::string chunks;
  std::optional<std::string> records;
  std::optional<std::string> bm25;
  std::string tombstones;

  Status validate(bool has_bm25, bool has_records) const;
};

struct PersistedManifest {
  std::uint32_t format_version = kFormatVersionWritten;
  std::optional<std::string> snapshot_id;
  std::string created_with = std::string(kIndexCreator);
  std::string corpus_id = std::string(kDefaultCorpusId);
  GenerationId generation = 0;
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::kCosine;
  std::uint64_t vector_count = 0;
  std::uint64_t active_chunk_count = 0;
  RetrievalMode retrieval_mode = RetrievalMode::kHybrid;
  bool has_bm25 = false;
  bool has_records = false;
  VectorEncoding vector_encoding = VectorEncoding::kI8ScalarQuantized;
  std::uint64_t vector_bytes = 0;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_uncompressed_bytes = 0;
  FileCompression chunk_compression = FileCompression::kNone;
  std::uint64_t records_bytes = 0;
  std::uint64_t records_uncompressed_bytes = 0;
  FileCompression records_compression = FileCompression::kNone;
  std::uint64_t bm25_bytes = 0;
  std::uint64_t bm25_uncompressed_bytes = 0;
  FileCompression bm25_compression = FileCompression::kNone;
  std::uint64_t tombstone_bytes = 0;
  std::optional<PersistedChecksums> checksums;
  std::string normalization;

  // The version, snapshot, creator, BM25, records and checksum rules, first failure returned.
  Status validate() const;
  // The directory of the payload files: `index_directory` itself, or .snapshots/<id>.
  Result<std::filesystem::path> data_directory(const std::filesystem::path& index_directory) const;
};

// Pretty-printed JSON (two-space indentation, no newline after the final brace).
std::string manifest_to_json(const PersistedManifest& manifest);
JsonResult<PersistedManifest> manifest_from_json(std::string_view text);

}  // namespace lanternfolio
