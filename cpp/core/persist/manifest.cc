/*
 * Reads, writes and checks the manifest JSON. read_manifest passes kManifestShape to read_struct,
 * whose callback gets the index of each member it meets and parses that member into the matching
 * field; the checksums object is parsed the same way by read_checksums. manifest_to_json writes
 * the members back in the same order. PersistedManifest::validate applies the rules that depend on
 * the format version, and data_directory turns snapshot_id into the directory that holds the
 * payload files.
 */
#include "core/persist/manifest.h"

#include <array>

#include "core/base/str_cat.h"
#include "core/json/core_types_json.h"
#include "core/json/json_struct.h"
#include "core/json/json_writer.h"
#include "core/persist/layout.h"

namespace lanternfolio {
namespace {

// Accepts exactly 64 characters from 0-9 and a-f, the length of a SHA-256 digest in hex; an
// uppercase digit such as 'A' fails the whole digest.
bool is_lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Position i here must match case i of read_manifest's switch and flag i of kManifestRequired,
// because the callback receives only the index. A new member needs all three updated together,
// along with the array sizes and the default case, which handles the last index.
constexpr std::array<std::string_view, 26> kManifestFields = {
    "format_version", "snapshot_id",  "created_with",     "corpus_id",
    "generation",     "dimension",    "metric",           "vector_count",
    "active_chunk_count", "retrieval_mode", "has_bm25",    "has_records",
    "vector_encoding", "vector_bytes", "chunk_bytes",      "chunk_uncompressed_bytes",
    "chunk_compression", "records_bytes", "records_uncompressed_bytes", "records_compression",
    "bm25_bytes",     "bm25_uncompressed_bytes", "bm25_compression", "tombstone_bytes",
    "checksums",      "normalization",
};
// Members without a default: their absence fails with "missing field `{}`".
constexpr std::array<bool, 26> kManifestRequired = {
    true, false, true, false, false, true, true, true, true, false, true, false, true,
    true, true, false, false, false, false, false, true, false, false, true, false, true,
};

constexpr std::array<std::string_view, 6> kChecksumFields = {"algorithm", "vectors", "chunks",
                                                             "records",   "bm25",    "tombstones"};
// Only records and bm25 may be absent, matching the optional members of PersistedChecksums;
// algorithm, vectors, chunks and tombstones must appear.
constexpr std::array<bool, 6> kChecksumRequired = {true, true, true, false, false, true};
constexpr JsonStructShape<26> kManifestShape{.name = "PersistedManifest",
                                             .fields = kManifestFields,
                                             .required_mask = json_required_mask(kManifestRequired),
                                             .positional = false};
constexpr JsonStructShape<6> kChecksumShape{.name = "PersistedChecksums",
                                            .fields = kChecksumFields,
                                            .required_mask = json_required_mask(kChecksumRequired),
                                            .positional = false};

// Passes a reader error through unchanged; otherwise converts the value into the field's type with
// static_cast, e.g. a read_u64 result into GenerationId.
template <typename T, typename Value>
JsonStatus assign(JsonResult<Value> value, T& target) {
  if (!value) return std::unexpected(value.error());
  target = static_cast<T>(std::move(*value));
  return {};
}

// Reads a u64 and then checks its range, so 4294967296 fails as an invalid u32 integer instead of
// wrapping to 0.
JsonStatus read_u32(JsonReader& reader, std::uint32_t& target) {
  auto value = reader.read_u64("u32");
  if (!value) return std::unexpected(value.error());
  if (*value > UINT32_MAX) return std::unexpected(reader.invalid_value(cat("integer `", *value, "`"), "u32"));
  target = static_cast<std::uint32_t>(*value);
  return {};
}

// Variant index 0 is "none" and 1 is "zstd". Any other name fails inside read_unit_variant, so
// only these two indices reach the ternary.
JsonStatus read_compression(JsonReader& reader, FileCompression& target) {
  auto index = read_unit_variant(reader, "FileCompression", {"none", "zstd"});
  if (!index) return std::unexpected(index.error());
  target = *index == 0 ? FileCompression::kNone : FileCompression::kZstd;
  return {};
}

// A JSON null clears the optional and a string sets it. Any other type fails in read_string.
JsonStatus read_optional_string(JsonReader& reader, std::optional<std::string>& target) {
  if (reader.peek() == JsonType::kNull) {
    target.reset();
    return reader.read_null();
  }
  return assign(reader.read_string(), target);
}

// The checksums object has its own shape, so its indices 0 to 5 are unrelated to the manifest's;
// default is index 5, tombstones.
JsonResult<PersistedChecksums> read_checksums(JsonReader& reader) {
  PersistedChecksums checksums;
  auto status = read_struct(reader, kChecksumShape, [&](std::size_t i) {
    switch (i) {
      case 0: {
        // "sha256" is the only accepted name, and the field is then set to that literal string.
        auto index = read_unit_variant(reader, "ChecksumAlgorithm", {"sha256"});
        if (!index) return JsonStatus(std::unexpected(index.error()));
        checksums.algorithm = "sha256";
        return JsonStatus();
      }
      case 1: return assign(reader.read_string(), checksums.vectors);
      case 2: return assign(reader.read_string(), checksums.chunks);
      case 3: return read_optional_string(reader, checksums.records);
      case 4: return read_optional_string(reader, checksums.bm25);
      default: return assign(reader.read_string(), checksums.tombstones);
    }
  });
  if (!status) return std::unexpected(status.error());
  return checksums;
}

// The version starts at 0, not the written version 4, so its value can only come from the text.
// Optional members left out of the text keep the struct defaults; for example, a missing
// retrieval_mode reads as kHybrid and a missing snapshot_id stays empty.
JsonResult<PersistedManifest> read_manifest(JsonReader& reader) {
  PersistedManifest m;
  m.format_version = 0;
  auto status = read_struct(reader, kManifestShape, [&](std::size_t i) {
    switch (i) {
      case 0: return read_u32(reader, m.format_version);
      case 1: return read_optional_string(reader, m.snapshot_id);
      case 2: return assign(reader.read_string(), m.created_with);
      case 3: return assign(reader.read_string(), m.corpus_id);
      case 4: return assign(reader.read_u64(), m.generation);
      case 5: return assign(reader.read_u64(), m.dimension);
      case 6: return assign(read_vector_metric(reader), m.metric);
      case 7: return assign(reader.read_u64(), m.vector_count);
      case 8: return assign(reader.read_u64(), m.active_chunk_count);
      // These variant names are capitalised, unlike the lowercase compression names; "semantic"
      // would be rejected.
      case 9: {
        auto index = read_unit_variant(reader, "RetrievalMode", {"Semantic", "Hybrid"});
        if (!index) return JsonStatus(std::unexpected(index.error()));
        m.retrieval_mode = *index == 0 ? RetrievalMode::kSemantic : RetrievalMode::kHybrid;
        return JsonStatus();
      }
      case 10: return assign(reader.read_bool(), m.has_bm25);
      case 11: return assign(reader.read_bool(), m.has_records);
      case 12: return assign(read_vector_encoding(reader), m.vector_encoding);
      case 13: return assign(reader.read_u64(), m.vector_bytes);
      case 14: return assign(reader.read_u64(), m.chunk_bytes);
      case 15: return assign(reader.read_u64(), m.chunk_uncompressed_bytes);
      case 16: return read_compression(reader, m.chunk_compression);
      case 17: return assign(reader.read_u64(), m.records_bytes);
      case 18: return assign(reader.read_u64(), m.records_uncompressed_bytes);
      case 19: return read_compression(reader, m.records_compression);
      case 20: return assign(reader.read_u64(), m.bm25_bytes);
      case 21: return assign(reader.read_u64(), m.bm25_uncompressed_bytes);
      case 22: return read_compression(reader, m.bm25_compression);
      case 23: return assign(reader.read_u64(), m.tombstone_bytes);
      // A null clears the checksums and an object is parsed as PersistedChecksums. A missing
      // member also leaves them empty, and validate then decides whether the version allows that.
      case 24: {
        if (reader.peek() == JsonType::kNull) {
          m.checksums.reset();
          return reader.read_null();
        }
        return assign(read_checksums(reader), m.checksums);
      }
      default: return assign(reader.read_string(), m.normalization);
    }
  });
  if (!status) return std::unexpected(status.error());
  return m;
}

// Writes the records and bm25 digests only when they are set. The reader leaves both empty when
// their keys are absent, so a write followed by a read gives back the same optionals.
void write_checksums(JsonWriter& w, const PersistedChecksums& c) {
  w.begin_object();
  w.key("algorithm");
  w.string_value(c.algorithm);
  w.key("vectors");
  w.string_value(c.vectors);
  w.key("chunks");
  w.string_value(c.chunks);
  if (c.records) {
    w.key("records");
    w.string_value(*c.records);
  }
  if (c.bm25) {
    w.key("bm25");
    w.string_value(*c.bm25);
  }
  w.key("tombstones");
  w.string_value(c.tombstones);
  w.end_object();
}

}  // namespace

std::string_view serialized_name(FileCompression compression) {
  return compression == FileCompression::kZstd ? "zstd" : "none";
}

// Walks the five files in order. A present digest must be lowercase hex. A missing records or bm25
// digest fails only when its flag says the file exists. The checks after the loop then reject a
// digest for a file flagged absent; for example, has_bm25 false with a valid bm25 digest passes
// the loop and fails at the bm25 check.
Status PersistedChecksums::validate(bool has_bm25, bool has_records) const {
  const std::pair<std::string_view, const std::string*> files[] = {
      {"vectors.vec", &vectors},
      {"chunks.bin", &chunks},
      {"records.bin", records ? &*records : nullptr},
      {"bm25.bin", bm25 ? &*bm25 : nullptr},
      {"tombstones.bin", &tombstones},
  };
  for (const auto& [file, digest] : files) {
    if (digest != nullptr) {
      if (!is_lower_hex_digest(*digest)) {
        return fail_format(cat("manifest checksum for ", file, " must be 64 lowercase hex characters"));
      }
    } else if ((file == "records.bin" && has_records) || (file == "bm25.bin" && has_bm25)) {
      return fail_format(cat("manifest is missing checksum for ", file));
    }
  }
  if (bm25 && !has_bm25) return fail_format("manifest cannot include a bm25 checksum when has_bm25 is false");
  if (records && !has_records) {
    return fail_format("manifest cannot include a records checksum when has_records is false");
  }
  return {};
}

// Version 1 is the legacy layout and forbids snapshot_id; versions 2 to 4 require a safe one.
// Versions 3 and up require checksums and 1 to 2 forbid them; for example, version 2 with
// checksums fails with "checksums require format version 3 or newer".
Status PersistedManifest::validate() const {
  const std::uint32_t v = format_version;
  if (v < 1 || v > 4) return fail_format(cat("unsupported format version ", v));
  if (v == 1) {
    if (snapshot_id) return fail_format("legacy format must not reference a snapshot generation");
  } else if (!snapshot_id || !is_safe_snapshot_id(*snapshot_id)) {
    return fail_format(cat("format version ", v, " requires a safe snapshot_id"));
  }
  if (created_with != kIndexCreator) return fail_format(cat("unsupported index creator '", created_with, "'"));
  // With has_bm25 false, every bm25 size must be 0 and its compression none, so stale bm25 figures
  // cannot appear beside a manifest without bm25.
  if (!has_bm25) {
    if (bm25_bytes != 0) return fail_format("manifest cannot report bm25 bytes when has_bm25 is false");
    if (bm25_uncompressed_bytes != 0) {
      return fail_format("manifest cannot report bm25 uncompressed bytes when has_bm25 is false");
    }
    if (bm25_compression != FileCompression::kNone) {
      return fail_format("manifest cannot report bm25 compression when has_bm25 is false");
    }
  }
  if (!has_records &&
      (records_bytes != 0 || records_uncompressed_bytes != 0 || records_compression != FileCompression::kNone)) {
    return fail_format("manifest cannot report record payload data when has_records is false");
  }
  if (!checksums) {
    if (v >= 3) return fail_format(cat("format version ", v, " requires checksums"));
  } else {
    if (v <= 2) return fail_format("checksums require format version 3 or newer");
    LF_TRY(checksums->validate(has_bm25, has_records));
  }
  return {};
}

// Without a snapshot_id the payload files sit directly in index_directory (legacy layout). The id
// is checked again here, so a manifest that never went through validate still cannot make an id
// like "../x" into a path component.
Result<std::filesystem::path> PersistedManifest::data_directory(const std::filesystem::path& index_directory) const {
  if (!snapshot_id) return index_directory;
  if (!is_safe_snapshot_id(*snapshot_id)) return fail_format("snapshot_id contains unsafe path characters");
  return index_directory / kSnapshotsDirectoryName / *snapshot_id;
}

// Writes members in the order of kManifestFields. Only snapshot_id and checksums are left out when
// empty; every other member is always written, including sizes of zero.
std::string manifest_to_json(const PersistedManifest& m) {
  JsonWriter w(JsonStyle::kPretty);
  w.begin_object();
  auto u64 = [&](std::string_view key, std::uint64_t value) {
    w.key(key);
    w.u64_value(value);
  };
  auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string_value(value);
  };
  auto flag = [&](std::string_view key, bool value) {
    w.key(key);
    w.bool_value(value);
  };
  u64("format_version", m.format_version);
  if (m.snapshot_id) text("snapshot_id", *m.snapshot_id);
  text("created_with", m.created_with);
  text("corpus_id", m.corpus_id);
  u64("generation", m.generation);
  u64("dimension", m.dimension);
  text("metric", serialized_name(m.metric));
  u64("vector_count", m.vector_count);
  u64("active_chunk_count", m.active_chunk_count);
  text("retrieval_mode", serialized_name(m.retrieval_mode));
  flag("has_bm25", m.has_bm25);
  flag("has_records", m.has_records);
  text("vector_encoding", serialized_name(m.vector_encoding));
  u64("vector_bytes", m.vector_bytes);
  u64("chunk_bytes", m.chunk_bytes);
  u64("chunk_uncompressed_bytes", m.chunk_uncompressed_bytes);
  text("chunk_compression", serialized_name(m.chunk_compression));
  u64("records_bytes", m.records_bytes);
  u64("records_uncompressed_bytes", m.records_uncompressed_bytes);
  text("records_compression", serialized_name(m.records_compression));
  u64("bm25_bytes", m.bm25_bytes);
  u64("bm25_uncompressed_bytes", m.bm25_uncompressed_bytes);
  text("bm25_compression", serialized_name(m.bm25_compression));
  u64("tombstone_bytes", m.tombstone_bytes);
  if (m.checksums) {
    w.key("checksums");
    write_checksums(w, *m.checksums);
  }
  text("normalization", m.normalization);
  w.end_object();
  return w.take();
}

// Returns only JSON parse errors and does not call validate; callers must run
// PersistedManifest::validate before trusting the fields.
JsonResult<PersistedManifest> manifest_from_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& reader) { return read_manifest(reader); });
}

}  // namespace lanternfolio
